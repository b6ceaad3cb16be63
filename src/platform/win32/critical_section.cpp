/*
 * Keeps a Win32 CRITICAL_SECTION inside the caller's own storage and forwards each operation to
 * it, so a lock has to be initialized before it is entered and left before it is deleted.
 */
#include "platform/critical_section.h"

#include <windows.h>

namespace sdsc::platform {

// The system's object is built in place, so it has to fit.
static_assert(sizeof(CRITICAL_SECTION) <= sizeof(CriticalSection::storage));

static CRITICAL_SECTION* AsSection(CriticalSection* lock) { return reinterpret_cast<CRITICAL_SECTION*>(lock->storage); }

void InitializeCriticalSection(CriticalSection* lock) { ::InitializeCriticalSection(AsSection(lock)); }
void DeleteCriticalSection(CriticalSection* lock) { ::DeleteCriticalSection(AsSection(lock)); }
void EnterCriticalSection(CriticalSection* lock) { ::EnterCriticalSection(AsSection(lock)); }
void LeaveCriticalSection(CriticalSection* lock) { ::LeaveCriticalSection(AsSection(lock)); }
bool TryEnterCriticalSection(CriticalSection* lock) { return ::TryEnterCriticalSection(AsSection(lock)) != FALSE; }

}  // namespace sdsc::platform
