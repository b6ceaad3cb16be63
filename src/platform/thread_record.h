// The record of a started thread that both thread backends keep (POSIX
// always, Win32 in test builds): its entry, its end as the entry returns,
// and its place in a test scheduler's schedule (src/core/sync_point.h). The
// new thread takes its place before its entry runs and leaves it as the
// entry returns; a joiner under the scheduler waits in the schedule for that
// end, not for the system's, which comes after the thread has given its
// turn away.
#pragma once

#include <atomic>
#include <cstdint>
#include <new>

#include "core/sync_point.h"
#include "platform/scheduled_name.h"
#include "platform/thread.h"
#include "platform/thread_accounting.h"

namespace sdsc::platform {

// What a backend's record holds besides the system's thread.
struct ThreadRecord {
  ThreadEntry entry = nullptr;
  void* param = nullptr;
  // Set, after exitCode, as the entry returns.
  std::atomic<bool> ended{false};
  uint32_t exitCode = SDSC_THREAD_STILL_ACTIVE;
  // The thread's place in a test scheduler's schedule (-1: none).
  int scheduleToken = -1;
};

// A new Record (a ThreadRecord) for entry(param), its place in the schedule
// taken, handed to start, which answers whether the system started the
// thread; null when it did not, memory ran out or a test refuses the start.
template <typename Record, typename Start>
Record* StartRecordedThread(ThreadEntry entry, void* param, Start start) {
  if (thread_accounting::RefuseStart()) return nullptr;
  Record* thread = new (std::nothrow) Record;
  if (thread == nullptr) return nullptr;
  thread->entry = entry;
  thread->param = param;
  thread->scheduleToken = SDSC_SYNC_THREAD_STARTING();
  if (!start(thread)) {
    SDSC_SYNC_THREAD_NOT_STARTED(thread->scheduleToken);
    delete thread;
    return nullptr;
  }
  thread_accounting::CountStarted();
  return thread;
}

// The new thread's body; answers the entry's exit code. The record is not
// touched after its end is set (its owner may free it from then on).
inline uint32_t RunRecordedThread(ThreadRecord* thread) {
  const int token = thread->scheduleToken;
  SDSC_SYNC_THREAD_BEGINS_AS(token);
  const uint32_t exitCode = thread->entry(thread->param);
  thread->exitCode = exitCode;
  thread->ended.store(true, std::memory_order_release);
  if (token >= 0) SDSC_SYNC_THREAD_ENDS_RELEASING(ScheduledNameOfThread(thread).text);
  return exitCode;
}

// Before the system's join: under a test scheduler the joiner gives the
// turn away until the thread has ended.
inline void AwaitRecordedThreadInSchedule(const ThreadRecord* thread) {
#if defined(SDSC_SYNC_POINTS)
  if (!sync::Exploring() || thread->scheduleToken < 0) return;
  const ScheduledName name = ScheduledNameOfThread(thread);
  while (!thread->ended.load(std::memory_order_acquire)) SDSC_SYNC_WAITING(name.text);
#else
  (void)thread;
#endif
}

}  // namespace sdsc::platform
