// What the wire trace needs from the system: the value of an environment
// variable, the wall clock, and one line appended to a file the user named.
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

// Appends count bytes to the file at path in one write, creating the file
// when it is missing (on POSIX with mode 0600, readable by its owner only).
// Other processes may append to the same file meanwhile: each call's bytes
// stay together. False when the file cannot be opened or written.
bool AppendToFile(const char* path, const char* bytes, size_t count);

}  // namespace sdsc::platform
