// The names under which a test scheduler knows the platform's in-process
// locks, conditions and threads (src/core/sync_point.h): the kind and the
// object's address, "lock@0x7f...". Both backends name them alike, and a
// lock waited for through a condition has the name its critical section
// gives it. Test builds (SDSC_SYNC_POINTS) only.
#pragma once

#if defined(SDSC_SYNC_POINTS)

#include <cstdio>

namespace sdsc::platform {

struct ScheduledName {
  char text[40];
  ScheduledName(const char* kind, const void* object) { std::snprintf(text, sizeof text, "%s@%p", kind, object); }
};

inline ScheduledName ScheduledNameOfLock(const void* lock) { return ScheduledName("lock", lock); }
inline ScheduledName ScheduledNameOfCondition(const void* condition) { return ScheduledName("condition", condition); }
inline ScheduledName ScheduledNameOfThread(const void* thread) { return ScheduledName("thread", thread); }

}  // namespace sdsc::platform

#endif
