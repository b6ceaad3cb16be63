// Every lock of the library, in the one order in which a thread may wait for
// them. A thread that holds a lock waits only for locks further down this
// list; a try (which never waits) may take any of them.
//
//   1. COS mutex (machine-wide, one per device). A card command holds it
//      from its start to its end and, inside it, passes the device's port.
//      No holder of a COS mutex waits for the list mutex or another COS
//      mutex.
//   2. Port passage (in-process, one per port, devices/port_table.h): the
//      one thread of this process that may exchange bytes on the port, use
//      the channel of its connection or drop that connection. Awaited on
//      the port's condition. A passing thread may go on to wait for the
//      queue and list mutexes (a connect registering its connection, a
//      last disconnect settling it); so nobody waits for a passage while
//      holding the list or the queue mutex: those holders only try one (the
//      listing's scan and queries, the stale connection check).
//   3. Port mutex (machine-wide, one per port, locks/port_mutex.h): held
//      by this process's passing thread across a probe and card open of a
//      connect, a listing's card query and a last disconnect's close, so
//      that another process's connect of the port waits for the exchange
//      and then opens the port, instead of finding it held. Its holder may
//      wait for the queue and list mutexes; holders of those only try a
//      port mutex.
//   4. List queue mutex (machine-wide). Held while its holder waits for
//      the list mutex; awaited for a bounded time only, so that a waiter
//      that is stopped (SIGSTOP, a debugger) stops nobody; see
//      NamedMutexHolder::AcquireList.
//   5. List mutex (machine-wide). Guards the set of this process's
//      connections and phone records against other threads' listings,
//      connects and disconnects, and the scan across processes: it is not
//      held across a card's open or close or a slow phone's query.
//   6. Port entry lock (in-process, one per port): guards the port's state;
//      held only to look at or change it, never across a wait but the
//      condition's own.
//   7. Connection registry lock, 8. phone registry lock (in-process): held
//      only inside one registry operation.
//
// Test builds (SDSC_SYNC_POINTS) check the order: each thread keeps the
// ranks it holds, and a wait for a rank not below every held one aborts
// with both locks' names. The shipped library has none of it.
#pragma once

#include <cstdint>

#include "core/sync_point.h"

namespace sdsc {

enum class LockRank : uint8_t {
  CosMutex = 1,
  PortPassage = 2,
  PortMutex = 3,
  ListQueueMutex = 4,
  ListMutex = 5,
  PortEntry = 6,
  ConnectionRegistry = 7,
  PhoneRegistry = 8,
};

// Whether a test scheduler runs one thread at a time (sync::Exploring); never
// in the shipped library.
inline bool SchedulerExploring() {
#if defined(SDSC_SYNC_POINTS)
  return sync::Exploring();
#else
  return false;
#endif
}

#if defined(SDSC_SYNC_POINTS)
#define SDSC_LOCK_ORDER_CHECKS 1
// Before a wait for the lock: aborts when the thread holds a lock of this
// rank or of one further down.
void CheckLockOrder(LockRank rank, const char* name);
// The thread holds the lock now (after a wait or a successful try) / no
// longer (the most recent hold of that rank and name).
void NoteLockHeld(LockRank rank, const char* name);
void NoteLockReleased(LockRank rank, const char* name);
// How many locks the calling thread holds, for tests.
uint32_t HeldLockCount();
#else
inline void CheckLockOrder(LockRank, const char*) {}
inline void NoteLockHeld(LockRank, const char*) {}
inline void NoteLockReleased(LockRank, const char*) {}
#endif

}  // namespace sdsc
