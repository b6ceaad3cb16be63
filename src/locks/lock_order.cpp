/*
 * Each thread records the locks it holds in an array of its own, and a breach of the order ends
 * the process with a message on stderr.
 */
#include "locks/lock_order.h"

#if defined(SDSC_LOCK_ORDER_CHECKS)

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace sdsc {

namespace {

struct HeldLock {
  LockRank rank;
  // Only the pointer is kept, so the text must outlive the hold.
  const char* name;
};

// More than any path holds: a listing's passages of its waiting queries
// (one per scanned port) and a few locks around them.
constexpr uint32_t kMaxHeld = 320;

struct HeldLocks {
  HeldLock locks[kMaxHeld];
  uint32_t count = 0;
};

// Per thread, so it needs no lock itself, but a release must be noted on the thread that noted the
// hold.
thread_local HeldLocks held;

[[noreturn]] void Abort(const char* what, const char* first, const char* second) {
  std::fprintf(stderr, "lock order: %s %s while holding %s\n", what, first, second);
  std::fflush(stderr);
  std::abort();
}

}  // namespace

void CheckLockOrder(LockRank rank, const char* name) {
  // Looks at every entry, since a successful try may have added ranks out of order. With rank 4
  // held, a wait for 5 passes; 4 or 3 aborts.
  for (uint32_t i = 0; i < held.count; ++i) {
    if (held.locks[i].rank >= rank) Abort("waits for", name, held.locks[i].name);
  }
}

void NoteLockHeld(LockRank rank, const char* name) {
  if (held.count == kMaxHeld) Abort("holds too many locks at", name, held.locks[kMaxHeld - 1].name);
  held.locks[held.count++] = HeldLock{rank, name};
}

void NoteLockReleased(LockRank rank, const char* name) {
  for (uint32_t i = held.count; i-- > 0;) {
    if (held.locks[i].rank == rank && std::strcmp(held.locks[i].name, name) == 0) {
      // Locks may be released in any order; closing the gap keeps the rest in the order they were
      // taken.
      std::memmove(&held.locks[i], &held.locks[i + 1], (held.count - i - 1) * sizeof(HeldLock));
      --held.count;
      return;
    }
  }
  Abort("releases", name, "nothing of that name");
}

uint32_t HeldLockCount() { return held.count; }

}  // namespace sdsc

#endif
