/*
 * Reads environment variables and the wall clock and appends bytes to files, straight through
 * Win32 calls.
 */
#include "platform/diagnostic_file.h"

#include <windows.h>

namespace sdsc::platform {

bool ReadEnvironmentVariable(const char* name, std::string* value) {
  // The process's own environment block, which SetEnvironmentVariableA
  // changes (the C runtime's copy may lag behind it).
  const DWORD needed = ::GetEnvironmentVariableA(name, nullptr, 0);
  if (needed == 0) return false;
  value->assign(needed, '\0');
  const DWORD got = ::GetEnvironmentVariableA(name, value->data(), needed);
  // Success answers the length without the terminator ("abc": needed 4, got 3), so needed or more
  // means the value grew between the calls. A variable set to an empty string also ends here with
  // false.
  if (got == 0 || got >= needed) return false;
  value->resize(got);
  return true;
}

uint64_t WallClockMicros() {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  // 100 ns steps since 1601-01-01.
  const uint64_t ticks = (uint64_t(now.dwHighDateTime) << 32) | now.dwLowDateTime;
  constexpr uint64_t kEpochDifference = 116444736000000000ull;
  // Microseconds since 1970-01-01; a clock set earlier answers 0 instead of wrapping.
  return ticks < kEpochDifference ? 0 : (ticks - kEpochDifference) / 10u;
}

bool AppendToFile(const char* path, const char* bytes, size_t count) {
  HANDLE file = ::CreateFileA(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool written = true;
  while (count > 0) {
    DWORD n = 0;
    const DWORD chunk = count > 0x10000000u ? 0x10000000u : DWORD(count);
    // A write that succeeds with 0 bytes would otherwise repeat forever.
    if (!::WriteFile(file, bytes, chunk, &n, nullptr) || n == 0) {
      written = false;
      break;
    }
    bytes += n;
    count -= n;
  }
  ::CloseHandle(file);
  return written;
}

}  // namespace sdsc::platform
