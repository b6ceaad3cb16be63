// The machine-wide mutex of one port: "SDSC_PORT_MUTEX_AB6B823CA0BC97D7"
// followed by the port's name (COM5), a named mutex on Windows and a lock
// file in the lock directory on POSIX, as every named mutex is. Held across
// an exchange that passes the port without a connection holding it for
// good (a connect's probe and card open, a listing's card query, a last
// disconnect's close and the port's close after it), so that another
// process's connect of the port waits for that exchange and then finds the
// port free, instead of finding it held. A port that a connection holds
// needs no such mutex: nobody else can open it.
#pragma once

#include <cstdint>

#include "locks/named_mutex.h"

namespace sdsc {

inline constexpr char SDSC_PORT_MUTEX_PREFIX[] = "SDSC_PORT_MUTEX_AB6B823CA0BC97D7";

// Waits for the port's mutex (rank LockRank::PortMutex). 0, or the named
// mutex's error code. A number outside 1 to 255 takes nothing and answers 0.
uint32_t AcquirePortMutex(int portNumber, NamedMutexHolder* holder);
// Takes it only if no other holder has it: Held() tells.
uint32_t TryAcquirePortMutex(int portNumber, NamedMutexHolder* holder);
// As TryAcquirePortMutex, trying again for up to limitMs: a listing's wait
// for another process's passing exchange on the port, which holds nothing
// else meanwhile, so that a waiter that is stopped stops nobody.
uint32_t TryAcquirePortMutexFor(int portNumber, NamedMutexHolder* holder, uint32_t limitMs);

}  // namespace sdsc
