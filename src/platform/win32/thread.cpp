#include "platform/thread.h"

#include <windows.h>

#include "platform/thread_accounting.h"

namespace sdsc::platform {

static_assert(STILL_ACTIVE == SDSC_THREAD_STILL_ACTIVE);
static_assert(sizeof(DWORD) == sizeof(uint32_t));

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

bool GetExitCodeThread(Thread* thread, uint32_t* exitCode) {
  if (thread == nullptr || exitCode == nullptr || thread_accounting::RefuseExitCode()) return false;
  DWORD code = 0;
  if (!::GetExitCodeThread(AsHandle(thread), &code)) return false;
  *exitCode = code;
  return true;
}

void WaitForThread(Thread* thread) {
  if (thread != nullptr) ::WaitForSingleObject(AsHandle(thread), INFINITE);
}

void WaitForThreads(Thread* const* threads, uint32_t count) {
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
  ::CloseHandle(AsHandle(thread));
  thread_accounting::CountClosed();
}

void Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

}  // namespace sdsc::platform
