// Runs one piece of work for each item of a list at the same time, each on
// a thread of its own, the caller's thread taking the first: phones that
// each have a line of their own are waited for together, not one after
// another. Returns once every piece has ended. An item for which the system
// refuses a thread (or memory for one) is worked on afterwards on the
// caller's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <new>

#include "devices/library_threads.h"
#include "platform/thread.h"

namespace sdsc {

template <typename Item, void (*Work)(Item&)>
void RunTogether(Item* items, uint32_t count) {
  if (count == 0) return;
  struct Slot {
    Item* item;
  };
  std::unique_ptr<platform::Thread*[]> threads(new (std::nothrow) platform::Thread*[count]());
  std::unique_ptr<Slot[]> slots(threads ? new (std::nothrow) Slot[count] : nullptr);
  if (!slots) threads.reset();
  if (threads) {
    struct Entry {
      static uint32_t SDSC_THREAD_CALL Main(void* param) {
        Slot* slot = static_cast<Slot*>(param);
        RunLibraryThread([slot] { Work(*slot->item); });
        return 0;
      }
    };
    for (uint32_t i = 1; i < count; ++i) {
      slots[i].item = &items[i];
      threads[i] = platform::CreateThread(Entry::Main, &slots[i]);
    }
  }
  Work(items[0]);
  if (!threads) {
    for (uint32_t i = 1; i < count; ++i) Work(items[i]);
    return;
  }
  AwaitLibraryThreads(threads.get(), count);
  for (uint32_t i = 1; i < count; ++i) {
    if (threads[i] != nullptr) {
      platform::CloseThread(threads[i]);
    } else {
      Work(items[i]);
    }
  }
}

}  // namespace sdsc
