#include "locks/named_mutex.h"

#include <cstring>
#include <memory>
#include <new>

#include "brevoxa_sm.h"
#include "core/sync_point.h"
#include "platform/named_mutex.h"
#include "platform/thread.h"

namespace sdsc {

namespace {

// The first major version with integrity levels.
constexpr uint32_t kFirstLabelledVersion = 6;

// AcquireNamedMutex up to its wait: the mutex created or opened and
// labelled.
uint32_t OpenNamedMutex(const char* name, MutexHandle* cell) {
  const size_t length = std::strlen(name);
  std::unique_ptr<char[]> upperCaseName(new (std::nothrow) char[length + 1]);
  if (upperCaseName == nullptr) return SDSC_ERR_NO_MEMORY;
  std::memcpy(upperCaseName.get(), name, length + 1);
  // Names that differ only in letter case are one mutex.
  platform::UpperCaseMutexName(upperCaseName.get());

  uint32_t majorVersion = 0;
  uint32_t result = platform::GetSystemMajorVersion(&majorVersion);
  if (result != 0) return result;

  result = platform::CreateNamedMutex(upperCaseName.get(), cell);
  if (*cell == nullptr) return result;
  if (majorVersion >= kFirstLabelledVersion) {
    // No wait without the label: the caller's exit path closes the handle.
    result = platform::ApplyLowIntegrityLabel(*cell);
    if (result != 0) return result;
  }
  return 0;
}

}  // namespace

uint32_t AcquireNamedMutex(const char* name, uint32_t timeoutMs, MutexHandle* cell) {
  if (cell == nullptr) return SDSC_ERR_INVALID_PARAMETER;
  // Every wait is infinite; a finite time-out is not offered.
  if (name == nullptr || timeoutMs != SDSC_INFINITE) return SDSC_ERR_INVALID_PARAMETER;
  const uint32_t opened = OpenNamedMutex(name, cell);
  if (opened != 0 || *cell == nullptr) return opened;
  // A failed wait is a failure: nothing goes on without the lock. The handle
  // stays in the cell for the caller's exit path to close.
  return platform::WaitForNamedMutex(*cell);
}

void ReleaseNamedMutex(MutexHandle handle) {
  if (handle == nullptr) return;
  platform::CloseNamedMutex(handle);
}

uint32_t ApplyLowIntegrityLabel(MutexHandle handle) { return platform::ApplyLowIntegrityLabel(handle); }

uint32_t NamedMutexHolder::Open(const char* name, LockRank rank) {
  Release();
  if (name == nullptr) return SDSC_ERR_INVALID_PARAMETER;
  const size_t length = std::strlen(name);
  if (length >= sizeof name_) return SDSC_ERR_INVALID_PARAMETER;
  std::memcpy(name_, name, length + 1);
  rank_ = rank;
  return OpenNamedMutex(name, &handle_);
}

uint32_t NamedMutexHolder::Acquire(const char* name, LockRank rank) {
  CheckLockOrder(rank, name);
  const uint32_t opened = Open(name, rank);
  if (opened != 0 || handle_ == nullptr) return opened;
  // Under a test scheduler the platform's wait gives the turn away while
  // another holds the mutex.
  const uint32_t result = platform::WaitForNamedMutex(handle_);
  held_ = result == 0;
  if (held_) NoteLockHeld(rank_, name_);
  return result;
}

uint32_t NamedMutexHolder::TryAcquire(const char* name, LockRank rank) {
  const uint32_t opened = Open(name, rank);
  if (opened != 0 || handle_ == nullptr) return opened;
  const uint32_t result = platform::TryWaitForNamedMutex(handle_, &held_);
  if (held_) {
    NoteLockHeld(rank_, name_);
  } else {
    Release();
  }
  return result;
}

uint32_t NamedMutexHolder::TryAcquireFor(const char* name, LockRank rank, uint32_t limitMs) {
  // A few milliseconds between tries: the holder lets go within
  // microseconds of taking the list mutex.
  constexpr uint32_t kTryEveryMs = 2;
  uint32_t result = TryAcquire(name, rank);
  // One thread runs at a time under a test scheduler: one try.
  if (SchedulerExploring()) return result;
  for (uint32_t waited = 0; result == 0 && !held_ && waited < limitMs; waited += kTryEveryMs) {
    platform::Sleep(kTryEveryMs);
    result = TryAcquire(name, rank);
  }
  return result;
}

uint32_t NamedMutexHolder::AcquireList() {
  NamedMutexHolder queue;
  const uint32_t queued =
      queue.TryAcquireFor(SDSC_LIST_QUEUE_MUTEX_NAME, LockRank::ListQueueMutex, SDSC_LIST_QUEUE_WAIT_MS);
  if (queued != 0) return queued;
  return Acquire(SDSC_LIST_MUTEX_NAME, LockRank::ListMutex);
}

void NamedMutexHolder::Release() {
  if (held_) NoteLockReleased(rank_, name_);
  // The platform's close tells a test scheduler that the mutex is free.
  ReleaseNamedMutex(handle_);
  handle_ = nullptr;
  held_ = false;
}

}  // namespace sdsc
