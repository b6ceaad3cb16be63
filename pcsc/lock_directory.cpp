#include "lock_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sdsc::pcsc {
namespace {

constexpr mode_t kPrivateMode = 0700;

std::string Failure(const std::string& path, const char* what) {
  return "the readers' lock directory " + path + " " + what;
}

}  // namespace

bool UsePrivateLockDirectory(std::string* why) {
  const char* configured = std::getenv(kLockDirectoryEnvironment);
  const std::string path = configured != nullptr && configured[0] != '\0' ? configured : kDefaultLockDirectory;
  if (::mkdir(path.c_str(), kPrivateMode) != 0 && errno != EEXIST) {
    *why = Failure(path, "cannot be made: ") + std::strerror(errno);
    return false;
  }
  // A symbolic link is not followed: its target could be anyone's.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *why = Failure(path, "cannot be opened as a directory: ") + std::strerror(errno);
    return false;
  }
  struct stat status;
  bool usable = ::fstat(fd, &status) == 0;
  if (!usable) {
    *why = Failure(path, "cannot be examined: ") + std::strerror(errno);
  } else if (status.st_uid != ::geteuid()) {
    *why = Failure(path, "belongs to another user (uid ") + std::to_string(status.st_uid) + ")";
    usable = false;
  } else if ((status.st_mode & 077) != 0 && ::fchmod(fd, kPrivateMode) != 0) {
    *why = Failure(path, "cannot be closed to other users: ") + std::strerror(errno);
    usable = false;
  }
  ::close(fd);
  if (!usable) return false;
  const char* current = std::getenv("SDSC_LOCK_DIR");
  // The library reads it with every lock, from the readers' threads: it is
  // set once, as the first channel is created, before any such thread runs,
  // and left alone afterwards.
  if ((current == nullptr || path != current) && ::setenv("SDSC_LOCK_DIR", path.c_str(), 1) != 0) {
    *why = Failure(path, "cannot be given to the library: ") + std::strerror(errno);
    return false;
  }
  return true;
}

}  // namespace sdsc::pcsc
