#include "lock_directory.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "driver_log.h"

namespace sdsc::pcsc {
namespace {

constexpr mode_t kPrivateMode = 0700;

// The held directories, shared by every reader of the process; each rule
// below holds under gMutex, which is taken for checks and repairs only,
// never across a library call.
std::mutex gMutex;
int gTop = -1;   // the configured directory, for pcscd's lifetime
int gHeld = -1;  // the lock files' directory in it, whose path the library has
// Library calls of the readers' threads under way (LockDirectoryUse).
int gUses = 0;
// The held directory was open to others while calls were under way: it is
// cleared once none runs.
bool gClearPending = false;
bool gFailureLogged = false;

// The configured path the directories were found at; never destroyed,
// since a reader's thread that pcscd's close gave up on may still check the
// directory while pcscd exits.
std::string& HeldPath() {
  static std::string* const path = new std::string;
  return *path;
}

std::string HeldName(const std::string& top) { return top + "/" + kHeldLockDirectoryName; }

std::string Failure(const std::string& path, const std::string& what) {
  return "the readers' lock directory " + path + " " + what;
}

std::string Failure(const std::string& path, const char* what, int error) {
  return Failure(path, what) + std::strerror(error);
}

// Removes the entries of the directory `fd` (but the one named `keep`, when
// given): what others may have made in it while they could enter it. With
// `strict`, an entry that cannot be removed is a failure; else it is left.
bool ClearEntries(int fd, const std::string& path, const char* keep, bool strict, std::string* why) {
  const int copy = ::dup(fd);
  DIR* directory = copy < 0 ? nullptr : ::fdopendir(copy);
  if (directory == nullptr) {
    *why = Failure(path, "cannot be read: ", errno);
    if (copy >= 0) ::close(copy);
    return false;
  }
  ::rewinddir(directory);
  bool cleared = true;
  while (const dirent* entry = ::readdir(directory)) {
    if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
    if (keep != nullptr && std::strcmp(entry->d_name, keep) == 0) continue;
    if (::unlinkat(fd, entry->d_name, 0) == 0) continue;
    if (errno == EISDIR && ::unlinkat(fd, entry->d_name, AT_REMOVEDIR) == 0) continue;
    if (!strict) continue;
    *why = Failure(path, "was open to other users and cannot be cleared of \"" + std::string(entry->d_name) + "\": ") +
           std::strerror(errno);
    cleared = false;
    break;
  }
  ::closedir(directory);
  return cleared;
}

// Whether the open directory `fd`, found at `path`, is this user's; one that
// others may enter is closed to them, and `wasOpen` says so.
bool MakePrivate(int fd, const std::string& path, bool* wasOpen, std::string* why) {
  *wasOpen = false;
  struct stat status;
  if (::fstat(fd, &status) != 0) {
    *why = Failure(path, "cannot be examined: ", errno);
    return false;
  }
  if (status.st_uid != ::geteuid()) {
    *why = Failure(path, "belongs to another user (uid ") + std::to_string(status.st_uid) + ")";
    return false;
  }
  if ((status.st_mode & 07777) == kPrivateMode) return true;
  // Closed first, so that nothing new comes in while it is cleared.
  if (::fchmod(fd, kPrivateMode) != 0) {
    *why = Failure(path, "cannot be closed to other users: ", errno);
    return false;
  }
  *wasOpen = (status.st_mode & 077) != 0;
  return true;
}

// The directory `name` in `parent` (AT_FDCWD: a path), made when missing,
// this user's and closed to others; -1 with `why` set. A symbolic link is
// not followed: its target could be anyone's.
int OpenPrivate(int parent, const std::string& name, const std::string& path, bool* wasOpen, std::string* why) {
  if (::mkdirat(parent, name.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
    *why = Failure(path, "cannot be made: ", errno);
    return -1;
  }
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = Failure(path, "cannot be opened as a directory: ", errno);
    return -1;
  }
  if (!MakePrivate(fd, path, wasOpen, why)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The configured directory and the lock files' directory in it, private;
// false with `why` set. What others made in them while they could enter
// them is removed: in the configured one as far as it can be (none of it is
// a lock), in the lock files' one all of it, which the caller may do only
// while no library call runs.
bool OpenBoth(const std::string& path, int* top, int* held, std::string* why) {
  bool wasOpen = false;
  *top = OpenPrivate(AT_FDCWD, path, path, &wasOpen, why);
  if (*top < 0) return false;
  if (wasOpen) ClearEntries(*top, path, kHeldLockDirectoryName, false, why);
  const std::string heldPath = HeldName(path);
  *held = OpenPrivate(*top, kHeldLockDirectoryName, heldPath, &wasOpen, why);
  if (*held < 0 && ::unlinkat(*top, kHeldLockDirectoryName, AT_REMOVEDIR) == 0) {
    // Another user's (empty) directory, made while the configured one was
    // open to them: removed, and made afresh.
    *held = OpenPrivate(*top, kHeldLockDirectoryName, heldPath, &wasOpen, why);
  }
  if (*held < 0 || (wasOpen && !ClearEntries(*held, heldPath, nullptr, true, why))) {
    if (*held >= 0) ::close(*held);
    ::close(*top);
    return false;
  }
  return true;
}

// Puts the directory `fd` in the place of `slot`: the descriptor number,
// which the library's path names, stays. Under gMutex.
bool Hold(int fd, int* slot, const std::string& path, std::string* why) {
  if (*slot < 0) {
    *slot = fd;
  } else if (::dup3(fd, *slot, O_CLOEXEC) < 0) {
    *why = Failure(path, "cannot be held open: ", errno);
    ::close(fd);
    return false;
  } else {
    ::close(fd);
  }
  return true;
}

bool HoldBoth(int top, int held, const std::string& path, std::string* why) {
  if (!Hold(held, &gHeld, HeldName(path), why)) {
    ::close(top);
    return false;
  }
  gClearPending = false;
  return Hold(top, &gTop, path, why);
}

// The held directories checked, and repaired as far as the calls under way
// let them be: a removed one is made again, and one that was open to others
// is cleared, only while no call runs. False while the held directory cannot
// be used. Under gMutex.
bool KeepLocked(std::string* why) {
  struct stat status;
  if (::fstat(gHeld, &status) != 0) {
    *why = Failure(HeldName(HeldPath()), "cannot be examined: ", errno);
    return false;
  }
  if (status.st_nlink == 0) {
    // Removed: it takes no new lock files, and its path may lead to another
    // directory now (made by anyone root lets). A private one takes its
    // place once no call holds a lock in the removed one.
    if (gUses != 0) {
      *why = Failure(HeldPath(), "was removed: made again once the readers' library calls under way have ended");
      return false;
    }
    int top = -1;
    int held = -1;
    if (!OpenBoth(HeldPath(), &top, &held, why) || !HoldBoth(top, held, HeldPath(), why)) return false;
    LogError("the readers' lock directory %s was removed while pcscd ran: made again, private", HeldPath().c_str());
    return true;
  }
  bool wasOpen = false;
  if (!MakePrivate(gHeld, HeldName(HeldPath()), &wasOpen, why)) return false;
  if (wasOpen) {
    LogError("the readers' lock directory %s was open to other users: closed again", HeldName(HeldPath()).c_str());
    gClearPending = true;
  }
  if (gClearPending && gUses == 0) {
    if (!ClearEntries(gHeld, HeldName(HeldPath()), nullptr, true, why)) return false;
    gClearPending = false;
  }
  // The configured directory around it: nothing in it is a lock, but it is
  // kept closed, and what others made in it meanwhile goes.
  if (::fstat(gTop, &status) == 0 && status.st_nlink != 0) {
    std::string ignored;
    if (MakePrivate(gTop, HeldPath(), &wasOpen, &ignored) && wasOpen) {
      ClearEntries(gTop, HeldPath(), kHeldLockDirectoryName, false, &ignored);
      LogError("the readers' lock directory %s was open to other users: closed again", HeldPath().c_str());
    }
  }
  return true;
}

// KeepLocked, its failure logged once until it recovers. Under gMutex.
bool KeepLoggedLocked() {
  if (gHeld < 0) return true;
  std::string why;
  if (KeepLocked(&why)) {
    gFailureLogged = false;
    return true;
  }
  if (!gFailureLogged) LogError("%s: the readers' locks fail until it can be made again", why.c_str());
  gFailureLogged = true;
  return false;
}

}  // namespace

std::string HeldLockDirectoryPath(int descriptor) { return "/proc/self/fd/" + std::to_string(descriptor) + "/."; }

bool UsePrivateLockDirectory(std::string* why) {
  const char* configured = std::getenv(kLockDirectoryEnvironment);
  const std::string path = configured != nullptr && configured[0] != '\0' ? configured : kDefaultLockDirectory;
  std::lock_guard<std::mutex> lock(gMutex);
  if (gHeld >= 0 && path == HeldPath()) {
    if (!KeepLocked(why)) return false;
  } else {
    if (gHeld >= 0 && gUses != 0) {
      *why = Failure(path, "cannot take the place of " + HeldPath() + " while readers' library calls run");
      return false;
    }
    int top = -1;
    int held = -1;
    if (!OpenBoth(path, &top, &held, why)) return false;
    // The library reaches the held directory through its descriptor's path.
    struct stat opened;
    struct stat named;
    if (::fstat(held, &opened) != 0 || ::stat(HeldLockDirectoryPath(held).c_str(), &named) != 0 ||
        opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
      *why = Failure(path, "cannot be given to the library through /proc/self/fd (is /proc mounted?)");
      ::close(held);
      ::close(top);
      return false;
    }
    if (!HoldBoth(top, held, path, why)) return false;
    HeldPath() = path;
  }
  const std::string libraryPath = HeldLockDirectoryPath(gHeld);
  const char* current = std::getenv("SDSC_LOCK_DIR");
  // The library reads it with every lock, from the readers' threads: it is
  // set as the first channel is created, before any such thread runs, and
  // stays the same afterwards (the descriptor's number does not change).
  if ((current == nullptr || libraryPath != current) && ::setenv("SDSC_LOCK_DIR", libraryPath.c_str(), 1) != 0) {
    *why = Failure(path, "cannot be given to the library: ", errno);
    return false;
  }
  return true;
}

bool KeepPrivateLockDirectory() {
  std::lock_guard<std::mutex> lock(gMutex);
  return KeepLoggedLocked();
}

LockDirectoryUse::LockDirectoryUse() {
  std::lock_guard<std::mutex> lock(gMutex);
  usable_ = KeepLoggedLocked();
  ++gUses;
}

LockDirectoryUse::~LockDirectoryUse() {
  std::lock_guard<std::mutex> lock(gMutex);
  --gUses;
}

}  // namespace sdsc::pcsc
