// An in-process lock (a Windows critical section, a POSIX mutex). Trivially
// constructible so that it can live in static storage and be initialised
// explicitly when the library is loaded.
#pragma once

namespace sdsc::platform {

struct CriticalSection {
  alignas(8) unsigned char storage[64];
};

void InitializeCriticalSection(CriticalSection* lock);
void DeleteCriticalSection(CriticalSection* lock);
void EnterCriticalSection(CriticalSection* lock);
void LeaveCriticalSection(CriticalSection* lock);
// Enters without waiting: false, and nothing held, when another thread holds
// the lock.
bool TryEnterCriticalSection(CriticalSection* lock);

// Holds a critical section for the lifetime of the object.
class CriticalSectionLock {
 public:
  explicit CriticalSectionLock(CriticalSection* lock) : lock_(lock) { EnterCriticalSection(lock_); }
  ~CriticalSectionLock() { LeaveCriticalSection(lock_); }
  CriticalSectionLock(const CriticalSectionLock&) = delete;
  CriticalSectionLock& operator=(const CriticalSectionLock&) = delete;

 private:
  CriticalSection* lock_;
};

}  // namespace sdsc::platform
