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
// A private file for the trace of the doctor's listing ("" when none can be made).
std::string MakeTraceFile();
void RemoveTraceFile(const std::string& path);
// SDSC_TRACE as the library will read it; setting it before the library's
// first call, for the doctor's own trace file, with SDSC_TRACE_DATA=1: that
// file holds only the doctor's listing (no APDU), is read back and removed,
// and the bytes of a probe answer that is no echo (a modem's talk) are
// traced only with it.
std::string TraceVariable();
bool SetTraceVariable(const std::string& path);

}  // namespace sdsc::tool
