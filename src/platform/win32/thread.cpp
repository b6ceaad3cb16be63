#include "platform/thread.h"

#include <windows.h>

#include "core/sync_point.h"
#include "platform/thread_accounting.h"

#if defined(SDSC_SYNC_POINTS)
#include "platform/thread_record.h"
#endif

namespace sdsc::platform {

static_assert(STILL_ACTIVE == SDSC_THREAD_STILL_ACTIVE);
static_assert(sizeof(DWORD) == sizeof(uint32_t));

#if defined(SDSC_SYNC_POINTS)

// Test builds: a thread is a record that its start routine reads, so that
// the new thread takes its place in a test scheduler's schedule before its
// entry runs and leaves it as the entry returns. The record lives until the
// handle is closed, which its closer does after the system's end of the
// thread.
struct Thread : ThreadRecord {
  HANDLE handle = nullptr;
};

namespace {

HANDLE AsHandle(Thread* thread) { return thread->handle; }

DWORD WINAPI ThreadStart(void* arg) { return RunRecordedThread(static_cast<Thread*>(arg)); }

}  // namespace

Thread* CreateThread(ThreadEntry entry, void* param) {
  return StartRecordedThread<Thread>(entry, param, [](Thread* thread) {
    thread->handle = ::CreateThread(nullptr, 0, ThreadStart, thread, 0, nullptr);
    return thread->handle != nullptr;
  });
}

#else

namespace {

HANDLE AsHandle(Thread* thread) { return reinterpret_cast<HANDLE>(thread); }

}  // namespace

Thread* CreateThread(ThreadEntry entry, void* param) {
  if (thread_accounting::RefuseStart()) return nullptr;
  // ThreadEntry is a __stdcall function of one pointer answering 32 bits:
  // the shape of LPTHREAD_START_ROUTINE.
  HANDLE handle = ::CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(entry)),
                                 param, 0, nullptr);
  if (handle == nullptr) return nullptr;
  thread_accounting::CountStarted();
  return reinterpret_cast<Thread*>(handle);
}

#endif

bool GetExitCodeThread(Thread* thread, uint32_t* exitCode) {
  if (thread == nullptr || exitCode == nullptr || thread_accounting::RefuseExitCode()) return false;
  DWORD code = 0;
  if (!::GetExitCodeThread(AsHandle(thread), &code)) return false;
  *exitCode = code;
  return true;
}

void WaitForThread(Thread* thread) {
#if defined(SDSC_SYNC_POINTS)
  if (thread != nullptr) AwaitRecordedThreadInSchedule(thread);
#endif
  if (thread != nullptr) ::WaitForSingleObject(AsHandle(thread), INFINITE);
}

void WaitForThreads(Thread* const* threads, uint32_t count) {
#if defined(SDSC_SYNC_POINTS)
  // Under a test scheduler each end is waited for in the schedule, one
  // after the other, which returns when the last has ended.
  if (sync::Exploring()) {
    for (uint32_t i = 0; i < count; ++i) WaitForThread(threads[i]);
    return;
  }
#endif
  // One wait for all of them, MAXIMUM_WAIT_OBJECTS handles at a time.
  HANDLE handles[MAXIMUM_WAIT_OBJECTS];
  uint32_t i = 0;
  while (i < count) {
    DWORD n = 0;
    const uint32_t first = i;
    for (; i < count && n < MAXIMUM_WAIT_OBJECTS; ++i) {
      if (threads[i] != nullptr) handles[n++] = AsHandle(threads[i]);
    }
    if (n == 0) continue;
    if (::WaitForMultipleObjects(n, handles, TRUE, INFINITE) != WAIT_FAILED) continue;
    // The system would not wait for them together: one after the other.
    for (uint32_t j = first; j < i; ++j) WaitForThread(threads[j]);
  }
}

void CloseThread(Thread* thread) {
  if (thread == nullptr) return;
#if defined(SDSC_SYNC_POINTS)
  // Callers close threads that have ended; the record, which the thread
  // writes as its entry returns, goes with the handle once the system has
  // ended the thread (as the POSIX backend joins here).
  ::WaitForSingleObject(AsHandle(thread), INFINITE);
  ::CloseHandle(AsHandle(thread));
  delete thread;
#else
  ::CloseHandle(AsHandle(thread));
#endif
  thread_accounting::CountClosed();
}

void Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

}  // namespace sdsc::platform
