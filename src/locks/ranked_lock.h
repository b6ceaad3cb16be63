// The in-process locks and condition waits of the library, each with its
// rank in locks/lock_order.h. Every wait of the library for an in-process
// lock or a condition goes through here, so that test builds check the
// order. A test scheduler's hooks are in the platform's primitives beneath
// (one report for each wait), not here.
#pragma once

#include "locks/lock_order.h"
#include "platform/condition.h"
#include "platform/critical_section.h"

namespace sdsc {

void EnterRanked(platform::CriticalSection* lock, LockRank rank, const char* name);
bool TryEnterRanked(platform::CriticalSection* lock, LockRank rank, const char* name);
void LeaveRanked(platform::CriticalSection* lock, LockRank rank, const char* name);
// The caller holds the lock once; it is let go for the wait and held again
// on return (the predicate is the caller's to test again).
void WaitRanked(platform::Condition* condition, platform::CriticalSection* lock, LockRank rank, const char* name);
void WakeAllRanked(platform::Condition* condition);

// Holds a ranked lock for the lifetime of the object.
class RankedLock {
 public:
  RankedLock(platform::CriticalSection* lock, LockRank rank, const char* name) : lock_(lock), rank_(rank), name_(name) {
    EnterRanked(lock_, rank_, name_);
  }
  ~RankedLock() { LeaveRanked(lock_, rank_, name_); }
  RankedLock(const RankedLock&) = delete;
  RankedLock& operator=(const RankedLock&) = delete;

  void Wait(platform::Condition* condition) { WaitRanked(condition, lock_, rank_, name_); }

 private:
  platform::CriticalSection* lock_;
  LockRank rank_;
  const char* name_;
};

}  // namespace sdsc
