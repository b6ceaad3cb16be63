// COM ports on POSIX: the port COMn is the entry "COMn" of the directory
// named by SDSC_PORT_DIR (default /dev/sdsc), normally a symlink to the
// phone's tty or to a pty. Only names COM1 to COM255 are mapped, so nothing
// outside that directory is reached, and only character devices that are
// ttys are kept open.
//
// Exclusive use: a non-blocking exclusive flock on the opened tty (which
// holds for root as well), so that another handle of this or another
// process answers ERROR_ACCESS_DENIED as on Windows. The flock ends with
// its holder, however that ends. TIOCEXCL is not used: a pty keeps it after
// its holder dies, and then refuses every later open by an ordinary user
// until root clears it; an open that gets the flock clears a TIOCEXCL left
// behind by another program.
//
// Time-outs follow the COMMTIMEOUTS meaning (platform/serial_port.h) as
// deadlines measured with poll on a non-blocking descriptor. A tty whose
// other side went away (POLLHUP, end of file) answers
// ERROR_DEVICE_NOT_CONNECTED at once instead of waiting out the time-out.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/device_name.h"

namespace sdsc::platform {

struct SerialPort {
  int fd = -1;
  // A fresh port has no time-outs: reads wait until all bytes came.
  SerialTimeouts timeouts{};
  // The end of the last write's total time, for the drain after it.
  bool writeLimited = false;
  std::chrono::steady_clock::time_point writeDeadline{};
};

static_assert(sizeof(termios) <= sizeof(SerialLineSettings::storage));
static_assert(alignof(termios) <= alignof(SerialLineSettings));

namespace {

constexpr char kDefaultPortDirectory[] = "/dev/sdsc";
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;

// errno of a failed call -> the Windows error code the port layer answers.
struct ErrnoMapping {
  int error;
  uint32_t code;
};
constexpr ErrnoMapping kErrnoToWindows[] = {
    {ENOENT, SDSC_WIN_ERROR_FILE_NOT_FOUND},      // no such entry, or a dangling link
    {ENXIO, SDSC_WIN_ERROR_FILE_NOT_FOUND},       // the device behind the entry is gone
    {ENODEV, SDSC_WIN_ERROR_FILE_NOT_FOUND},      // likewise
    {ENOTDIR, 3},                                 // ERROR_PATH_NOT_FOUND: the port directory is not one
    {EACCES, SDSC_WIN_ERROR_ACCESS_DENIED},       // no permission
    {EPERM, SDSC_WIN_ERROR_ACCESS_DENIED},        // likewise
    {EBUSY, SDSC_WIN_ERROR_ACCESS_DENIED},        // the tty is held with TIOCEXCL
    {EWOULDBLOCK, SDSC_WIN_ERROR_ACCESS_DENIED},  // only from flock: another handle holds the port
                                                  // (transfers wait with poll, never see it)
    {ENOTTY, SDSC_WIN_ERROR_INVALID_FUNCTION},    // not a tty: no serial calls on it
    {EINVAL, SDSC_WIN_ERROR_INVALID_PARAMETER},
    {EIO, SDSC_WIN_ERROR_IO_DEVICE},
    {ENOMEM, SDSC_WIN_ERROR_NOT_ENOUGH_MEMORY},
    {EMFILE, 4},          // ERROR_TOO_MANY_OPEN_FILES
    {ENFILE, 4},          // likewise
    {ENAMETOOLONG, 206},  // ERROR_FILENAME_EXCED_RANGE
    {ELOOP, 1921},        // ERROR_CANT_RESOLVE_FILENAME
};

uint32_t WindowsCodeOf(int error) {
  for (const ErrnoMapping& mapping : kErrnoToWindows) {
    if (mapping.error == error) return mapping.code;
  }
  return SDSC_WIN_ERROR_GEN_FAILURE;
}

termios* AsTermios(SerialLineSettings* settings) { return reinterpret_cast<termios*>(settings->storage); }
const termios* AsTermios(const SerialLineSettings* settings) {
  return reinterpret_cast<const termios*>(settings->storage);
}

using Clock = std::chrono::steady_clock;

// A point in time at most `ms` milliseconds ahead, or none.
struct Deadline {
  bool limited = false;
  Clock::time_point at{};

