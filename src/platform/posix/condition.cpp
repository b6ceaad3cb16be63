#include "platform/condition.h"

#include <pthread.h>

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
  pthread_cond_wait(AsCondition(condition), AsMutex(lock));
}
void WakeAllWaiting(Condition* condition) { pthread_cond_broadcast(AsCondition(condition)); }

}  // namespace sdsc::platform
