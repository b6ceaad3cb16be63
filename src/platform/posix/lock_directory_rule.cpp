/*
 * Picks the lock directory's path and judges a status the caller has already read, without
 * touching the file system itself.
 */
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
  LockDirectoryVerdict verdict = LockDirectoryVerdict::kTrusted;
  if (status.st_uid != 0 && status.st_uid != caller) {
    verdict = LockDirectoryVerdict::kOtherOwner;
  } else if ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (status.st_mode & S_ISVTX) == 0) {
    // Root's own directory with mode 0775 ends here; with 01777 it stays kTrusted.
    verdict = LockDirectoryVerdict::kWritableNotSticky;
  }
  // The path is compared as text, so a trailing slash rules the takeover out; a non-directory has
  // already returned.
  if (verdict != LockDirectoryVerdict::kTrusted && caller == 0 && std::strcmp(path, kDefaultLockDirectory) == 0) {
    return LockDirectoryVerdict::kRootTakesOver;
  }
  return verdict;
}

}  // namespace sdsc::platform
