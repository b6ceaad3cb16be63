/*
 * Builds a port's mutex name from its number and hands it to the caller's holder, which keeps the
 * lock until it is released, reused or destroyed.
 */
#include "locks/port_mutex.h"

#include <cstdio>

namespace sdsc {

namespace {

constexpr int kLastPort = 255;

// Room for the prefix, "COM255" and the terminator.
constexpr uint32_t kPortMutexName = sizeof SDSC_PORT_MUTEX_PREFIX + 8;

bool PortMutexName(int portNumber, char name[kPortMutexName]) {
  if (portNumber <= 0 || portNumber > kLastPort) return false;
  // Port 255 needs 38 characters and a terminator, within the buffer's 41 bytes.
  std::snprintf(name, kPortMutexName, "%sCOM%d", SDSC_PORT_MUTEX_PREFIX, portNumber);
  return true;
}

}  // namespace

uint32_t AcquirePortMutex(int portNumber, NamedMutexHolder* holder) {
  char name[kPortMutexName];
  // The holder is left untouched here, so 0 alone does not prove ownership, and Held() may still
  // reflect an earlier mutex.
  if (!PortMutexName(portNumber, name)) return 0;
  return holder->Acquire(name, LockRank::PortMutex);
}

uint32_t TryAcquirePortMutex(int portNumber, NamedMutexHolder* holder) {
  char name[kPortMutexName];
  if (!PortMutexName(portNumber, name)) return 0;
  return holder->TryAcquire(name, LockRank::PortMutex);
}

uint32_t TryAcquirePortMutexFor(int portNumber, NamedMutexHolder* holder, uint32_t limitMs) {
  char name[kPortMutexName];
  if (!PortMutexName(portNumber, name)) return 0;
  return holder->TryAcquireFor(name, LockRank::PortMutex, limitMs);
}

}  // namespace sdsc
