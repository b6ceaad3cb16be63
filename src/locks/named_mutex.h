// Named cross-process mutexes: the machine-wide list mutex and one COS
// mutex per device. Names are upper-cased, so names that differ only in
// letter case select the same mutex.
#pragma once

#include <cstdint>

namespace sdsc {

inline constexpr char SDSC_LIST_MUTEX_NAME[] = "SDSC_LIST_MUTEX_AB6B823CA0BC97D7";
// Taken before the list mutex and let go once it is held: a caller that has
// just let the list mutex go (a listing in a loop) then waits behind one
// that was already waiting for it, instead of taking it again at once.
inline constexpr char SDSC_LIST_QUEUE_MUTEX_NAME[] = "SDSC_LIST_QUEUE_AB6B823CA0BC97D7";
inline constexpr char SDSC_COS_MUTEX_PREFIX[] = "SDSC_COS_MUTEX_AB6B823CA0BC97D7";
inline constexpr uint32_t SDSC_INFINITE = 0xFFFFFFFFu;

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
// every way out.
class NamedMutexHolder {
 public:
  NamedMutexHolder() = default;
  ~NamedMutexHolder() { ReleaseNamedMutex(handle_); }
  NamedMutexHolder(const NamedMutexHolder&) = delete;
  NamedMutexHolder& operator=(const NamedMutexHolder&) = delete;

  uint32_t Acquire(const char* name) { return AcquireNamedMutex(name, SDSC_INFINITE, &handle_); }
  // The list mutex, in its turn: through the queue mutex, held only while
  // this waits for the list mutex.
  uint32_t AcquireList() {
    NamedMutexHolder queue;
    const uint32_t queued = queue.Acquire(SDSC_LIST_QUEUE_MUTEX_NAME);
    if (queued != 0) return queued;
    return Acquire(SDSC_LIST_MUTEX_NAME);
  }
  // Lets go before the end of the operation (it may be acquired again).
  void Release() {
    ReleaseNamedMutex(handle_);
    handle_ = nullptr;
  }
  MutexHandle handle() const { return handle_; }

 private:
  MutexHandle handle_ = nullptr;
};

}  // namespace sdsc
