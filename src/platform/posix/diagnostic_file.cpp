#include "platform/diagnostic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace sdsc::platform {

bool ReadEnvironmentVariable(const char* name, std::string* value) {
  // A set-user-ID or set-group-ID program's environment is its caller's, who
  // must not name the files it writes: there the variable counts as unset.
  const char* text = ::secure_getenv(name);
  if (text == nullptr) return false;
  value->assign(text);
  return true;
}

uint64_t WallClockMicros() {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  return uint64_t(now.tv_sec) * 1000000u + uint64_t(now.tv_nsec) / 1000u;
}

bool AppendToPrivateFile(const char* path, const char* bytes, size_t count, size_t* written) {
  *written = 0;
  // What stands at the path, not what a link there leads to: only a regular
  // file is opened at all, so that no FIFO, device or directory is reached.
  struct stat before;
  const bool existed = ::lstat(path, &before) == 0;
  if (existed && !S_ISREG(before.st_mode)) return false;
  if (!existed && errno != ENOENT) return false;
  constexpr int kFlags = O_WRONLY | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK;
  int fd;
  do {
    // A missing file is made here and now, or not at all: one that appears
    // meanwhile is someone else's doing, and is looked at next time.
    fd = existed ? ::open(path, kFlags) : ::open(path, kFlags | O_CREAT | O_EXCL, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  // The file opened is the one looked at, this user's, closed to others and
  // not a second name of a file elsewhere.
  struct stat opened;
  const bool usable = ::fstat(fd, &opened) == 0 && S_ISREG(opened.st_mode) && opened.st_uid == ::geteuid() &&
                      (opened.st_mode & 077) == 0 && opened.st_nlink == 1 &&
                      (!existed || (opened.st_dev == before.st_dev && opened.st_ino == before.st_ino));
  if (!usable) {
    ::close(fd);
    return false;
  }
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // would block (EAGAIN), full, failed: the rest is dropped
    bytes += n;
    count -= size_t(n);
    *written += size_t(n);
  }
  ::close(fd);
  return true;
}

}  // namespace sdsc::platform
