#include "port_watch.h"

#include <limits.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace sdsc::pcsc {
namespace {

// What makes an entry come or go in a directory (udev renames a link into
// place; the simulator and hand-made links unlink and create; a tty's node
// is made and removed), and the directory's own end.
constexpr uint32_t kWatchEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

bool IsPortNumber(const std::string& digits) {
  if (digits.empty() || digits.size() > 3 || digits[0] < '1' || digits[0] > '9') return false;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
  }
  return std::atoi(digits.c_str()) <= 255;
}

std::string WithoutTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// The directory and the last name of a path ("/" for "/x", "." for "x").
PortEntry Split(const std::string& path) {
  const std::string clean = WithoutTrailingSlashes(path);
  const size_t slash = clean.rfind('/');
  if (slash == std::string::npos) return {".", clean};
  return {slash == 0 ? "/" : clean.substr(0, slash), clean.substr(slash + 1)};
}

std::string ErrorText(int error) { return std::strerror(error); }

}  // namespace

std::optional<PortEntry> PortEntryOf(const std::string& deviceName, const char* environmentPortDirectory) {
  const size_t dash = deviceName.find('-');
  if (dash == std::string::npos) return std::nullopt;
  const std::string port = deviceName.substr(dash + 1);
  if (port.size() < 4 || (port[0] != 'C' && port[0] != 'c') || (port[1] != 'O' && port[1] != 'o') ||
      (port[2] != 'M' && port[2] != 'm') || !IsPortNumber(port.substr(3))) {
    return std::nullopt;
  }
  const bool given = environmentPortDirectory != nullptr && environmentPortDirectory[0] != '\0';
  return PortEntry{WithoutTrailingSlashes(given ? environmentPortDirectory : kDefaultPortDirectory),
                   "COM" + port.substr(3)};
}

bool PortEntryPresent(const PortEntry& entry) {
  struct stat status;
  return ::stat(entry.path().c_str(), &status) == 0 && S_ISCHR(status.st_mode);
}

dev_t PortEntryDevice(const PortEntry& entry) {
  struct stat status;
  return ::stat(entry.path().c_str(), &status) == 0 && S_ISCHR(status.st_mode) ? status.st_rdev : 0;
}

PortWatch::PortWatch(PortEntry entry, InotifyInit init)
    : entry_(std::move(entry)), init_(init != nullptr ? init : &::inotify_init1) {}

PortWatch::Identity PortWatch::IdentityOf(const std::string& path) {
  struct stat status;
  if (::stat(path.c_str(), &status) != 0) return {};
  return {true, status.st_dev, status.st_ino, S_ISCHR(status.st_mode) ? status.st_rdev : 0};
}

// Whether the port directory or the entry lead elsewhere than when the
// watches were set up (a link pointed elsewhere, a mount over them).
bool PortWatch::PathMovedElsewhere() const {
  return IdentityOf(entry_.directory) != directoryIdentity_ || IdentityOf(entry_.path()) != entryIdentity_;
}

PortWatch::~PortWatch() {
  CloseAll();
  const int wake = wakeFd_.exchange(-1);
  if (wake >= 0) ::close(wake);
}

void PortWatch::CloseAll() {
  if (inotify_ >= 0) ::close(inotify_);
  inotify_ = -1;
  directoryWatch_ = parentWatch_ = targetWatch_ = -1;
  targetName_.clear();
}

void PortWatch::Wake() {
  wakePending_.store(true);
  const int wake = wakeFd_.load();
  if (wake >= 0) {
    const uint64_t one = 1;
    // A full counter already wakes the waiter.
    (void)!::write(wake, &one, sizeof one);
  }
}

bool PortWatch::Start() {
  if (inotify_ >= 0) return true;
  failure_.clear();
  if (wakeFd_.load() < 0) {
    const int wake = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (wake < 0) {
      failure_ = "no event descriptor for the wake-up: " + ErrorText(errno);
      return false;
    }
    wakeFd_.store(wake);
    if (wakePending_.load()) Wake();
  }
  return Arm();
}

