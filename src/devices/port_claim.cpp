/*
 * Takes a port's claim lock and keeps its pointer only while it is held, so null means nothing to
 * leave.
 */
#include "devices/port_claim.h"

#include "core/device_name.h"
#include "devices/library_state.h"

namespace sdsc {

PortClaim::PortClaim(const char* portName) : lock_(PortClaimLock(PortNumberOf(portName))) {
  if (lock_ != nullptr) platform::EnterCriticalSection(lock_);
}

PortClaim::PortClaim(const char* portName, TryOnly) : lock_(PortClaimLock(PortNumberOf(portName))) {
  if (lock_ != nullptr && !platform::TryEnterCriticalSection(lock_)) lock_ = nullptr;
}

PortClaim::~PortClaim() { Release(); }

void PortClaim::Release() {
  if (lock_ != nullptr) platform::LeaveCriticalSection(lock_);
  // Keeps the destructor from leaving the lock again after an early Release().
  lock_ = nullptr;
}

}  // namespace sdsc
