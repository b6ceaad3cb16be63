#include "locks/named_mutex.h"

#include <cstring>
#include <memory>
#include <new>

#include "brevoxa_sm.h"
#include "platform/named_mutex.h"

namespace sdsc {

namespace {

// The first major version with integrity levels.
constexpr uint32_t kFirstLabelledVersion = 6;

}  // namespace

uint32_t AcquireNamedMutex(const char* name, uint32_t timeoutMs, MutexHandle* cell) {
  if (cell == nullptr) return SDSC_ERR_INVALID_PARAMETER;
  // Every wait is infinite; a finite time-out is not offered.
  if (name == nullptr || timeoutMs != SDSC_INFINITE) return SDSC_ERR_INVALID_PARAMETER;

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
  // A failed wait is a failure: nothing goes on without the lock. The handle
  // stays in the cell for the caller's exit path to close.
  return platform::WaitForNamedMutex(*cell);
}

void ReleaseNamedMutex(MutexHandle handle) {
  if (handle == nullptr) return;
  platform::CloseNamedMutex(handle);
}

uint32_t ApplyLowIntegrityLabel(MutexHandle handle) { return platform::ApplyLowIntegrityLabel(handle); }

}  // namespace sdsc
