// Which lock directory the POSIX named mutexes may use: the one rule that
// the library applies before it takes a lock and that `sdsc doctor` reports,
// so that the two never disagree. Only system headers: the tool compiles this
// file in as well.
//
// A lock directory is used when it is a real directory owned by root or the
// caller, and either closed to the writes of its group and others, or sticky
// (then nobody may remove or rename a lock file of another user's). Anything
// else would let another user remove or replace a lock file that is held,
// and so take over the lock: a group-writable directory without the sticky
// bit lets the group do it, another user's directory lets its owner do it.
//
// One exception: root meeting the default directory, /run/lock/sdsc, that
// fails the rule (an ordinary user's program came first since boot and
// created it, or it was made under umask 0002) makes it its own, root:root
// with mode 01777, as the installed tmpfiles.d entry makes it at boot. From then on that user has no more power over the
// directory than anyone else, so every user's calls and root's work. A
// directory named by SDSC_LOCK_DIR is never taken over: root does not
// change what a user named, and refuses it instead.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

namespace sdsc::platform {

inline constexpr char kDefaultLockDirectory[] = "/run/lock/sdsc";

// $SDSC_LOCK_DIR when set and not empty, else the default directory.
const char* LockDirectoryPath();

enum class LockDirectoryVerdict {
  kTrusted,
  // Root takes the default directory over (see above).
  kRootTakesOver,
  // Not a directory (a symbolic link is not followed): ERROR_PATH_NOT_FOUND.
  kNotADirectory,
  // Owned by a user other than root and the caller: ERROR_INVALID_OWNER.
  kOtherOwner,
  // Its group or others may write to it and it is not sticky:
  // ERROR_INVALID_OWNER.
  kWritableNotSticky,
};

// The verdict on the directory at path, whose lstat (or fstat of the open
// directory) is status, for a caller of effective user id caller.
LockDirectoryVerdict JudgeLockDirectory(const char* path, const struct stat& status, uid_t caller);

// The mode and owner root gives the default directory it takes over (and
// the mode the library creates a missing lock directory with).
inline constexpr mode_t kSharedLockDirectoryMode = 01777;

}  // namespace sdsc::platform
