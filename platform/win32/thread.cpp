/*
 * Wraps Win32 threads behind a Thread pointer that is the kernel handle itself, so it must never
 * be dereferenced. A handle from CreateThread stays open until CloseThread, and waiting or reading
 * the exit code has to come before that. Atomic counters track starts and open handles, and two
 * fault budgets make creation or exit-code reads fail on demand.
 */
#include "platform/thread.h"

#include <windows.h>

#include <atomic>

namespace sdsc::platform {

static_assert(STILL_ACTIVE == SDSC_THREAD_STILL_ACTIVE);
static_assert(sizeof(DWORD) == sizeof(uint32_t));

namespace {

std::atomic<uint32_t> threadsStarted{0};
std::atomic<uint32_t> handlesOpen{0};
std::atomic<uint32_t> createFaults{0};
std::atomic<uint32_t> exitCodeFaults{0};

// Takes one unit from a budget, or answers false at zero. A failed exchange reloads left, so
// racing callers cannot push the counter below zero: a budget of 2 yields true exactly twice.
bool TakeFault(std::atomic<uint32_t>& faults) {
  uint32_t left = faults.load();
  while (left != 0) {
    if (faults.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

HANDLE AsHandle(Thread* thread) { return reinterpret_cast<HANDLE>(thread); }

}  // namespace

Thread* CreateThread(ThreadEntry entry, void* param) {
  if (TakeFault(createFaults)) return nullptr;
  // ThreadEntry is a __stdcall function of one pointer answering 32 bits:
  // the shape of LPTHREAD_START_ROUTINE.
  HANDLE handle = ::CreateThread(nullptr, 0, reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(entry)),
                                 param, 0, nullptr);
  if (handle == nullptr) return nullptr;
  threadsStarted.fetch_add(1);
  handlesOpen.fetch_add(1);
  return reinterpret_cast<Thread*>(handle);
}

bool GetExitCodeThread(Thread* thread, uint32_t* exitCode) {
  // The null tests come first, so a refused call uses up no injected fault.
  if (thread == nullptr || exitCode == nullptr || TakeFault(exitCodeFaults)) return false;
  DWORD code = 0;
  if (!::GetExitCodeThread(AsHandle(thread), &code)) return false;
  *exitCode = code;
  return true;
}

void WaitForThread(Thread* thread) {
  if (thread != nullptr) ::WaitForSingleObject(AsHandle(thread), INFINITE);
}

void CloseThread(Thread* thread) {
  if (thread == nullptr) return;
  ::CloseHandle(AsHandle(thread));
  handlesOpen.fetch_sub(1);
}

void Sleep(uint32_t milliseconds) { ::Sleep(milliseconds); }

// The two loads are separate, so while threads start or close the pair may not describe one
// moment.
ThreadCounts GetThreadCounts() { return ThreadCounts{threadsStarted.load(), handlesOpen.load()}; }

void InjectThreadFaults(uint32_t failCreates, uint32_t failExitCodes) {
  createFaults.store(failCreates);
  exitCodeFaults.store(failExitCodes);
}

}  // namespace sdsc::platform
