#include "platform/condition.h"

#include <windows.h>

#include "core/sync_point.h"
#include "platform/scheduled_name.h"

namespace sdsc::platform {

static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(Condition::storage));

static CONDITION_VARIABLE* AsCondition(Condition* condition) {
  return reinterpret_cast<CONDITION_VARIABLE*>(condition->storage);
}
static CRITICAL_SECTION* AsSection(CriticalSection* lock) { return reinterpret_cast<CRITICAL_SECTION*>(lock->storage); }

void InitializeCondition(Condition* condition) { ::InitializeConditionVariable(AsCondition(condition)); }
// A Windows condition variable needs no deletion.
void DeleteCondition(Condition*) {}
// The section is held once here, so the wait lets it go entirely.
void WaitCondition(Condition* condition, CriticalSection* lock) {
#if defined(SDSC_SYNC_POINTS)
  // Under a test scheduler the waiter lets the section go and gives the turn
  // away until a wake of this condition; then it enters again. The caller
  // tests its predicate again, as after any wake.
  if (sync::Exploring()) {
    ::LeaveCriticalSection(AsSection(lock));
    sync::WaitingAfterReleasing(ScheduledNameOfLock(lock).text, ScheduledNameOfCondition(condition).text);
    EnterCriticalSection(lock);
    return;
  }
#endif
  ::SleepConditionVariableCS(AsCondition(condition), AsSection(lock), INFINITE);
}
void WakeAllWaiting(Condition* condition) {
  ::WakeAllConditionVariable(AsCondition(condition));
#if defined(SDSC_SYNC_POINTS)
  if (sync::Exploring()) SDSC_SYNC_RELEASED(ScheduledNameOfCondition(condition).text);
#endif
}

}  // namespace sdsc::platform
