/*
 * Makes serial ports under Wine behave as on Windows. Preloaded into the
 * wineserver (which opens devices for CreateFile) and into every Wine
 * process (whose ntdll runs PurgeComm).
 *
 * - A serial port is opened exclusively: every tty device that is opened
 *   takes an exclusive, non-blocking flock, and an open that cannot get it
 *   fails with EACCES, which Wine reports as ERROR_ACCESS_DENIED. Wine itself
 *   lets a second CreateFile with share mode 0 succeed.
 * - PurgeComm(PURGE_TXCLEAR) after a synchronous WriteFile loses nothing: on
 *   Windows the write has completed by then, while Wine's tcflush(TCOFLUSH)
 *   throws away what the peer has not read yet (on a pty it empties the
 *   peer's input). Output flushes wait for the output to drain instead,
 *   whether they come through tcflush (older Wine) or through
 *   ioctl(TCFLSH) (Wine 10's ntdll calls ioctl directly; on i386 a program
 *   built with 64-bit time calls it as __ioctl_time64).
 *
 * Built as a shared object of the word size of the Wine it serves (Debian's
 * wine32 and its wineserver are i386 programs, wine64's x86-64); plain C so
 * that it needs no cross compiler.
 */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

/* The terminal devices that stand for serial ports: not the controlling
 * terminal, the console or the pty multiplexer (major 5), nor the virtual
 * consoles (major 4, minors below 64). */
static int IsSerialTty(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return 0;
  unsigned int major = major(st.st_rdev);
  unsigned int minor = minor(st.st_rdev);
  if (major == 5) return 0;
  if (major == 4 && minor < 64) return 0;
  return isatty(fd);
}

/* fd, now held exclusively; or -1 with errno EACCES when another open file
 * holds the device. */
static int TakeExclusive(int fd) {
  if (fd < 0) return fd;
  int savedErrno = errno;
  if (!IsSerialTty(fd)) {
    errno = savedErrno;
    return fd;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    errno = EACCES;
    return -1;
  }
  errno = savedErrno;
  return fd;
}

static int HasMode(int flags) {
#ifdef O_TMPFILE
  if ((flags & O_TMPFILE) == O_TMPFILE) return 1;
#endif
  return (flags & O_CREAT) != 0;
}

#define NEXT(name, type) ((type)dlsym(RTLD_NEXT, name))

typedef int (*OpenFn)(const char*, int, ...);
typedef int (*OpenAtFn)(int, const char*, int, ...);
typedef int (*Open2Fn)(const char*, int);
typedef int (*OpenAt2Fn)(int, const char*, int);

#define DEFINE_OPEN(name)                          \
  int name(const char* path, int flags, ...) {     \
    static OpenFn next;                            \
    if (!next) next = NEXT(#name, OpenFn);         \
    mode_t mode = 0;                               \
    if (HasMode(flags)) {                          \
      va_list args;                                \
      va_start(args, flags);                       \
      mode = va_arg(args, mode_t);                 \
      va_end(args);                                \
    }                                              \
    return TakeExclusive(next(path, flags, mode)); \
  }

#define DEFINE_OPENAT(name)                               \
  int name(int dirfd, const char* path, int flags, ...) { \
    static OpenAtFn next;                                 \
    if (!next) next = NEXT(#name, OpenAtFn);              \
    mode_t mode = 0;                                      \
    if (HasMode(flags)) {                                 \
      va_list args;                                       \
      va_start(args, flags);                              \
      mode = va_arg(args, mode_t);                        \
      va_end(args);                                       \
    }                                                     \
    return TakeExclusive(next(dirfd, path, flags, mode)); \
  }

DEFINE_OPEN(open)
DEFINE_OPEN(open64)
DEFINE_OPENAT(openat)
DEFINE_OPENAT(openat64)

/* The fortified forms that _FORTIFY_SOURCE builds call. */
int __open_2(const char* path, int flags) {
  static Open2Fn next;
  if (!next) next = NEXT("__open_2", Open2Fn);
  return TakeExclusive(next(path, flags));
}
int __open64_2(const char* path, int flags) {
  static Open2Fn next;
  if (!next) next = NEXT("__open64_2", Open2Fn);
  return TakeExclusive(next(path, flags));
}
int __openat_2(int dirfd, const char* path, int flags) {
  static OpenAt2Fn next;
  if (!next) next = NEXT("__openat_2", OpenAt2Fn);
  return TakeExclusive(next(dirfd, path, flags));
}
int __openat64_2(int dirfd, const char* path, int flags) {
  static OpenAt2Fn next;
  if (!next) next = NEXT("__openat64_2", OpenAt2Fn);
  return TakeExclusive(next(dirfd, path, flags));
}

int tcflush(int fd, int queue) {
  static int (*next)(int, int);
  if (!next) next = NEXT("tcflush", int (*)(int, int));
  switch (queue) {
    case TCOFLUSH:
      return tcdrain(fd);
    case TCIOFLUSH:
      if (tcdrain(fd) != 0) return -1;
      return next(fd, TCIFLUSH);
    default:
      return next(fd, queue);
  }
}

/* TCFLSH through ioctl: the same rule as tcflush. next is the ioctl the
 * shim stands in front of. */
typedef int (*IoctlFn)(int, unsigned long, ...);
static int FlushThroughIoctl(IoctlFn next, int fd, unsigned long request, void* arg) {
  if (request == TCFLSH) {
    switch ((int)(long)arg) {
      case TCOFLUSH:
        return tcdrain(fd);
      case TCIOFLUSH:
        if (tcdrain(fd) != 0) return -1;
        return next(fd, TCFLSH, (long)TCIFLUSH);
      default:
        break;
    }
  }
  return next(fd, request, arg);
}

int ioctl(int fd, unsigned long request, ...) {
  static IoctlFn next;
  if (!next) next = NEXT("ioctl", IoctlFn);
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  return FlushThroughIoctl(next, fd, request, arg);
}

#if defined(__i386__)
int __ioctl_time64(int fd, unsigned long request, ...);
int __ioctl_time64(int fd, unsigned long request, ...) {
  static IoctlFn next;
  if (!next) next = NEXT("__ioctl_time64", IoctlFn);
  if (!next) next = NEXT("ioctl", IoctlFn);
  va_list args;
  va_start(args, request);
  void* arg = va_arg(args, void*);
  va_end(args);
  return FlushThroughIoctl(next, fd, request, arg);
}
#endif
