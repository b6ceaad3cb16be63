/*
 * Builds a recursive pthread mutex inside the caller's raw storage, so a lock must be initialised
 * before its first enter and deleted only when no thread holds it.
 */
#include "platform/critical_section.h"

#include <pthread.h>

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
void EnterCriticalSection(CriticalSection* lock) { pthread_mutex_lock(AsMutex(lock)); }
void LeaveCriticalSection(CriticalSection* lock) { pthread_mutex_unlock(AsMutex(lock)); }
// Also true for the thread that already holds the lock; each success needs its own leave.
bool TryEnterCriticalSection(CriticalSection* lock) { return pthread_mutex_trylock(AsMutex(lock)) == 0; }

}  // namespace sdsc::platform
