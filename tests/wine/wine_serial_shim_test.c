/*
 * Tests the serial shim itself (preloaded into this program): exclusive
 * opens of ttys, non-ttys left alone, output flushes that wait instead of
 * discarding, input flushes that still discard, whether they come through
 * tcflush or through ioctl(TCFLSH). Run natively with the
 * shim's word size (i386 or x86-64), the way the wineserver and the Wine
 * processes load the shim.
 */
#define _GNU_SOURCE
#define _LARGEFILE64_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int failures = 0;

#define CHECK(condition)                                                                        \
  do {                                                                                          \
    if (!(condition)) {                                                                         \
      fprintf(stderr, "%s:%d: failed: %s (errno %d)\n", __FILE__, __LINE__, #condition, errno); \
      ++failures;                                                                               \
    }                                                                                           \
  } while (0)

struct Pty {
  int master;
  char slave[128];
};

static int OpenPty(struct Pty* pty) {
  pty->master = posix_openpt(O_RDWR | O_NOCTTY);
  if (pty->master < 0 || grantpt(pty->master) != 0 || unlockpt(pty->master) != 0) return 0;
  if (ptsname_r(pty->master, pty->slave, sizeof pty->slave) != 0) return 0;
  return 1;
}

static int OpenSlave(const struct Pty* pty) { return open(pty->slave, O_RDWR | O_NOCTTY | O_NONBLOCK); }

static void SecondOpenOfATtyIsRefused(void) {
  struct Pty pty;
  CHECK(OpenPty(&pty));
  int first = OpenSlave(&pty);
  CHECK(first >= 0);

  errno = 0;
  CHECK(open(pty.slave, O_RDWR | O_NOCTTY) == -1 && errno == EACCES);
  errno = 0;
  CHECK(open64(pty.slave, O_RDWR | O_NOCTTY) == -1 && errno == EACCES);
  errno = 0;
  CHECK(openat(AT_FDCWD, pty.slave, O_RDWR | O_NOCTTY) == -1 && errno == EACCES);
  errno = 0;
  CHECK(openat64(AT_FDCWD, pty.slave, O_RDWR | O_NOCTTY) == -1 && errno == EACCES);

  /* Once the holder has closed it, the tty opens again. */
  close(first);
  int again = OpenSlave(&pty);
  CHECK(again >= 0);
  close(again);
  close(pty.master);
}

static void ATtyHeldByAnotherProcessIsRefused(void) {
  struct Pty pty;
  CHECK(OpenPty(&pty));
  int ready[2];
  int release[2];
  CHECK(pipe(ready) == 0 && pipe(release) == 0);
  pid_t child = fork();
  if (child == 0) {
    /* Held the way the phone simulator holds a port: its own lock, no shim
     * in the way (the raw system call bypasses the preloaded open). */
    int fd = (int)syscall(SYS_openat, AT_FDCWD, pty.slave, O_RDWR | O_NOCTTY);
    char byte = (fd >= 0 && flock(fd, LOCK_EX | LOCK_NB) == 0) ? 'y' : 'n';
    if (write(ready[1], &byte, 1) != 1) _exit(1);
    if (read(release[0], &byte, 1) < 0) _exit(1);
    _exit(0);
  }
  char byte = 0;
  CHECK(read(ready[0], &byte, 1) == 1 && byte == 'y');
  errno = 0;
  CHECK(OpenSlave(&pty) == -1 && errno == EACCES);
  CHECK(write(release[1], "x", 1) == 1);
  int status = 0;
  waitpid(child, &status, 0);
  int fd = OpenSlave(&pty);
  CHECK(fd >= 0);
  close(fd);
  close(pty.master);
}

static void OtherFilesAreNotLocked(void) {
  int a = open("/dev/null", O_RDWR);
  int b = open("/dev/null", O_RDWR);
  CHECK(a >= 0 && b >= 0);
  close(a);
  close(b);
  char path[] = "/tmp/sdsc-shim-test.XXXXXX";
  int file = mkstemp(path);
  CHECK(file >= 0);
  int second = open(path, O_RDWR);
  CHECK(second >= 0);
  int created = open(path, O_RDWR | O_CREAT, 0600);
  CHECK(created >= 0);
  close(file);
  close(second);
  close(created);
  unlink(path);
  /* The pty multiplexer opens as often as asked. */
  int m1 = posix_openpt(O_RDWR | O_NOCTTY);
  int m2 = posix_openpt(O_RDWR | O_NOCTTY);
  CHECK(m1 >= 0 && m2 >= 0);
  close(m1);
  close(m2);
  /* A missing path keeps its own error. */
  errno = 0;
  CHECK(open("/nonexistent/sdsc", O_RDONLY) == -1 && errno == ENOENT);
}

enum { kChunk = 42, kChunks = 2000, kTotal = kChunk * kChunks };

struct Reader {
  int master;
  long received;
};

/* Reads the far side slowly, so that the writer's output is still queued
 * whenever it flushes. */
static void* ReadSlowly(void* arg) {
  struct Reader* reader = arg;
  struct timespec pause = {0, 200000};
  time_t deadline = time(NULL) + 20;
  char buffer[256];
  while (reader->received < kTotal && time(NULL) < deadline) {
    struct pollfd ready = {reader->master, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    ssize_t got = read(reader->master, buffer, sizeof buffer);
    if (got <= 0) break;
    reader->received += got;
    nanosleep(&pause, NULL);
  }
  return NULL;
}

static void RawMode(int fd) {
  struct termios settings;
  tcgetattr(fd, &settings);
  cfmakeraw(&settings);
  tcsetattr(fd, TCSANOW, &settings);
}

/* The ways a program flushes a tty's queues. */
typedef int (*FlushFn)(int fd, int queue);
static int FlushWithTcflush(int fd, int queue) { return tcflush(fd, queue); }
static int FlushWithIoctl(int fd, int queue) { return ioctl(fd, TCFLSH, queue); }
#if defined(__i386__)
/* What ioctl is called as in an i386 program built with 64-bit time. */
int __ioctl_time64(int fd, unsigned long request, ...);
static int FlushWithIoctlTime64(int fd, int queue) { return __ioctl_time64(fd, TCFLSH, queue); }
#endif
struct Flush {
  const char* name;
  FlushFn flush;
};
static const struct Flush kFlushes[] = {
    {"tcflush", FlushWithTcflush},
    {"ioctl(TCFLSH)", FlushWithIoctl},
#if defined(__i386__)
    {"__ioctl_time64(TCFLSH)", FlushWithIoctlTime64},
#endif
};

static void OutputFlushLosesNothing(const struct Flush* way, int queue) {
  struct Pty pty;
  CHECK(OpenPty(&pty));
  int slave = open(pty.slave, O_RDWR | O_NOCTTY);
  CHECK(slave >= 0);
  RawMode(slave);
  RawMode(pty.master);
  struct Reader reader = {pty.master, 0};
  pthread_t thread;
  CHECK(pthread_create(&thread, NULL, ReadSlowly, &reader) == 0);
  char chunk[kChunk];
  memset(chunk, 'x', sizeof chunk);
  for (int i = 0; i < kChunks; ++i) {
    CHECK(write(slave, chunk, sizeof chunk) == kChunk);
    CHECK(way->flush(slave, queue) == 0);
  }
  pthread_join(thread, NULL);
  if (reader.received != kTotal)
    fprintf(stderr, "%s, queue %d: received %ld of %d bytes\n", way->name, queue, reader.received, kTotal);
  CHECK(reader.received == kTotal);
  close(slave);
  close(pty.master);
}

static void InputFlushStillDiscards(const struct Flush* way, int queue) {
  struct Pty pty;
  CHECK(OpenPty(&pty));
  int slave = open(pty.slave, O_RDWR | O_NOCTTY | O_NONBLOCK);
  CHECK(slave >= 0);
  RawMode(slave);
  CHECK(write(pty.master, "pending", 7) == 7);
  /* Let the bytes reach the slave's input queue. */
  struct pollfd ready = {slave, POLLIN, 0};
  CHECK(poll(&ready, 1, 2000) == 1);
  CHECK(way->flush(slave, queue) == 0);
  char buffer[16];
  errno = 0;
  CHECK(read(slave, buffer, sizeof buffer) == -1 && errno == EAGAIN);
  close(slave);
  close(pty.master);
}

int main(void) {
  SecondOpenOfATtyIsRefused();
  ATtyHeldByAnotherProcessIsRefused();
  OtherFilesAreNotLocked();
  for (size_t i = 0; i < sizeof kFlushes / sizeof kFlushes[0]; ++i) {
    OutputFlushLosesNothing(&kFlushes[i], TCOFLUSH);
    OutputFlushLosesNothing(&kFlushes[i], TCIOFLUSH);
    InputFlushStillDiscards(&kFlushes[i], TCIFLUSH);
    InputFlushStillDiscards(&kFlushes[i], TCIOFLUSH);
  }
  if (failures != 0) {
    fprintf(stderr, "%d checks failed\n", failures);
    return 1;
  }
  printf("serial shim: all checks passed\n");
  return 0;
}
