#include "locks/ranked_lock.h"

#include "core/sync_point.h"

namespace sdsc {

void EnterRanked(platform::CriticalSection* lock, LockRank rank, const char* name) {
  CheckLockOrder(rank, name);
  if (SchedulerExploring()) {
    while (!platform::TryEnterCriticalSection(lock)) SDSC_SYNC_WAITING(name);
  } else {
    platform::EnterCriticalSection(lock);
  }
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
  SDSC_SYNC_RELEASED(name);
}

void WaitRanked(platform::Condition* condition, platform::CriticalSection* lock, LockRank rank, const char* name,
                const char* conditionName) {
  if (SchedulerExploring()) {
    LeaveRanked(lock, rank, name);
    SDSC_SYNC_WAITING(conditionName);
    EnterRanked(lock, rank, name);
    return;
  }
  (void)conditionName;
  platform::WaitCondition(condition, lock);
}

void WakeAllRanked(platform::Condition* condition, const char* conditionName) {
  platform::WakeAllWaiting(condition);
  (void)conditionName;
  SDSC_SYNC_RELEASED(conditionName);
}

}  // namespace sdsc
