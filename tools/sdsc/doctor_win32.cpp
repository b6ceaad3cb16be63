// sdsc doctor's checks on Windows: the COM ports the system knows (the
// registry's SERIALCOMM key and the DOS device names), and each port's open
// with its error explained.
#include <windows.h>

#include <algorithm>
#include <set>

#include "device_argument.h"
#include "doctor.h"

namespace sdsc::tool {
namespace {

// The port name is read from each value's data, not from the value's own name. A key that cannot
// be opened gives an empty set.
std::set<int> RegistryPorts() {
  std::set<int> ports;
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) != ERROR_SUCCESS)
    return ports;
  for (DWORD i = 0;; ++i) {
    char name[256];
    // Both lengths are set anew on each turn, since the call overwrites them with the sizes it
    // found.
    DWORD nameLength = sizeof name;
    BYTE data[256] = {};
    DWORD dataLength = sizeof data - 1;
    DWORD type = 0;
    const LONG rc = RegEnumValueA(key, i, name, &nameLength, nullptr, &type, data, &dataLength);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) continue;
    if (type == REG_SZ) {
      // Registry text may be stored without its ending NUL, so the length is bounded by the bytes
      // received.
      const int n =
          PortNumber(std::string(reinterpret_cast<char*>(data), strnlen(reinterpret_cast<char*>(data), dataLength)));
      if (n != 0) ports.insert(n);
    }
  }
  RegCloseKey(key);
  return ports;
}

std::set<int> DosDevicePorts() {
  std::set<int> ports;
  std::vector<char> names(1 << 16);
  DWORD got = 0;
  // Tries 65536, 262144, 1048576 and 4194304 characters in turn, growing only when the buffer was
  // too small. If no try succeeds, got stays 0 and the walk below reads nothing.
  for (int attempt = 0; attempt < 4; ++attempt) {
    got = QueryDosDeviceA(nullptr, names.data(), DWORD(names.size()));
    if (got != 0 || GetLastError() != ERROR_INSUFFICIENT_BUFFER) break;
    names.resize(names.size() * 4);
  }
  // The names lie one after another, each ended by a NUL, and an empty name ends the list.
  for (const char* n = names.data(); got != 0 && *n != '\0' && n < names.data() + got; n += strlen(n) + 1) {
    const int number = PortNumber(n);
    if (number != 0) ports.insert(number);
  }
  // The whole list leaves some names out (Wine's, for one); each name asked
  // for on its own is answered.
  char target[1024];
  for (int number = 1; number <= 255; ++number) {
    const std::string name = "COM" + std::to_string(number);
    if (QueryDosDeviceA(name.c_str(), target, sizeof target) != 0) ports.insert(number);
  }
  return ports;
}

// The ports whose open finds a device (succeeds, or is refused as held), as
// the library's scan finds them.
std::set<int> OpenablePorts() {
  std::set<int> ports;
  for (int number = 1; number <= 255; ++number) {
    const std::string path = "\\\\.\\COM" + std::to_string(number);
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
      // Closed at once: a handle kept here would make the later open in CheckPort fail with access
      // denied.
      CloseHandle(h);
      ports.insert(number);
    } else if (GetLastError() == ERROR_ACCESS_DENIED) {
      ports.insert(number);
    }
  }
  return ports;
}

std::string List(const std::set<int>& ports) {
  std::string s;
  for (int n : ports) s += (s.empty() ? "" : ", ") + ("COM" + std::to_string(n));
  return s.empty() ? "none" : s;
}

void CheckPort(const std::string& port, DoctorReport* report) {
  const std::string path = "\\\\.\\" + port;
  HANDLE h = CreateFileA(path.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    // Taken before any text is built, as later calls may change the thread's last error.
    const DWORD error = GetLastError();
    if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
      report->Fail(port, "open", port + " is not there (error " + std::to_string(error) + ", not found)",
                   "plug the phone in and install its USB serial driver; Device Manager's Ports (COM & LPT) "
                   "shows which COM port it got");
    } else if (error == ERROR_ACCESS_DENIED) {
      report->Fail(port, "open", port + " is held by another program (error 5, access denied)",
                   "close the program that has the port open (a terminal, the phone's PC suite, another program "
                   "using the card); Process Explorer's Find Handle (\\Device\\Serial) names it");
    } else {
      report->Fail(port, "open", port + " cannot be opened (error " + std::to_string(error) + ")",
                   "check the port in Device Manager; unplug the phone and plug it in again");
    }
    return;
  }
  CloseHandle(h);
  report->Pass(port, "open", port + " opens");
}

}  // namespace

// Merges the three sources, so a port that only one of them finds still counts: registry {3}, DOS
// names {3, 5} and opened {5} make COM3 and COM5 known. The ports answered include those whose
// open failed.
std::vector<std::string> CheckPorts(const std::vector<std::string>& named, DoctorReport* report) {
  const std::set<int> registry = RegistryPorts();
  const std::set<int> dos = DosDevicePorts();
  const std::set<int> openable = OpenablePorts();
  std::set<int> known = registry;
  known.insert(dos.begin(), dos.end());
  known.insert(openable.begin(), openable.end());
  if (known.empty()) {
    report->Fail("ports", "system", "the system knows no COM port",
                 "plug the phone in, put it in its serial (PC) mode and install its USB serial driver");
  } else {
    report->Pass("ports", "system",
                 "COM ports: " + List(known) + " (SERIALCOMM: " + List(registry) + "; DOS devices: " + List(dos) +
                     "; opened: " + List(openable) + ")");
  }
  // Named ports are checked even when no source knows them, so a missing one gets its own failure
  // line.
  std::vector<std::string> ports = named;
  if (ports.empty())
    for (int n : known) ports.push_back("COM" + std::to_string(n));
  for (const std::string& port : ports) CheckPort(port, report);
  return ports;
}

void CheckServices(const std::vector<std::string>&, DoctorReport*) {}

// With 0 as its number, GetTempFileNameA picks a free name and creates the empty file, which stays
// until RemoveTraceFile deletes it. Answers "" on failure.
std::string MakeTraceFile() {
  char dir[MAX_PATH + 1] = {};
  char name[MAX_PATH + 1] = {};
  if (GetTempPathA(sizeof dir, dir) == 0 || GetTempFileNameA(dir, "sdt", 0, name) == 0) return std::string();
  return name;
}

void RemoveTraceFile(const std::string& path) { DeleteFileA(path.c_str()); }

std::string TraceVariable() {
  char value[MAX_PATH + 1] = {};
  const DWORD got = GetEnvironmentVariableA("SDSC_TRACE", value, sizeof value);
  // For a value that does not fit, the call returns the size needed, which is not below the
  // buffer's size; that case answers "" just as an unset variable does.
  return got > 0 && got < sizeof value ? std::string(value, got) : std::string();
}

// Changes this process's own environment. The second variable is set only if the first succeeded,
// so false can leave SDSC_TRACE set.
bool SetTraceVariable(const std::string& path) {
  return SetEnvironmentVariableA("SDSC_TRACE", path.c_str()) != 0 &&
         SetEnvironmentVariableA("SDSC_TRACE_DATA", "1") != 0;
}

}  // namespace sdsc::tool
