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
//      port's mutex and the queue and list mutexes (a connect registering
//      its connection, a last disconnect settling it, a listing settling
//      its queries); so nobody waits for a passage while holding the list
//      or the queue mutex: those holders only try one.
//   3. Port mutex (machine-wide, one per port, locks/port_mutex.h): held
//      by this process's passing thread across every exchange on the port
//      that no connection holds for good: a listing's probe and card query,
//      a connect's probe and card open, a last disconnect's close. Another
//      process's connect of the port waits for the exchange and then opens
//      the port, instead of finding it held; another process's listing
//      waits for it at most SDSC_PORT_MUTEX_WAIT_MS (devices/port_scan.h),
//      holding no other port's mutex meanwhile, and then leaves the port to
//      the holder. Made only for ports whose entry exists (on POSIX, a lock
//      file per existing port), so a scan makes no lock files for the
//      ports that are not there. Its holder may wait for the queue and
//      list mutexes; holders of those only try a port mutex.
//   4. List queue mutex (machine-wide). Held while its holder waits for
//      the list mutex; awaited for a bounded time only, so that a waiter
//      that is stopped (SIGSTOP, a debugger) stops nobody; see
//      NamedMutexHolder::AcquireList.
//   5. List mutex (machine-wide). Held only for short decisions, not
//      across an exchange with a phone (but a connect's second probe of a
//      port that was held open at its first, by an older version's listing
//      that holds the list mutex, which the connect so waits for): a
//      listing takes it once its scan
//      and card queries are done (without it) to settle its outcomes in
//      the phone registry and assemble its answer; a connect to hand out a
//      remembered connection again (one more reference) or to register its
//      new one once the card is open; a disconnect to lower the count and,
//      after the last one's close, to drop the records. What it guards:
//      within this process, that the count of a connection and the records
//      of its port change in one step against this process's other
//      listings, connects and disconnects (a listing's answer is one
//      snapshot of them); across processes, older versions of this library,
//      which hold it across their scans and probes and open ports under
//      it, against each other (a port that this version has open for an
//      exchange fails their open, as any held port does).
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
