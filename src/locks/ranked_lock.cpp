#include "locks/ranked_lock.h"

namespace sdsc {

// The platform's lock, condition and thread primitives give the turn away
// under a test scheduler themselves; these wrappers only check the order.

void EnterRanked(platform::CriticalSection* lock, LockRank rank, const char* name) {
  CheckLockOrder(rank, name);
  platform::EnterCriticalSection(lock);
  NoteLockHeld(rank, name);
}

bool TryEnterRanked(platform::CriticalSection* lock, LockRank rank, const char* name) {
  if (!platform::TryEnterCriticalSection(lock)) return false;
  NoteLockHeld(rank, name);
  return true;
}

void LeaveRanked(platform::CriticalSection* lock, LockRank rank, const char* name) {
  NoteLockReleased(rank, name);
  platform::LeaveCriticalSection(lock);
}

void WaitRanked(platform::Condition* condition, platform::CriticalSection* lock, LockRank rank, const char* name) {
  // The lock is held on both sides of the wait: what the order check
  // knows of this thread does not change.
  (void)rank;
  (void)name;
  platform::WaitCondition(condition, lock);
}

void WakeAllRanked(platform::Condition* condition) { platform::WakeAllWaiting(condition); }

}  // namespace sdsc
