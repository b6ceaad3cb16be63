// The in-process locks and condition waits of the library, each with its
// rank in locks/lock_order.h. Every wait of the library for an in-process
// lock or a condition goes through here, so that test builds check the
// order and a test scheduler can run one thread at a time: while
// sync::Exploring() is true a wait is written as "try; Waiting(name); try
// again" and a release is followed by Released(name).
#pragma once

#include "locks/lock_order.h"
#include "platform/condition.h"
#include "platform/critical_section.h"

namespace sdsc {

void EnterRanked(platform::CriticalSection* lock, LockRank rank, const char* name);
bool TryEnterRanked(platform::CriticalSection* lock, LockRank rank, const char* name);
void LeaveRanked(platform::CriticalSection* lock, LockRank rank, const char* name);
// The caller holds the lock once; it is let go for the wait and held again
// on return (the predicate is the caller's to test again). conditionName
// names the condition for the scheduler.
void WaitRanked(platform::Condition* condition, platform::CriticalSection* lock, LockRank rank, const char* name,
                const char* conditionName);
void WakeAllRanked(platform::Condition* condition, const char* conditionName);

// Holds a ranked lock for the lifetime of the object.
class RankedLock {
 public:
  RankedLock(platform::CriticalSection* lock, LockRank rank, const char* name) : lock_(lock), rank_(rank), name_(name) {
    EnterRanked(lock_, rank_, name_);
  }
  ~RankedLock() { LeaveRanked(lock_, rank_, name_); }
  RankedLock(const RankedLock&) = delete;
  RankedLock& operator=(const RankedLock&) = delete;

  void Wait(platform::Condition* condition, const char* conditionName) {
    WaitRanked(condition, lock_, rank_, name_, conditionName);
  }

 private:
  platform::CriticalSection* lock_;
  LockRank rank_;
  const char* name_;
};

}  // namespace sdsc
