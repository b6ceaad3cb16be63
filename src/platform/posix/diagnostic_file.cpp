#include "platform/diagnostic_file.h"

#include <fcntl.h>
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

bool AppendToFile(const char* path, const char* bytes, size_t count) {
  int fd;
  do {
    fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return false;
  bool written = true;
  while (count > 0) {
    const ssize_t n = ::write(fd, bytes, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    bytes += n;
    count -= size_t(n);
  }
  ::close(fd);
  return written;
}

}  // namespace sdsc::platform
