#include "platform/thread.h"

#include <pthread.h>
#include <time.h>

#include <cerrno>

#include "platform/thread_accounting.h"
#include "platform/thread_record.h"

namespace sdsc::platform {

struct Thread : ThreadRecord {
  pthread_t id;
  bool joinable = true;
};

namespace {

void* ThreadStart(void* arg) {
  RunRecordedThread(static_cast<Thread*>(arg));
  return nullptr;
}

}  // namespace

Thread* CreateThread(ThreadEntry entry, void* param) {
  return StartRecordedThread<Thread>(
      entry, param, [](Thread* thread) { return pthread_create(&thread->id, nullptr, ThreadStart, thread) == 0; });
}

bool GetExitCodeThread(Thread* thread, uint32_t* exitCode) {
  if (thread == nullptr || exitCode == nullptr || thread_accounting::RefuseExitCode()) return false;
  *exitCode = thread->ended.load(std::memory_order_acquire) ? thread->exitCode : SDSC_THREAD_STILL_ACTIVE;
  return true;
}

void WaitForThread(Thread* thread) {
  if (thread == nullptr || !thread->joinable) return;
  AwaitRecordedThreadInSchedule(thread);
  pthread_join(thread->id, nullptr);
  thread->joinable = false;
}

void WaitForThreads(Thread* const* threads, uint32_t count) {
  // Joining each in turn returns when the last has ended, whatever the order
  // in which they end.
  for (uint32_t i = 0; i < count; ++i) WaitForThread(threads[i]);
}

void CloseThread(Thread* thread) {
  if (thread == nullptr) return;
  // A pthread's resources go only with a join; callers close threads that
  // have ended, so this does not wait long.
  WaitForThread(thread);
  delete thread;
  thread_accounting::CountClosed();
}

void Sleep(uint32_t milliseconds) {
  timespec wait{time_t(milliseconds / 1000), long(milliseconds % 1000) * 1000000L};
  while (nanosleep(&wait, &wait) != 0 && errno == EINTR) {
  }
}

}  // namespace sdsc::platform
