/*
 * The Linux end of a COM port for wine_serial_behaviour_test.sh:
 *   pty_peer LINK EXPECTED_BYTES|fill TIMEOUT_SECONDS
 * makes a raw pty, links LINK (a comN in the prefix's dosdevices) to its
 * slave, says "ready", reads the master slowly until EXPECTED_BYTES arrived
 * or the time ran out, says "received N" and removes the link. With fill it
 * is a port that takes nothing: the pty's queue towards the master is
 * filled first and the master never read until the time runs out. It holds the
 * slave open itself, without a lock, so that the master never reads a
 * hang-up between the Windows program's opens.
 */
#define _GNU_SOURCE
#include <fcntl.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

int main(int argc, char** argv) {
  if (argc != 4) {
    fprintf(stderr, "usage: pty_peer LINK EXPECTED_BYTES TIMEOUT_SECONDS\n");
    return 2;
  }
  const char* link = argv[1];
  int fill = strcmp(argv[2], "fill") == 0;
  long expected = fill ? 0 : atol(argv[2]);
  time_t deadline = time(NULL) + atol(argv[3]);

  int master = posix_openpt(O_RDWR | O_NOCTTY);
  char slave[128];
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, slave, sizeof slave) != 0) {
    perror("pty");
    return 2;
  }
  int keep = open(slave, O_RDWR | O_NOCTTY);
  struct termios settings;
  if (keep < 0 || tcgetattr(keep, &settings) != 0) {
    perror(slave);
    return 2;
  }
  cfmakeraw(&settings);
  tcsetattr(keep, TCSANOW, &settings);
  if (fill) {
    char block[4096];
    memset(block, 'f', sizeof block);
    fcntl(keep, F_SETFL, fcntl(keep, F_GETFL) | O_NONBLOCK);
    while (write(keep, block, sizeof block) > 0) {
    }
  }
  unlink(link);
  if (symlink(slave, link) != 0) {
    perror(link);
    return 2;
  }
  printf("ready\n");
  fflush(stdout);

  if (fill) {
    while (time(NULL) < deadline) sleep(1);
    unlink(link);
    printf("received 0\n");
    return 0;
  }
  long received = 0;
  struct timespec pause = {0, 200000};
  char buffer[256];
  while (received < expected && time(NULL) < deadline) {
    struct pollfd ready = {master, POLLIN, 0};
    if (poll(&ready, 1, 100) <= 0) continue;
    ssize_t got = read(master, buffer, sizeof buffer);
    if (got <= 0) continue;
    received += got;
    nanosleep(&pause, NULL);
  }
  unlink(link);
  printf("received %ld\n", received);
  return 0;
}
