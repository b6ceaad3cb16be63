#include "platform/condition.h"

#include <windows.h>

namespace sdsc::platform {

static_assert(sizeof(CONDITION_VARIABLE) <= sizeof(Condition::storage));

static CONDITION_VARIABLE* AsCondition(Condition* condition) {
  return reinterpret_cast<CONDITION_VARIABLE*>(condition->storage);
}
static CRITICAL_SECTION* AsSection(CriticalSection* lock) { return reinterpret_cast<CRITICAL_SECTION*>(lock->storage); }

void InitializeCondition(Condition* condition) { ::InitializeConditionVariable(AsCondition(condition)); }
// A Windows condition variable needs no deletion.
void DeleteCondition(Condition*) {}
void WaitCondition(Condition* condition, CriticalSection* lock) {
  ::SleepConditionVariableCS(AsCondition(condition), AsSection(lock), INFINITE);
}
void WakeAllWaiting(Condition* condition) { ::WakeAllConditionVariable(AsCondition(condition)); }

}  // namespace sdsc::platform
