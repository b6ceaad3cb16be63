#include "platform/posix/lock_directory_rule.h"

#include <cstdlib>
#include <cstring>

namespace sdsc::platform {

const char* LockDirectoryPath() {
  const char* configured = std::getenv("SDSC_LOCK_DIR");
  return configured != nullptr && configured[0] != '\0' ? configured : kDefaultLockDirectory;
}

LockDirectoryVerdict JudgeLockDirectory(const char* path, const struct stat& status, uid_t caller) {
  if (!S_ISDIR(status.st_mode)) return LockDirectoryVerdict::kNotADirectory;
  if (status.st_uid != 0 && status.st_uid != caller) {
    const bool isDefault = std::strcmp(path, kDefaultLockDirectory) == 0;
    return caller == 0 && isDefault ? LockDirectoryVerdict::kRootTakesOver : LockDirectoryVerdict::kOtherOwner;
  }
  if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
    return LockDirectoryVerdict::kWritableNotSticky;
  }
  return LockDirectoryVerdict::kTrusted;
}

}  // namespace sdsc::platform
