#include "platform/condition.h"

#include <pthread.h>

#include <cstdio>

#include "core/sync_point.h"

namespace sdsc::platform {

static_assert(sizeof(pthread_cond_t) <= sizeof(Condition::storage));

static pthread_cond_t* AsCondition(Condition* condition) {
  return reinterpret_cast<pthread_cond_t*>(condition->storage);
}
static pthread_mutex_t* AsMutex(CriticalSection* lock) { return reinterpret_cast<pthread_mutex_t*>(lock->storage); }

#if defined(SDSC_SYNC_POINTS)
namespace {
// The condition's name for a test scheduler's waits.
struct ResourceName {
  char text[32];
  explicit ResourceName(const Condition* condition) {
    std::snprintf(text, sizeof text, "condition@%p", (const void*)condition);
  }
  // The name the critical sections give their lock.
  explicit ResourceName(const CriticalSection* lock) { std::snprintf(text, sizeof text, "lock@%p", (const void*)lock); }
};
}  // namespace
#endif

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
    sync::WaitingAfterReleasing(ResourceName(lock).text, ResourceName(condition).text);
    EnterCriticalSection(lock);
    return;
  }
#endif
  pthread_cond_wait(AsCondition(condition), AsMutex(lock));
}
void WakeAllWaiting(Condition* condition) {
  pthread_cond_broadcast(AsCondition(condition));
#if defined(SDSC_SYNC_POINTS)
  if (sync::Exploring()) SDSC_SYNC_RELEASED(ResourceName(condition).text);
#endif
}

}  // namespace sdsc::platform
