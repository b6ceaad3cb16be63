#include "platform/critical_section.h"

#include <windows.h>

#include "core/sync_point.h"
#include "platform/scheduled_name.h"

namespace sdsc::platform {

// The system's object is built in place, so it has to fit.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CriticalSection::storage));

static CRITICAL_SECTION* AsSection(CriticalSection* lock) { return reinterpret_cast<CRITICAL_SECTION*>(lock->storage); }

void InitializeCriticalSection(CriticalSection* lock) { ::InitializeCriticalSection(AsSection(lock)); }
void DeleteCriticalSection(CriticalSection* lock) { ::DeleteCriticalSection(AsSection(lock)); }

void EnterCriticalSection(CriticalSection* lock) {
#if defined(SDSC_SYNC_POINTS)
  // Under a test scheduler a thread that cannot have the section gives the
  // turn to another until the holder lets it go.
  if (sync::Exploring()) {
    const ScheduledName name = ScheduledNameOfLock(lock);
    while (!::TryEnterCriticalSection(AsSection(lock))) SDSC_SYNC_WAITING(name.text);
    SDSC_SYNC_TOOK(name.text);
    return;
  }
#endif
  ::EnterCriticalSection(AsSection(lock));
}

void LeaveCriticalSection(CriticalSection* lock) {
  ::LeaveCriticalSection(AsSection(lock));
#if defined(SDSC_SYNC_POINTS)
  if (sync::Exploring()) SDSC_SYNC_RELEASED(ScheduledNameOfLock(lock).text);
#endif
}

bool TryEnterCriticalSection(CriticalSection* lock) {
  const bool taken = ::TryEnterCriticalSection(AsSection(lock)) != FALSE;
#if defined(SDSC_SYNC_POINTS)
  if (taken && sync::Exploring()) SDSC_SYNC_TOOK(ScheduledNameOfLock(lock).text);
#endif
  return taken;
}

}  // namespace sdsc::platform