// A fresh inotify instance with the watches the entry needs now. Events
// between the old instance and the new one are not lost to the caller: it
// looks at the entry after every Changed, and that look comes after this.
bool PortWatch::Arm() {
  CloseAll();
  // Taken first: a change from here on shows in the watches or in a later
  // look at the path.
  directoryIdentity_ = IdentityOf(entry_.directory);
  entryIdentity_ = IdentityOf(entry_.path());
  inotify_ = init_(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_ < 0) {
    failure_ = "inotify is not available: " + ErrorText(errno);
    return false;
  }
  directoryWatch_ = ::inotify_add_watch(inotify_, entry_.directory.c_str(), kWatchEvents);
  if (directoryWatch_ < 0) {
    const int directoryError = errno;
    if (directoryError != ENOENT) {
      failure_ = "cannot watch the port directory " + entry_.directory + ": " + ErrorText(directoryError);
      CloseAll();
      return false;
    }
    // udev makes the directory again with its first link.
    const std::string parent = Split(entry_.directory).directory;
    parentWatch_ = ::inotify_add_watch(inotify_, parent.c_str(), kWatchEvents);
    if (parentWatch_ < 0) {
      failure_ = "cannot watch the port directory " + entry_.directory + " (" + ErrorText(directoryError) +
                 ") nor its parent " + parent + ": " + ErrorText(errno);
      CloseAll();
      return false;
    }
    // The directory may have come between the two calls.
    directoryWatch_ = ::inotify_add_watch(inotify_, entry_.directory.c_str(), kWatchEvents);
    if (directoryWatch_ < 0) return true;
  }
  ArmTarget();
  return true;
}

// The watch on the directory of the tty the entry leads to: the link's
// target, followed to the tty's own name when it exists (a link whose tty is
// gone still names it, so that its return shows too). Watches of one
// directory share one descriptor; events are told apart by their names.
void PortWatch::ArmTarget() {
  char buffer[PATH_MAX];
  const ssize_t length = ::readlink(entry_.path().c_str(), buffer, sizeof buffer - 1);
  if (length <= 0) return;
  std::string target(buffer, size_t(length));
  if (target[0] != '/') target = entry_.directory + "/" + target;
  char resolved[PATH_MAX];
  if (::realpath(entry_.path().c_str(), resolved) != nullptr) target = resolved;
  const PortEntry tty = Split(target);
  targetWatch_ = ::inotify_add_watch(inotify_, tty.directory.c_str(), kWatchEvents);
  if (targetWatch_ >= 0) targetName_ = tty.name;
}

// Reads what inotify has: `changed` when any of it concerns the entry, its
// directory or its tty. False when reading failed; the caller sets the
// watches up afresh after a change.
bool PortWatch::ReadEvents(bool* changed) {
  alignas(inotify_event) char buffer[16 * (sizeof(inotify_event) + NAME_MAX + 1)];
  const std::string directoryName = Split(entry_.directory).name;
  for (;;) {
    const ssize_t length = ::read(inotify_, buffer, sizeof buffer);
    if (length < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      failure_ = "reading the port directory's events: " + ErrorText(errno);
      return false;
    }
    if (length == 0) break;
    for (ssize_t offset = 0; offset + ssize_t(sizeof(inotify_event)) <= length;) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + offset);
      offset += ssize_t(sizeof(inotify_event) + event->len);
      if (offset > length) break;
      const std::string name = event->len > 0 ? std::string(event->name, strnlen(event->name, event->len)) : "";
      const bool self = (event->mask & (IN_DELETE_SELF | IN_MOVE_SELF | IN_IGNORED)) != 0;
      if ((event->mask & IN_Q_OVERFLOW) || (event->wd == directoryWatch_ && (self || name == entry_.name)) ||
          (event->wd == parentWatch_ && name == directoryName) ||
          (event->wd == targetWatch_ && (self || name == targetName_))) {
        *changed = true;
      }
    }
  }
  return true;
}

PortWake PortWatch::Fail(const std::string& what, int error) {
  failure_ = what + ": " + ErrorText(error);
  CloseAll();
  return PortWake::Failed;
}

PortWake PortWatch::Wait(std::chrono::milliseconds timeout) {
  if (inotify_ < 0) {
    if (failure_.empty()) failure_ = "the port directory is not watched";
    return PortWake::Failed;
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    const int pollTime = left.count() <= 0 ? 0 : int(std::min<long long>(left.count(), kPathRecheckInterval.count()));
    pollfd fds[2] = {{inotify_, POLLIN, 0}, {wakeFd_.load(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, pollTime);
    if (ready < 0) {
      if (errno == EINTR) continue;
      return Fail("waiting for the port directory", errno);
    }
    if (fds[1].revents & POLLIN) {
      uint64_t count = 0;
      (void)!::read(fds[1].fd, &count, sizeof count);
      return PortWake::Woken;
    }
    if (fds[0].revents & (POLLERR | POLLNVAL)) return Fail("watching the port directory", EIO);
    if (fds[0].revents & POLLIN) {
      bool changed = false;
      if (!ReadEvents(&changed)) {
        CloseAll();
        return PortWake::Failed;
      }
      if (changed) {
        // The change is told even when the watches cannot be set up again:
        // the watch has then stopped, and the next Wait says so.
        Arm();
        return PortWake::Changed;
      }
    }
    if (ready == 0) {
      if (PathMovedElsewhere()) {
        Arm();
        return PortWake::Changed;
      }
      if (std::chrono::steady_clock::now() >= deadline) return PortWake::TimedOut;
    }
  }
}

}  // namespace sdsc::pcsc
