// Named mutexes at the level of the operating system's calls. The shared
// algorithm (argument tests, the upper-cased copy of the name, the order of
// the steps) lives in locks/named_mutex.cpp; a backend only wraps the calls
// and maps their errors.
//
// Windows: a kernel mutex object created or opened by name (CreateMutexA)
// with a null DACL, labelled for low-integrity processes on version 6 and
// later, waited for without a time-out; an abandoned mutex passes to the
// next waiter.
//
// POSIX: one lock file per name in a directory shared by every user of the
// machine, taken with flock(LOCK_EX) on a descriptor of its own per
// acquisition, so threads of one process exclude each other too, and a
// process that ends while holding it releases it, as an abandoned Windows
// mutex passes to the next waiter. Directory: $SDSC_LOCK_DIR when set and not
// empty, else /run/lock/sdsc (made at boot by the installed tmpfiles.d
// entry); created with mode 01777 (every user may add lock files, none may
// remove another's) when missing, whatever the umask. The directory must be
// a real directory, not a symbolic link (else ERROR_PATH_NOT_FOUND), owned
// by root or the caller and sticky when its group or others may write to it
// (else ERROR_INVALID_OWNER, 1307): otherwise another user could remove a
// held lock file. Root makes the default directory its own when an ordinary
// user's program created it (platform/posix/lock_directory_rule.h). A lock file
// is created with O_EXCL and made 0666 whatever the umask; an existing one
// is used as it is, and must be a regular file with no other name (else
// ERROR_INVALID_HANDLE, 6: nothing planted under a lock's name is followed
// or changed). After the flock the name must still give the locked file;
// if it was removed or replaced meanwhile, the wait starts again on what
// the name gives now. Lock file names are the upper-cased mutex names with
// every byte outside [A-Z0-9_-] written as %XX, and names whose escaped form
// would be too long for a file name become "sha1-" and the hexadecimal
// SHA-1 of the name, so no name can reach outside the directory. Lock files
// are never removed.
//
// Errors are Windows error codes: GetLastError on Windows, errno mapped onto
// the same codes on POSIX.
#pragma once

#include <cstdint>

namespace sdsc::platform {

// A Windows mutex handle, or the POSIX backend's open lock file.
using NamedMutex = void*;

// Upper-cases the name in place: _mbsupr on Windows (the active code page),
// ASCII letters on POSIX.
void UpperCaseMutexName(char* name);

// The operating system's major version (GetVersionExA); 0 and any major
// version on success. POSIX answers 0 with version 0.
uint32_t GetSystemMajorVersion(uint32_t* majorVersion);

// Creates the named mutex or opens the existing one; *mutex receives the
// result whatever it is (null on failure). 0 or an error code.
uint32_t CreateNamedMutex(const char* upperCaseName, NamedMutex* mutex);

// Lets processes of low integrity open and use the mutex (Windows); 0 or an
// error code. POSIX has no labels and answers 0.
uint32_t ApplyLowIntegrityLabel(NamedMutex mutex);

// Waits, without a time-out, until the calling thread owns the mutex; an
// abandoned mutex counts as owned. 0 or the error code of a failed wait.
uint32_t WaitForNamedMutex(NamedMutex mutex);

// Takes the mutex only if nobody owns it: 0 with *owned telling whether it
// was taken (an abandoned mutex is taken), or the error code of a failed
// attempt. Never waits for another owner.
uint32_t TryWaitForNamedMutex(NamedMutex mutex, bool* owned);

// Gives up ownership (if held) and closes; errors are ignored.
void CloseNamedMutex(NamedMutex mutex);

}  // namespace sdsc::platform
