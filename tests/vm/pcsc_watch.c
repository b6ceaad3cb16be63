/* A PC/SC client for the guest's checks: waits for a reader's card to be
 * present or gone, or holds a session on it until the card goes.
 *
 *   pcsc_watch wait NAME present|absent SECONDS
 *       until the reader whose name contains NAME has a card (present) or
 *       has none or is gone (absent); exit 0, or 1 when SECONDS pass first
 *   pcsc_watch session NAME SECONDS READY_FILE
 *       connects to the card, selects the file application, creates
 *       READY_FILE, then waits for the card's removal and transmits once
 *       more: exit 0 when the removal is reported and that transmit fails
 *   pcsc_watch hangup TTY SECONDS
 *       opens TTY (without reading from it, so that its owner loses no
 *       byte) until the kernel hangs it up, as it does when the adapter
 *       goes: the moment a reader of the port can first know
 *   pcsc_watch gone PATH SECONDS
 *       until the directory entry PATH is gone, watched with inotify (the
 *       moment udev removes a port's link); exit 0, or 1 on the deadline
 *
 * Every step prints one line, with the milliseconds since the start. */
#include <PCSC/winscard.h>
#include <PCSC/wintypes.h>
#include <fcntl.h>
#include <libgen.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

static struct timespec started;

static long elapsed_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (now.tv_sec - started.tv_sec) * 1000 + (now.tv_nsec - started.tv_nsec) / 1000000;
}

static long remaining_ms(long deadline_ms) {
  long left = deadline_ms - elapsed_ms();
  return left > 0 ? left : 0;
}

/* The full name of the first reader whose name contains part; 0 when none. */
static int find_reader(SCARDCONTEXT context, const char* part, char* name, size_t size) {
  DWORD length = 0;
  if (SCardListReaders(context, NULL, NULL, &length) != SCARD_S_SUCCESS || length == 0) return 0;
  char* readers = malloc(length);
  if (readers == NULL) return 0;
  int found = 0;
  if (SCardListReaders(context, NULL, readers, &length) == SCARD_S_SUCCESS) {
    for (const char* r = readers; *r != '\0'; r += strlen(r) + 1) {
      if (strstr(r, part) != NULL && strlen(r) < size) {
        strcpy(name, r);
        found = 1;
        break;
      }
    }
  }
  free(readers);
  return found;
}

/* Waits until the reader's card is present (want_present) or absent; an
 * absent reader counts as absent. 1 when reached, 0 on the deadline. */
static int wait_state(SCARDCONTEXT context, const char* part, int want_present, long deadline_ms) {
  char name[256];
  for (;;) {
    if (!find_reader(context, part, name, sizeof name)) {
      if (!want_present) return 1;
      if (remaining_ms(deadline_ms) == 0) return 0;
      struct timespec pause = {0, 50 * 1000000L};
      nanosleep(&pause, NULL);
      continue;
    }
    SCARD_READERSTATE state = {.szReader = name, .dwCurrentState = SCARD_STATE_UNAWARE};
    LONG rc = SCardGetStatusChange(context, 0, &state, 1);
    for (;;) {
      if (rc == SCARD_S_SUCCESS) {
        DWORD s = state.dwEventState;
        if (want_present && (s & SCARD_STATE_PRESENT)) return 1;
        if (!want_present && (s & (SCARD_STATE_EMPTY | SCARD_STATE_UNKNOWN | SCARD_STATE_UNAVAILABLE))) return 1;
        state.dwCurrentState = s & ~SCARD_STATE_CHANGED;
      } else if (rc != SCARD_E_TIMEOUT) {
        break; /* the reader went away: look it up again */
      }
      long left = remaining_ms(deadline_ms);
      if (left == 0) return 0;
      rc = SCardGetStatusChange(context, (DWORD)left, &state, 1);
    }
  }
}

