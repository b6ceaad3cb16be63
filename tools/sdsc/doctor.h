// sdsc doctor: why a phone is not listed. The checks of the system (ports,
// access, other programs, locks, pcscd) are the platform's own
// (doctor_posix.cpp, doctor_win32.cpp); the probe is the library's own
// listing, read back from its wire trace.
#pragma once

#include <string>
#include <vector>

#include "doctor_report.h"

namespace sdsc::tool {

// ports: COMn or device names (empty: every port there is). Prints the
// report (JSON with json) and answers 0 when every check passed, else 1.
int DoctorCommand(const std::vector<std::string>& ports, bool json);

// The platform's part. CheckPorts adds the checks of the port directory (or
// the system's COM ports) and of each port, and answers the ports to probe;
// CheckServices adds what runs beside the library (pcscd), after the probe.
std::vector<std::string> CheckPorts(const std::vector<std::string>& named, DoctorReport* report);
// named: the ports the user named (empty: all).
void CheckServices(const std::vector<std::string>& named, DoctorReport* report);
// A private file for the trace of the doctor's listing ("" when none can be
// made), removed with RemoveTraceFile; on POSIX it does not outlive the
// doctor however it ends (on Windows a killed doctor leaves it in the
// temporary directory).
std::string MakeTraceFile();
void RemoveTraceFile(const std::string& path);
// SDSC_TRACE as the library will read it; setting it before the library's
// first call, for the doctor's own trace file, with SDSC_TRACE_DATA=1: that
// file holds only the doctor's listing (no APDU), is read back and removed,
// and the bytes of a probe answer that is no echo (a modem's talk) are
// traced only with it.
std::string TraceVariable();
bool SetTraceVariable(const std::string& path);
// Whether the library writes no wire trace in this process whatever
// SDSC_TRACE says (a set-user-ID or set-group-ID program, whose caller may
// not name the files it writes).
bool TraceIgnored();

// The lock that this process waits for now, and who holds it.
struct LockWait {
  std::string lock;     // the lock's name as the library makes it ("" when none is seen)
  std::string holders;  // "pid 1234 (sdsc)", or "" when the holder is not known
  int holderPid = 0;
};
LockWait LockWaitedFor();

// Whether a port takes the bytes written to it: the probe's first word
// written once more, within the probe's write time, and the port's output
// queue drained. Unknown where it cannot be told (the port cannot be
// opened, or the system gives no such look).
enum class PortIntake { TakesBytes, TakesNone, Unknown };
PortIntake CheckPortIntake(const std::string& port);

}  // namespace sdsc::tool
