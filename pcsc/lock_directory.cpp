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

// The held directory, shared by every reader of the process.
std::mutex gMutex;
int gHeld = -1;  // its descriptor, for pcscd's lifetime
bool gFailureLogged = false;

// The path it was found at; never destroyed, since a reader's thread that
// pcscd's close gave up on may still check the directory while pcscd exits.
std::string& HeldPath() {
  static std::string* const path = new std::string;
  return *path;
}

std::string Failure(const std::string& path, const std::string& what) {
  return "the readers' lock directory " + path + " " + what;
}

std::string Failure(const std::string& path, const char* what, int error) {
  return Failure(path, what) + std::strerror(error);
}

// Removes every entry of the directory `fd`: what others may have made in it
// while they could enter it, lock files they may hold among them. The
// library makes its lock files afresh.
bool ClearEntries(int fd, const std::string& path, std::string* why) {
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
    if (::unlinkat(fd, entry->d_name, 0) == 0) continue;
    if (errno == EISDIR && ::unlinkat(fd, entry->d_name, AT_REMOVEDIR) == 0) continue;
    *why = Failure(path, "was open to other users and cannot be cleared of \"" + std::string(entry->d_name) + "\": ") +
           std::strerror(errno);
    cleared = false;
    break;
  }
  ::closedir(directory);
  return cleared;
}

// Whether the open directory `fd`, found at `path`, is this user's and
// closed to others; one that was open to them is closed and cleared out.
bool MakePrivate(int fd, const std::string& path, std::string* why) {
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
  return (status.st_mode & 077) == 0 || ClearEntries(fd, path, why);
}

// The directory at `path`, made when missing, private; -1 with `why` set.
int OpenPrivate(const std::string& path, std::string* why) {
  if (::mkdir(path.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
    *why = Failure(path, "cannot be made: ", errno);
    return -1;
  }
  // A symbolic link is not followed: its target could be anyone's.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = Failure(path, "cannot be opened as a directory: ", errno);
    return -1;
  }
  if (!MakePrivate(fd, path, why)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Puts the directory `fd` in the held one's place: the descriptor number,
// which the library's path names, stays. Under gMutex.
bool HoldLocked(int fd, const std::string& path, std::string* why) {
  if (gHeld < 0) {
    gHeld = fd;
  } else if (::dup3(fd, gHeld, O_CLOEXEC) < 0) {
    *why = Failure(path, "cannot be held open: ", errno);
    ::close(fd);
    return false;
  } else {
    ::close(fd);
  }
  HeldPath() = path;
  return true;
}

// The held directory checked, and made private again when it has been
// removed or opened to others. Under gMutex.
bool KeepLocked(std::string* why) {
  struct stat status;
  if (::fstat(gHeld, &status) != 0) {
    *why = Failure(HeldPath(), "cannot be examined: ", errno);
    return false;
  }
  if (status.st_nlink != 0) return MakePrivate(gHeld, HeldPath(), why);
  // Removed: it takes no new lock files, and its path may lead to another
  // directory now (made by anyone root lets). A private one takes its place.
  const int fd = OpenPrivate(HeldPath(), why);
  if (fd < 0 || !HoldLocked(fd, HeldPath(), why)) return false;
  LogError("the readers' lock directory %s was removed while pcscd ran: made again, private", HeldPath().c_str());
  return true;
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
    const int fd = OpenPrivate(path, why);
    if (fd < 0) return false;
    // The library reaches the held directory through its descriptor's path.
    struct stat held;
    struct stat named;
    if (::fstat(fd, &held) != 0 || ::stat(HeldLockDirectoryPath(fd).c_str(), &named) != 0 ||
        held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
      *why = Failure(path, "cannot be given to the library through /proc/self/fd (is /proc mounted?)");
      ::close(fd);
      return false;
    }
    if (!HoldLocked(fd, path, why)) return false;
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

}  // namespace sdsc::pcsc
