#include "platform/thread.h"

#include <pthread.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <new>

#include "core/sync_point.h"
#include "platform/scheduled_name.h"
#include "platform/thread_accounting.h"

namespace sdsc::platform {

struct Thread {
  pthread_t id;
  ThreadEntry entry;
  void* param;
  std::atomic<bool> ended{false};
  uint32_t exitCode = SDSC_THREAD_STILL_ACTIVE;
  bool joinable = true;
  // The thread's place in a test scheduler's schedule (-1: none).
  int scheduleToken = -1;
};

namespace {

void* ThreadStart(void* arg) {
  Thread* thread = static_cast<Thread*>(arg);
  const int token = thread->scheduleToken;
  SDSC_SYNC_THREAD_BEGINS_AS(token);
  thread->exitCode = thread->entry(thread->param);
  thread->ended.store(true, std::memory_order_release);
  // A joiner under a test scheduler waits for the end in the schedule.
  if (token >= 0) SDSC_SYNC_THREAD_ENDS_RELEASING(ScheduledNameOfThread(thread).text);
  return nullptr;
}

}  // namespace

Thread* CreateThread(ThreadEntry entry, void* param) {
  if (thread_accounting::RefuseStart()) return nullptr;
  Thread* thread = new (std::nothrow) Thread;
  if (thread == nullptr) return nullptr;
  thread->entry = entry;
  thread->param = param;
  thread->scheduleToken = SDSC_SYNC_THREAD_STARTING();
  if (pthread_create(&thread->id, nullptr, ThreadStart, thread) != 0) {
    SDSC_SYNC_THREAD_NOT_STARTED(thread->scheduleToken);
    delete thread;
    return nullptr;
  }
  thread_accounting::CountStarted();
  return thread;
}

bool GetExitCodeThread(Thread* thread, uint32_t* exitCode) {
  if (thread == nullptr || exitCode == nullptr || thread_accounting::RefuseExitCode()) return false;
  *exitCode = thread->ended.load(std::memory_order_acquire) ? thread->exitCode : SDSC_THREAD_STILL_ACTIVE;
  return true;
}

void WaitForThread(Thread* thread) {
  if (thread == nullptr || !thread->joinable) return;
#if defined(SDSC_SYNC_POINTS)
  // Under a test scheduler the joiner gives the turn away until the thread
  // has ended.
  if (sync::Exploring() && thread->scheduleToken >= 0) {
    const ScheduledName name = ScheduledNameOfThread(thread);
    while (!thread->ended.load(std::memory_order_acquire)) SDSC_SYNC_WAITING(name.text);
  }
#endif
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
