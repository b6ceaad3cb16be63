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
// deadlines measured with poll on a non-blocking descriptor, on the coarse
// monotonic clock (platform/posix/serial_port.cpp's CoarseClock). A tty whose
// other side went away (POLLHUP, end of file) answers
// ERROR_DEVICE_NOT_CONNECTED at once instead of waiting out the time-out.
#include "platform/serial_port.h"

#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "core/device_name.h"

namespace sdsc::platform {

namespace {

// The monotonic clock as the kernel keeps it at each tick
// (CLOCK_MONOTONIC_COARSE): read from the vDSO's page whatever the machine's
// clock source is, where CLOCK_MONOTONIC (steady_clock) is a system call
// and a read of the clock device wherever the vDSO cannot read that device
// (the HPET or the ACPI timer of a virtual machine): some twelve reads an
// APDU would otherwise cost as many system calls as the exchange itself.
// It lags the precise clock by up to one tick, which Deadline::After adds,
// so that no time-out ends early; one may end a tick or two late.
struct CoarseClock {
  using duration = std::chrono::nanoseconds;
  using rep = duration::rep;
  using period = duration::period;
  using time_point = std::chrono::time_point<CoarseClock>;
  static constexpr bool is_steady = true;

  static time_point now() {
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return time_point(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec));
  }
  // The clock's step: one tick of the kernel's.
  static duration Resolution() {
    timespec ts{};
    if (::clock_getres(CLOCK_MONOTONIC_COARSE, &ts) != 0) return std::chrono::milliseconds(10);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  }
};

}  // namespace

struct SerialPort {
  int fd = -1;
  // A fresh port has no time-outs: reads wait until all bytes came.
  SerialTimeouts timeouts{};
  // The end of the last write's total time, after which what it left
  // queued is stale, and whether that write ran into it.
  bool writeLimited = false;
  bool writeTimedOut = false;
  CoarseClock::time_point writeDeadline{};
  // What the last read saw of the input queue as it ended: Empty when it
  // took every byte there was (or waited in vain), so that the discard
  // after it needs no look of its own.
  enum class InputLeft { Unknown, Empty } inputAfterRead = InputLeft::Unknown;
};

static_assert(sizeof(termios) <= sizeof(SerialLineSettings::storage));
static_assert(alignof(termios) <= alignof(SerialLineSettings));

namespace {

constexpr char kDefaultPortDirectory[] = "/dev/sdsc";
constexpr uint32_t kNoLimit = 0xFFFFFFFFu;
// Room for bytes beyond a read's count, taken by the same call: fewer than
// this many there mean that the read emptied the queue.
constexpr size_t kBeyondRead = 64;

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

using Clock = CoarseClock;

// A point in time at most `ms` milliseconds ahead, or none.
struct Deadline {
  bool limited = false;
  Clock::time_point at{};

