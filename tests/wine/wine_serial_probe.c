/*
 * Serial-port behaviour under Wine, straight through the Win32 calls, as
 * Windows behaves: wine_serial_probe PORT MISSING_PORT
 *   - a second CreateFileA of an open port fails with ERROR_ACCESS_DENIED,
 *     and the port opens again once the first handle is closed;
 *   - a port without a device fails with ERROR_FILE_NOT_FOUND;
 *   - 2000 writes of 42 bytes, each followed by PurgeComm(PURGE_TXCLEAR),
 *     all reach the far end (counted there by pty_peer).
 */
#include <stdio.h>
#include <string.h>
#include <windows.h>

static int failures = 0;

static void Check(int ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "FAIL: %s (last error %lu)\n", what, (unsigned long)GetLastError());
    ++failures;
  }
}

static HANDLE OpenPort(const char* name) {
  char path[32];
  snprintf(path, sizeof path, "\\\\.\\%s", name);
  return CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: wine_serial_probe PORT MISSING_PORT\n");
    return 2;
  }
  HANDLE port = OpenPort(argv[1]);
  Check(port != INVALID_HANDLE_VALUE, "the port opens");
  if (port == INVALID_HANDLE_VALUE) return 1;

  SetLastError(0);
  HANDLE second = OpenPort(argv[1]);
  Check(second == INVALID_HANDLE_VALUE && GetLastError() == ERROR_ACCESS_DENIED, "a second open is denied (5)");
  if (second != INVALID_HANDLE_VALUE) CloseHandle(second);

  SetLastError(0);
  HANDLE missing = OpenPort(argv[2]);
  Check(missing == INVALID_HANDLE_VALUE && GetLastError() == ERROR_FILE_NOT_FOUND, "a missing port is not found (2)");
  if (missing != INVALID_HANDLE_VALUE) CloseHandle(missing);

  // Before the writes: once they are all through, the far end goes away.
  CloseHandle(port);
  port = OpenPort(argv[1]);
  Check(port != INVALID_HANDLE_VALUE, "the port opens again after CloseHandle");
  if (port == INVALID_HANDLE_VALUE) return 1;

  DCB dcb;
  memset(&dcb, 0, sizeof dcb);
  dcb.DCBlength = sizeof dcb;
  Check(GetCommState(port, &dcb), "GetCommState");
  dcb.BaudRate = CBR_115200;
  dcb.ByteSize = 8;
  dcb.Parity = NOPARITY;
  dcb.StopBits = ONESTOPBIT;
  Check(SetCommState(port, &dcb), "SetCommState");
  Check(SetupComm(port, 4112, 4112), "SetupComm");
  COMMTIMEOUTS timeouts = {0, 0, 1500, 0, 1000};
  Check(SetCommTimeouts(port, &timeouts), "SetCommTimeouts");

  char chunk[42];
  memset(chunk, 'w', sizeof chunk);
  for (int i = 0; i < 2000; ++i) {
    DWORD written = 0;
    if (!WriteFile(port, chunk, sizeof chunk, &written, NULL)) {
      Check(0, "WriteFile");
      break;
    }
    PurgeComm(port, PURGE_TXCLEAR);
  }
  CloseHandle(port);
  return failures == 0 ? 0 : 1;
}
