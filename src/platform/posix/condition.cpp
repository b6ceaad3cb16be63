#include "platform/condition.h"

#include <pthread.h>

#include "core/sync_point.h"
#include "platform/scheduled_name.h"

namespace sdsc::platform {

static_assert(sizeof(pthread_cond_t) <= sizeof(Condition::storage));

static pthread_cond_t* AsCondition(Condition* condition) {
  return reinterpret_cast<pthread_cond_t*>(condition->storage);
}
static pthread_mutex_t* AsMutex(CriticalSection* lock) { return reinterpret_cast<pthread_mutex_t*>(lock->storage); }

void InitializeCondition(Condition* condition) { pthread_cond_init(AsCondition(condition), nullptr); }
void DeleteCondition(Condition* condition) { pthread_cond_destroy(AsCondition(condition)); }
// The recursive mutex is held once here, so the wait lets it go entirely.
void WaitCondition(Condition* condition, CriticalSection* lock) {
#if defined(SDSC_SYNC_POINTS)
  // Under a test scheduler the waiter lets the lock go and gives the turn
  // away until a wake of this condition; then it takes the lock again. The
  // caller tests its predicate again, as after any wake.
  if (sync::Exploring()) {
    pthread_mutex_unlock(AsMutex(lock));
    sync::WaitingAfterReleasing(ScheduledNameOfLock(lock).text, ScheduledNameOfCondition(condition).text);
    EnterCriticalSection(lock);
    return;
  }
#endif
  pthread_cond_wait(AsCondition(condition), AsMutex(lock));
}
void WakeAllWaiting(Condition* condition) {
  pthread_cond_broadcast(AsCondition(condition));
#if defined(SDSC_SYNC_POINTS)
  if (sync::Exploring()) SDSC_SYNC_RELEASED(ScheduledNameOfCondition(condition).text);
#endif
}

}  // namespace sdsc::platform