static int session(SCARDCONTEXT context, const char* part, long deadline_ms, const char* ready_file) {
  char name[256];
  if (!find_reader(context, part, name, sizeof name)) {
    printf("%ld ms: no reader %s\n", elapsed_ms(), part);
    return 1;
  }
  SCARDHANDLE card;
  DWORD protocol = 0;
  LONG rc = SCardConnect(context, name, SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
  if (rc != SCARD_S_SUCCESS) {
    printf("%ld ms: SCardConnect: 0x%08lX\n", elapsed_ms(), (unsigned long)rc);
    return 1;
  }
  static const BYTE select_file[] = {0x00, 0xA4, 0x04, 0x00, 0x06, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x02};
  BYTE response[258];
  DWORD length = sizeof response;
  const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T1 ? SCARD_PCI_T1 : SCARD_PCI_T0;
  rc = SCardTransmit(card, pci, select_file, sizeof select_file, NULL, response, &length);
  if (rc != SCARD_S_SUCCESS || length < 2 || response[length - 2] != 0x90 || response[length - 1] != 0x00) {
    printf("%ld ms: SELECT: 0x%08lX\n", elapsed_ms(), (unsigned long)rc);
    return 1;
  }
  printf("%ld ms: session on %s, SELECT 9000\n", elapsed_ms(), name);
  fflush(stdout);
  FILE* ready = fopen(ready_file, "w");
  if (ready != NULL) fclose(ready);
  if (!wait_state(context, part, 0, deadline_ms)) {
    printf("%ld ms: the card was not removed\n", elapsed_ms());
    return 1;
  }
  printf("%ld ms: card removed\n", elapsed_ms());
  length = sizeof response;
  rc = SCardTransmit(card, pci, select_file, sizeof select_file, NULL, response, &length);
  printf("%ld ms: SCardTransmit after the removal: 0x%08lX\n", elapsed_ms(), (unsigned long)rc);
  SCardDisconnect(card, SCARD_LEAVE_CARD);
  return rc == SCARD_S_SUCCESS ? 1 : 0;
}

static int wait_gone(const char* path, long deadline_ms) {
  char copy[4096];
  snprintf(copy, sizeof copy, "%s", path);
  int watch = inotify_init1(IN_CLOEXEC);
  if (watch < 0 || inotify_add_watch(watch, dirname(copy), IN_DELETE | IN_MOVED_FROM | IN_DELETE_SELF) < 0) return 0;
  struct stat st;
  while (lstat(path, &st) == 0) {
    long left = remaining_ms(deadline_ms);
    if (left == 0) return 0;
    struct pollfd p = {.fd = watch, .events = POLLIN};
    if (poll(&p, 1, (int)left) > 0) {
      char events[4096];
      if (read(watch, events, sizeof events) < 0) return 0;
    }
  }
  close(watch);
  return 1;
}

/* An empty event set: poll reports only the hang-up (POLLHUP) or an error. */
static int wait_hangup(const char* tty, long deadline_ms) {
  int fd = open(tty, O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return 1; /* gone already */
  struct pollfd p = {.fd = fd, .events = 0};
  int ready = poll(&p, 1, (int)remaining_ms(deadline_ms));
  close(fd);
  return ready > 0;
}

int main(int argc, char** argv) {
  clock_gettime(CLOCK_MONOTONIC, &started);
  if (argc == 4 && strcmp(argv[1], "hangup") == 0) {
    int hung_up = wait_hangup(argv[2], atol(argv[3]) * 1000);
    printf("%ld ms: %s %s\n", elapsed_ms(), argv[2], hung_up ? "hung up" : "still up at the deadline");
    return hung_up ? 0 : 1;
  }
  if (argc == 4 && strcmp(argv[1], "gone") == 0) {
    int gone = wait_gone(argv[2], atol(argv[3]) * 1000);
    printf("%ld ms: %s %s\n", elapsed_ms(), argv[2], gone ? "gone" : "still there at the deadline");
    return gone ? 0 : 1;
  }
  int is_wait = argc == 5 && strcmp(argv[1], "wait") == 0;
  int is_session = argc == 5 && strcmp(argv[1], "session") == 0;
  if (!is_wait && !is_session) {
    fprintf(stderr,
            "usage: pcsc_watch wait NAME present|absent SECONDS | session NAME SECONDS READY_FILE | gone PATH "
            "SECONDS | hangup TTY SECONDS\n");
    return 2;
  }
  long deadline_ms = atol(is_wait ? argv[4] : argv[3]) * 1000;
  SCARDCONTEXT context;
  LONG rc = SCardEstablishContext(SCARD_SCOPE_SYSTEM, NULL, NULL, &context);
  if (rc != SCARD_S_SUCCESS) {
    printf("SCardEstablishContext: 0x%08lX\n", (unsigned long)rc);
    return 1;
  }
  int status;
  if (is_wait) {
    int want_present = strcmp(argv[3], "present") == 0;
    status = wait_state(context, argv[2], want_present, deadline_ms) ? 0 : 1;
    printf("%ld ms: %s %s\n", elapsed_ms(), argv[2], status == 0 ? argv[3] : "unchanged until the deadline");
  } else {
    status = session(context, argv[2], deadline_ms, argv[4]);
  }
  SCardReleaseContext(context);
  return status;
}
