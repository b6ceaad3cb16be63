#include "platform/diagnostic_file.h"

#include <windows.h>
// After windows.h.
#include <aclapi.h>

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

namespace {

// Whether the file's owner is this process's user (or the token's default
// owner, which files made by an elevated administrator get). Where the
// system tells no owner (a file system without security), there is none to
// check.
bool OwnedByThisUser(HANDLE file) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (::GetSecurityInfo(file, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                        &descriptor) != ERROR_SUCCESS) {
    return true;
  }
  bool ours = owner == nullptr;
  HANDLE token = nullptr;
  if (!ours && ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) {
    alignas(8) unsigned char user[256];
    alignas(8) unsigned char defaultOwner[256];
    DWORD length = 0;
    if (::GetTokenInformation(token, TokenUser, user, sizeof user, &length) &&
        ::EqualSid(owner, reinterpret_cast<TOKEN_USER*>(user)->User.Sid)) {
      ours = true;
    } else if (::GetTokenInformation(token, TokenOwner, defaultOwner, sizeof defaultOwner, &length) &&
               ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(defaultOwner)->Owner)) {
      ours = true;
    }
    ::CloseHandle(token);
  }
  ::LocalFree(descriptor);
  return ours;
}

}  // namespace

bool AppendToPrivateFile(const char* path, const char* bytes, size_t count, size_t* written) {
  *written = 0;
  // A reparse point (a symbolic link, a junction) is opened itself, not
  // followed, and then refused like every other thing that is no plain file
  // on a disk: a pipe, a device, a directory (which CreateFileA does not
  // open without FILE_FLAG_BACKUP_SEMANTICS).
  HANDLE file = ::CreateFileA(path, FILE_APPEND_DATA | READ_CONTROL | FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION information{};
  const bool usable = ::GetFileType(file) == FILE_TYPE_DISK && ::GetFileInformationByHandle(file, &information) &&
                      (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) == 0 &&
                      information.nNumberOfLinks <= 1 && OwnedByThisUser(file);
  if (!usable) {
    ::CloseHandle(file);
    return false;
  }
  while (count > 0) {
    DWORD n = 0;
    const DWORD chunk = count > 0x10000000u ? 0x10000000u : DWORD(count);
    if (!::WriteFile(file, bytes, chunk, &n, nullptr) || n == 0) break;
    bytes += n;
    count -= n;
    *written += n;
  }
  ::CloseHandle(file);
  return true;
}

}  // namespace sdsc::platform
