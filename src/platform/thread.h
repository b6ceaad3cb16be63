// Threads: start one, read its exit code while it runs, wait for the end of
// one or of several, close its handle, sleep.
#pragma once

#include <cstdint>

namespace sdsc::platform {

struct Thread;

#if defined(_WIN32)
#define SDSC_THREAD_CALL __stdcall
#else
#define SDSC_THREAD_CALL
#endif

// A thread's entry function; its answer is the thread's exit code.
using ThreadEntry = uint32_t(SDSC_THREAD_CALL*)(void* param);

// The exit code of a thread that is still running (STILL_ACTIVE).
inline constexpr uint32_t SDSC_THREAD_STILL_ACTIVE = 259;

// Starts entry(param) at once on a new thread; null when the system
// refuses.
Thread* CreateThread(ThreadEntry entry, void* param);
// True with the exit code, SDSC_THREAD_STILL_ACTIVE while the thread runs;
// false when it cannot be read.
bool GetExitCodeThread(Thread* thread, uint32_t* exitCode);
// Returns once the thread has ended.
void WaitForThread(Thread* thread);
// Returns once every thread of the list has ended (null entries are
// skipped): one wait for all of them, however they end and whether or not
// their exit codes can be read afterwards.
void WaitForThreads(Thread* const* threads, uint32_t count);
// Closes the handle of a thread that has ended (the POSIX backend joins
// it here).
void CloseThread(Thread* thread);
void Sleep(uint32_t milliseconds);

// For tests: how many threads this process has started and how many of
// their handles are not yet closed.
struct ThreadCounts {
  uint32_t started;
  uint32_t open;
};
ThreadCounts GetThreadCounts();
// For tests: the next failCreates starts are refused and the next
// failExitCodes exit code reads fail.
void InjectThreadFaults(uint32_t failCreates, uint32_t failExitCodes);

}  // namespace sdsc::platform