  static Deadline After(uint64_t ms) {
    Deadline deadline;
    deadline.limited = true;
    // Beyond some 35 years is as good as no limit, and cannot overflow.
    constexpr uint64_t kLongest = uint64_t(1) << 40;
    deadline.at = Clock::now() + Clock::Resolution() + std::chrono::milliseconds(ms < kLongest ? ms : kLongest);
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

// Bytes of an earlier write that are still queued after that write's total
// time are discarded before anything else is sent, as Windows discards them
// when the write ends: a phone that starts reading late gets the new request
// alone. Costs a look at the clock; the flush runs only once that time has
// passed (a pty shows no output queue: its bytes wait in the other side's
// input, which the flush empties as well).
void DiscardStaleOutput(SerialPort* port) {
  if (!port->writeLimited || Clock::now() < port->writeDeadline) return;
  port->writeLimited = false;
  ::tcflush(port->fd, TCOFLUSH);
}

// A tty's close waits up to its port's closing wait (30 s for cdc_acm and
// the USB serial drivers) for output to leave, and a driver without a flush
// of its transfers in flight (cdc_acm) keeps them through tcflush: a phone
// whose agent is not running takes none, so each close of its port would
// wait the whole time, holding whatever its caller holds. The wait is
// lifted for the port (it lasts until the device goes); only a privileged
// process may change it (root, pcscd), anyone else leaves it as it is.
void LiftClosingWait(int fd) {
  serial_struct serial{};
  if (::ioctl(fd, TIOCGSERIAL, &serial) != 0 || serial.closing_wait == ASYNC_CLOSING_WAIT_NONE) return;
  serial.closing_wait = ASYNC_CLOSING_WAIT_NONE;
  ::ioctl(fd, TIOCSSERIAL, &serial);
}

// The port's entry in the port directory: 0, or the code OpenSerialPort
// answers. Only a character device is opened at all: opening anything else
// could block (a FIFO) or mean something else entirely.
uint32_t PortEntryPath(const char* portName, char (&path)[PATH_MAX]) {
  const int number = PortNumberOf(portName);
  if (number == 0) return SDSC_WIN_ERROR_FILE_NOT_FOUND;
  const char* directory = std::getenv("SDSC_PORT_DIR");
  if (directory == nullptr || directory[0] == '\0') directory = kDefaultPortDirectory;
  const int length = std::snprintf(path, sizeof path, "%s/COM%d", directory, number);
  if (length < 0 || size_t(length) >= sizeof path) return 206;  // ERROR_FILENAME_EXCED_RANGE
  struct stat status;
  if (::stat(path, &status) != 0) return WindowsCodeOf(errno);
  if (!S_ISCHR(status.st_mode)) return WindowsCodeOf(ENOTTY);
  return 0;
}

}  // namespace

bool SerialPortMayExist(const char* portName) {
  char path[PATH_MAX];
  return portName != nullptr && PortEntryPath(portName, path) == 0;
}

uint32_t OpenSerialPort(const char* portName, SerialPort** port) {
  if (portName == nullptr || port == nullptr) return SDSC_WIN_ERROR_INVALID_PARAMETER;
  char path[PATH_MAX];
  const uint32_t found = PortEntryPath(portName, path);
  if (found != 0) return found;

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
  LiftClosingWait(fd);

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

  DiscardStaleOutput(port);
  port->inputAfterRead = SerialPort::InputLeft::Unknown;
  port->writeLimited = deadline.limited;
  port->writeTimedOut = false;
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
    if (ready == 0) {  // the total write time ran out
      port->writeTimedOut = true;
      break;
    }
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

  port->inputAfterRead = SerialPort::InputLeft::Unknown;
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
    if (ready == 0) {  // a time limit ran out, on an empty queue: not an error
      port->inputAfterRead = SerialPort::InputLeft::Empty;
      break;
    }
    // What arrived beyond the count goes to `beyond` in the same call, and
    // is dropped as the discard after a read would drop it; less than
    // `beyond` holds means the queue is empty now.
    uint8_t beyond[kBeyondRead];
    iovec parts[2] = {{area + received, count - received}, {beyond, sizeof beyond}};
    const ssize_t n = ::readv(port->fd, parts, 2);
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
    if (size_t(n) >= count - received) {
      if (size_t(n) - (count - received) < sizeof beyond) port->inputAfterRead = SerialPort::InputLeft::Empty;
      received = count;
      break;
    }
    received += uint32_t(n);
    if (intervalLimited) interval = Deadline::After(t.readIntervalTimeout);
  }
  *countRead = received;
  return 0;
}

void PurgeSerialPortAfterWrite(SerialPort* port) {
  if (port == nullptr || !port->writeTimedOut) return;
  // The total write time ran out with bytes still queued: they are
  // discarded, as PURGE_TXCLEAR does. Bytes the write handed over in time
  // are left to leave at the line's pace: the answer cannot come before
  // them, and the read that waits for it waits for them too. Those still
  // queued when the write's time has passed are discarded before the next
  // write (DiscardStaleOutput) and at close.
  port->writeTimedOut = false;
  ::tcflush(port->fd, TCOFLUSH);
}

void DiscardSerialInputAfterRead(SerialPort* port) {
  if (port == nullptr) return;
  const bool empty = port->inputAfterRead == SerialPort::InputLeft::Empty;
  port->inputAfterRead = SerialPort::InputLeft::Unknown;
  if (!empty) DiscardSerialInput(port);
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
  // What the other side has not taken is discarded first: a tty's close
  // waits for its output to leave (cdc_acm and the USB serial drivers up to
  // 30 s), and a phone whose agent is not running takes nothing.
  ::tcflush(port->fd, TCOFLUSH);
  ::close(port->fd);  // releases the flock
  delete port;
}

}  // namespace sdsc::platform
