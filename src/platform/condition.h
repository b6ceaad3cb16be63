// A condition variable waited on with a critical section (a Windows
// CONDITION_VARIABLE, a POSIX pthread_cond_t). Trivially constructible, as
// CriticalSection is, and initialised explicitly.
#pragma once

#include "platform/critical_section.h"

namespace sdsc::platform {

struct Condition {
  alignas(8) unsigned char storage[64];
};

void InitializeCondition(Condition* condition);
void DeleteCondition(Condition* condition);
// Lets the lock go, waits for a wake (or a spurious one) and takes it
// again. The caller holds the lock exactly once.
void WaitCondition(Condition* condition, CriticalSection* lock);
void WakeAllWaiting(Condition* condition);

}  // namespace sdsc::platform
