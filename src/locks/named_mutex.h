// Named cross-process mutexes: the machine-wide list mutex and one COS
// mutex per device. Names are upper-cased, so names that differ only in
// letter case select the same mutex.
#pragma once

#include <cstdint>

#include "locks/lock_order.h"

namespace sdsc {

inline constexpr char SDSC_LIST_MUTEX_NAME[] = "SDSC_LIST_MUTEX_AB6B823CA0BC97D7";
// Taken before the list mutex and let go once it is held: a caller that has
// just let the list mutex go (a listing in a loop) then waits behind one
// that was already waiting for it, instead of taking it again at once.
inline constexpr char SDSC_LIST_QUEUE_MUTEX_NAME[] = "SDSC_LIST_QUEUE_AB6B823CA0BC97D7";
inline constexpr char SDSC_COS_MUTEX_PREFIX[] = "SDSC_COS_MUTEX_AB6B823CA0BC97D7";
inline constexpr uint32_t SDSC_INFINITE = 0xFFFFFFFFu;
// How long a caller waits for the queue mutex before it waits for the list
// mutex without it. A waiter that goes on takes the list mutex the moment
// its holder lets go, far sooner.
inline constexpr uint32_t SDSC_LIST_QUEUE_WAIT_MS = 100;
// Room for the longest name a holder keeps: a COS mutex name (at most 158
// characters) and its terminator.
inline constexpr uint32_t SDSC_HELD_MUTEX_NAME = 192;

// A Windows mutex handle, or the POSIX backend's lock object.
using MutexHandle = void*;

// Creates or opens the named mutex, stores its handle in *cell and waits for
// ownership. Every wait is infinite: timeoutMs must be SDSC_INFINITE. 0;
// SDSC_ERR_INVALID_PARAMETER (null cell, nothing done; null name or a finite
// time-out); SDSC_ERR_NO_MEMORY; or the system's error code (Windows codes,
// also from the POSIX backend), among them that of a failed wait. The caller
// releases *cell on every way out, also when this failed after storing a
// handle (labelling or waiting failed).
uint32_t AcquireNamedMutex(const char* name, uint32_t timeoutMs, MutexHandle* cell);
// Releases and closes; a null handle is ignored.
void ReleaseNamedMutex(MutexHandle handle);
// Lets low-integrity processes open the mutex (Windows 6 and later); 0 or a
// Windows error code. The POSIX backend has no labels and answers 0.
uint32_t ApplyLowIntegrityLabel(MutexHandle handle);

// The mutex handle cell of one operation: null until acquired, released on
// every way out. Each acquisition names the mutex's rank in
// locks/lock_order.h.
class NamedMutexHolder {
 public:
  NamedMutexHolder() = default;
  ~NamedMutexHolder() { Release(); }
  NamedMutexHolder(const NamedMutexHolder&) = delete;
  NamedMutexHolder& operator=(const NamedMutexHolder&) = delete;

  // Waits for the mutex (AcquireNamedMutex's steps).
  uint32_t Acquire(const char* name, LockRank rank);
  // Takes the mutex only if nobody owns it: 0 with Held() telling which, or
  // the error code of a failed attempt (nothing then held).
  uint32_t TryAcquire(const char* name, LockRank rank);
  // As TryAcquire, trying again for up to limitMs.
  uint32_t TryAcquireFor(const char* name, LockRank rank, uint32_t limitMs);
  // The list mutex, in its turn: through the queue mutex, which a waiter
  // holds while it waits for the list mutex, so that a caller that has just
  // let the list mutex go (a listing in a loop) waits behind one that was
  // already waiting. The queue mutex is awaited for at most
  // SDSC_LIST_QUEUE_WAIT_MS: a waiter that keeps it (stopped by a signal or
  // a debugger, its cgroup frozen) then holds up the others no longer, and
  // they wait for the list mutex without it.
  uint32_t AcquireList();
  // Lets go before the end of the operation (it may be acquired again).
  void Release();
  bool Held() const { return held_; }
  MutexHandle handle() const { return handle_; }

 private:
  uint32_t Open(const char* name, LockRank rank);

  MutexHandle handle_ = nullptr;
  bool held_ = false;
  LockRank rank_ = LockRank::ListMutex;
  // The name as acquired, for the order check and the test scheduler.
  char name_[SDSC_HELD_MUTEX_NAME] = {};
};

}  // namespace sdsc
