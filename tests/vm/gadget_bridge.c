/* The phone's side of the guest's USB gadget, for the checks: what a
 * phone's agent does on its own end of the USB serial function.
 *
 *   gadget_bridge GADGET_TTY SIMULATOR_PORT
 *
 * relays bytes both ways between the gadget's tty (/dev/ttyGS0, the ACM
 * function's end) and a port of the phone simulator (a pty's entry), both
 * raw, until it is ended. While it runs, the phone's agent is running; while
 * it does not, nothing reads the gadget's tty and the PC's bytes are not
 * taken. What waits in the simulator's port when it starts belongs to an
 * earlier exchange and is discarded. A hang-up of the gadget's tty (the
 * gadget unbound from its controller) is waited out: the tty is opened
 * again every 50 ms, as an agent does when its phone is plugged in again.
 * Prints "ready" once both are open. */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

static int OpenRaw(const char* path) {
  int fd = open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct termios line;
  if (tcgetattr(fd, &line) == 0) {
    cfmakeraw(&line);
    line.c_cflag |= CLOCAL | CREAD;
    tcsetattr(fd, TCSANOW, &line);
  }
  return fd;
}

static void Pause(long ms) {
  struct timespec wait = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&wait, NULL);
}

/* All of n bytes to fd, waiting for room up to a second at a time; 0, or -1
 * when fd takes nothing more. */
static int WriteAll(int fd, const char* bytes, size_t n) {
  while (n > 0) {
    ssize_t written = write(fd, bytes, n);
    if (written > 0) {
      bytes += written;
      n -= (size_t)written;
      continue;
    }
    if (written < 0 && errno == EINTR) continue;
    if (written < 0 && errno != EAGAIN) return -1;
    struct pollfd room = {fd, POLLOUT, 0};
    if (poll(&room, 1, 1000) <= 0 || !(room.revents & POLLOUT)) return -1;
  }
  return 0;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: gadget_bridge GADGET_TTY SIMULATOR_PORT\n");
    return 2;
  }
  int simulator = OpenRaw(argv[2]);
  if (simulator < 0) {
    perror(argv[2]);
    return 2;
  }
  tcflush(simulator, TCIOFLUSH);
  int gadget = -1;
  int announced = 0;
  char buffer[16384];
  for (;;) {
    if (gadget < 0) {
      gadget = OpenRaw(argv[1]);
      if (gadget < 0) {
        Pause(50);
        continue;
      }
      if (!announced) {
        printf("ready\n");
        fflush(stdout);
        announced = 1;
      }
    }
    struct pollfd ends[2] = {{gadget, POLLIN, 0}, {simulator, POLLIN, 0}};
    if (poll(ends, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (ends[0].revents & POLLIN) {
      ssize_t got = read(gadget, buffer, sizeof buffer);
      if (got > 0) {
        if (WriteAll(simulator, buffer, (size_t)got) != 0) return 1;
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        ends[0].revents |= POLLHUP;
      }
    }
    if (ends[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      close(gadget);
      gadget = -1;
      Pause(50);
      continue;
    }
    if (ends[1].revents & POLLIN) {
      ssize_t got = read(simulator, buffer, sizeof buffer);
      if (got > 0) {
        /* Bytes the PC does not take while the gadget is away are lost, as
         * a phone's are. */
        (void)WriteAll(gadget, buffer, (size_t)got);
      } else if (got == 0 || (errno != EAGAIN && errno != EINTR)) {
        return 1;
      }
    } else if (ends[1].revents & (POLLHUP | POLLERR | POLLNVAL)) {
      return 1;
    }
  }
}
