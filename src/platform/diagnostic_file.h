// What the wire trace needs from the system: the value of an environment
// variable, the wall clock, and its lines appended to a file the user named.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sdsc::platform {

// The variable's value; false when it is not set, or (POSIX) when the
// process runs set-user-ID or set-group-ID. The caller's string may
// allocate (std::bad_alloc is the caller's to catch).
bool ReadEnvironmentVariable(const char* name, std::string* value);

// Microseconds since 1970-01-01 00:00 UTC.
uint64_t WallClockMicros();

// Appends count bytes to the file at path, for the wire trace, which may
// be asked to write where other users can plant things (a sticky /tmp):
// only a regular file of this process's user (on POSIX: owned by the
// effective user, mode without group and other bits, one link only) is
// written, never through a symbolic link (or a reparse point), never a
// FIFO, device or directory, and never waited for (a write that would
// block writes less). A missing file is made: on POSIX with mode 0600, on
// Windows with the access its directory gives (the user's own in the
// user's temporary directory).
// False, with nothing written, when the file is refused or cannot be
// opened; else true with the bytes written in `written` (fewer than count
// when the write would block or failed).
bool AppendToPrivateFile(const char* path, const char* bytes, size_t count, size_t* written);

}  // namespace sdsc::platform