  static Deadline After(uint64_t ms) {
    Deadline deadline;
    deadline.limited = true;
    // Beyond some 35 years is as good as no limit, and cannot overflow.
    constexpr uint64_t kLongest = uint64_t(1) << 40;
    deadline.at = Clock::now() + std::chrono::milliseconds(ms < kLongest ? ms : kLongest);
    return deadline;
  }
  // Milliseconds left for poll, rounded up: -1 without a limit, 0 when passed.
  int PollTimeout() const {
    if (!limited) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : int(left);
  }
  bool Passed() const { return limited && Clock::now() >= at; }
};

int EarlierTimeout(int a, int b) {
  if (a < 0) return b;
  if (b < 0) return a;
  return a < b ? a : b;
}

// Waits for `events` on fd until the deadline: 1 ready, 0 timed out, or a
// Windows error code in *code (hang-up, error) with -1.
int WaitFor(int fd, short events, int timeoutMs, uint32_t* code) {
  for (;;) {
    pollfd entry{fd, events, 0};
    int ready = ::poll(&entry, 1, timeoutMs);
    if (ready < 0) {
      if (errno == EINTR) continue;
      *code = WindowsCodeOf(errno);
      return -1;
    }
    if (ready == 0) return 0;
    if (entry.revents & events) return 1;
    // POLLHUP, POLLERR or POLLNVAL without the wanted event: the other side
    // of the line is gone.
    *code = SDSC_WIN_ERROR_DEVICE_NOT_CONNECTED;
    return -1;
  }
}

}  // namespace

uint32_t OpenSerialPort(const char* portName, SerialPort** port) {
  if (portName == nullptr || port == nullptr) return SDSC_WIN_ERROR_INVALID_PARAMETER;
  int number = PortNumberOf(portName);
  if (number == 0) return SDSC_WIN_ERROR_FILE_NOT_FOUND;

  const char* directory = std::getenv("SDSC_PORT_DIR");
  if (directory == nullptr || directory[0] == '\0') directory = kDefaultPortDirectory;
  char path[PATH_MAX];
  int length = std::snprintf(path, sizeof path, "%s/COM%d", directory, number);
  if (length < 0 || size_t(length) >= sizeof path) return 206;  // ERROR_FILENAME_EXCED_RANGE

  // Only a character device is opened at all: opening anything else could
  // block (a FIFO) or mean something else entirely.
  struct stat status;
  if (::stat(path, &status) != 0) return WindowsCodeOf(errno);
  if (!S_ISCHR(status.st_mode)) return WindowsCodeOf(ENOTTY);

  int fd = ::open(path, O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return WindowsCodeOf(errno);
  auto fail = [fd](int error) {
    ::close(fd);
    return WindowsCodeOf(error);
  };
  if (!::isatty(fd)) return fail(ENOTTY);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(errno);
  // This open holds the port now; exclusivity that a dead holder set on
  // the tty would only keep other users out after this one.
  ::ioctl(fd, TIOCNXCL);

  SerialPort* opened = new (std::nothrow) SerialPort;
  if (opened == nullptr) return fail(ENOMEM);
  opened->fd = fd;
  *port = opened;
  return 0;
}

uint32_t GetSerialLineSettings(SerialPort* port, SerialLineSettings* settings) {
  if (port == nullptr) return SDSC_WIN_ERROR_INVALID_HANDLE;
  std::memset(settings, 0, sizeof *settings);
  if (::tcgetattr(port->fd, AsTermios(settings)) != 0) return WindowsCodeOf(errno);
  return 0;
}

uint32_t SetSerialLineSettings(SerialPort* port, const SerialLineSettings* settings) {
  if (port == nullptr) return SDSC_WIN_ERROR_INVALID_HANDLE;
  if (::tcsetattr(port->fd, TCSANOW, AsTermios(settings)) != 0) return WindowsCodeOf(errno);
  return 0;
}

void SetLine115200_8N1(SerialLineSettings* settings) {
  termios* line = AsTermios(settings);
  ::cfmakeraw(line);
  ::cfsetispeed(line, B115200);
  ::cfsetospeed(line, B115200);
  line->c_cflag &= ~tcflag_t(CSIZE | PARENB | CSTOPB);
  // 8 data bits; the receiver on; modem lines do not gate the line.
  line->c_cflag |= CS8 | CREAD | CLOCAL;
  line->c_cc[VMIN] = 1;
  line->c_cc[VTIME] = 0;
}

uint32_t SetupSerialQueues(SerialPort* port, uint32_t, uint32_t) {
  // A tty's buffers have a fixed size; there is nothing to ask for.
  return port == nullptr ? SDSC_WIN_ERROR_INVALID_HANDLE : 0;
}

uint32_t GetSerialTimeouts(SerialPort* port, SerialTimeouts* timeouts) {
  if (port == nullptr) return SDSC_WIN_ERROR_INVALID_HANDLE;
  *timeouts = port->timeouts;
  return 0;
}

uint32_t SetSerialTimeouts(SerialPort* port, const SerialTimeouts* timeouts) {
  if (port == nullptr) return SDSC_WIN_ERROR_INVALID_HANDLE;
  port->timeouts = *timeouts;
  return 0;
}

uint32_t WriteSerialPort(SerialPort* port, const uint8_t* bytes, uint32_t count, uint32_t* countWritten) {
  *countWritten = 0;
  if (port == nullptr) return SDSC_WIN_ERROR_INVALID_HANDLE;
  const SerialTimeouts& t = port->timeouts;
  Deadline deadline;
  if (t.writeTotalTimeoutMultiplier != 0 || t.writeTotalTimeoutConstant != 0)
    deadline = Deadline::After(uint64_t(t.writeTotalTimeoutMultiplier) * count + t.writeTotalTimeoutConstant);

  port->writeLimited = deadline.limited;
  port->writeDeadline = deadline.at;
  uint32_t written = 0;
  while (written < count) {
    // The bytes go straight to the tty; only a full output queue is waited
    // for (poll), so a frame costs one system call.
    ssize_t n = ::write(port->fd, bytes + written, count - written);
    if (n > 0) {
      written += uint32_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      *countWritten = written;
      // A tty whose other side closed answers EIO.
      return errno == EIO ? SDSC_WIN_ERROR_DEVICE_NOT_CONNECTED : WindowsCodeOf(errno);
    }
    uint32_t code = 0;
    int ready = WaitFor(port->fd, POLLOUT, deadline.PollTimeout(), &code);
    if (ready < 0) {
      *countWritten = written;
      return code;
    }
    if (ready == 0) break;  // the total write time ran out
  }
  *countWritten = written;
  return 0;
}

uint32_t ReadSerialPort(SerialPort* port, uint8_t* area, uint32_t count, uint32_t* countRead) {
  *countRead = 0;
  if (port == nullptr) return SDSC_WIN_ERROR_INVALID_HANDLE;
  if (count == 0) return 0;
  const SerialTimeouts& t = port->timeouts;
  bool totalLimited = t.readTotalTimeoutMultiplier != 0 || t.readTotalTimeoutConstant != 0;
  // ReadIntervalTimeout MAXDWORD without total limits: whatever is there now.
  bool returnAtOnce = t.readIntervalTimeout == kNoLimit && !totalLimited;
  // MAXDWORD interval and multiplier with a constant: wait for the first
  // byte up to the constant, then take what is there.
  bool returnAfterFirst = t.readIntervalTimeout == kNoLimit && t.readTotalTimeoutMultiplier == kNoLimit &&
                          t.readTotalTimeoutConstant != 0 && t.readTotalTimeoutConstant != kNoLimit;
  Deadline total;
  if (returnAfterFirst) {
    total = Deadline::After(t.readTotalTimeoutConstant);
  } else if (totalLimited) {
    total = Deadline::After(uint64_t(t.readTotalTimeoutMultiplier) * count + t.readTotalTimeoutConstant);
  }
  bool intervalLimited = t.readIntervalTimeout != 0 && t.readIntervalTimeout != kNoLimit;

  uint32_t received = 0;
  Deadline interval;
  while (received < count) {
    int timeoutMs = total.PollTimeout();
    if (returnAtOnce || (returnAfterFirst && received > 0)) timeoutMs = 0;
    if (intervalLimited && received > 0) timeoutMs = EarlierTimeout(timeoutMs, interval.PollTimeout());
    uint32_t code = 0;
    int ready = WaitFor(port->fd, POLLIN, timeoutMs, &code);
    if (ready < 0) {
      *countRead = received;
      return code;
    }
    if (ready == 0) break;  // a time limit ran out: not an error
    ssize_t n = ::read(port->fd, area + received, count - received);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      *countRead = received;
      // A tty whose other side closed answers EIO.
      return errno == EIO ? SDSC_WIN_ERROR_DEVICE_NOT_CONNECTED : WindowsCodeOf(errno);
    }
    if (n == 0) {  // end of file: the line hung up
      *countRead = received;
      return SDSC_WIN_ERROR_DEVICE_NOT_CONNECTED;
    }
    received += uint32_t(n);
    if (intervalLimited) interval = Deadline::After(t.readIntervalTimeout);
  }
  *countRead = received;
  return 0;
}

void PurgeSerialPortAfterWrite(SerialPort* port) {
  if (port == nullptr) return;
  if (!port->writeLimited) {
    while (::tcdrain(port->fd) != 0 && errno == EINTR) {
    }
    return;
  }
  // Wait for the bytes to leave, but no longer than the write's total time
  // (a line held up by flow control would hold tcdrain forever); what has
  // not left by then is discarded, as PURGE_TXCLEAR does.
  //
  // A USB serial driver counts the bytes of its transfers in flight, which
  // leave at the adapter's pace: a phone's own USB port (CDC-ACM) or an
  // emulated adapter carries them far faster than 115200 baud. The first
  // looks come soon and the later ones further apart, up to what the bytes
  // left would take at 115200 baud, so that neither kind of port is waited
  // for much longer than its bytes take.
  auto step = std::chrono::microseconds(250);
  for (;;) {
    int pending = 0;
    if (::ioctl(port->fd, TIOCOUTQ, &pending) != 0 || pending <= 0) return;
    if (Clock::now() >= port->writeDeadline) break;
    // About 87 us per byte at 115200 baud; look again after at most 10 ms.
    auto lineTime = std::chrono::microseconds(pending > 115 ? 10000 : 87 * pending);
    auto wait = std::min(step, lineTime);
    step = std::min(step * 2, std::chrono::microseconds(10000));
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(port->writeDeadline - Clock::now());
    ::usleep(useconds_t(std::max<int64_t>(1, std::min(wait, left).count())));
  }
  ::tcflush(port->fd, TCOFLUSH);
}

void DiscardSerialInput(SerialPort* port) {
  if (port == nullptr) return;
  // tcflush takes the tty's buffers apart (some microseconds, three times an
  // APDU); almost always the read took every byte there was, so it runs
  // only when bytes are left.
  int left = 0;
  if (::ioctl(port->fd, FIONREAD, &left) == 0 && left == 0) return;
  ::tcflush(port->fd, TCIFLUSH);
}

void CloseSerialPort(SerialPort* port) {
  if (port == nullptr) return;
  ::close(port->fd);  // releases the flock
  delete port;
}

}  // namespace sdsc::platform
