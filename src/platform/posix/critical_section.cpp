#include "platform/critical_section.h"

#include <pthread.h>

#include "core/sync_point.h"
#include "platform/scheduled_name.h"

namespace sdsc::platform {

// AsMutex reinterprets these bytes in place, so a platform with a larger mutex must fail the build
// here.
static_assert(sizeof(pthread_mutex_t) <= sizeof(CriticalSection::storage));

static pthread_mutex_t* AsMutex(CriticalSection* lock) { return reinterpret_cast<pthread_mutex_t*>(lock->storage); }

void InitializeCriticalSection(CriticalSection* lock) {
  // Recursive, as a Windows critical section is for its owning thread.
  pthread_mutexattr_t attributes;
  pthread_mutexattr_init(&attributes);
  pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(AsMutex(lock), &attributes);
  pthread_mutexattr_destroy(&attributes);
}

void DeleteCriticalSection(CriticalSection* lock) { pthread_mutex_destroy(AsMutex(lock)); }
void EnterCriticalSection(CriticalSection* lock) {
#if defined(SDSC_SYNC_POINTS)
  // Under a test scheduler a thread that cannot have the lock gives the turn
  // to another until the holder lets it go.
  if (sync::Exploring()) {
    const ScheduledName name = ScheduledNameOfLock(lock);
    while (pthread_mutex_trylock(AsMutex(lock)) != 0) SDSC_SYNC_WAITING(name.text);
    SDSC_SYNC_TOOK(name.text);
    return;
  }
#endif
  pthread_mutex_lock(AsMutex(lock));
}

void LeaveCriticalSection(CriticalSection* lock) {
  pthread_mutex_unlock(AsMutex(lock));
#if defined(SDSC_SYNC_POINTS)
  if (sync::Exploring()) SDSC_SYNC_RELEASED(ScheduledNameOfLock(lock).text);
#endif
}
bool TryEnterCriticalSection(CriticalSection* lock) {
  const bool taken = pthread_mutex_trylock(AsMutex(lock)) == 0;
#if defined(SDSC_SYNC_POINTS)
  if (taken && sync::Exploring()) SDSC_SYNC_TOOK(ScheduledNameOfLock(lock).text);
#endif
  return taken;
}

}  // namespace sdsc::platform
