/*
 * Runs the whole diagnosis in one pass and turns it into a report and an exit code. The arguments
 * become plain COMn names, the platform's CheckPorts looks at them and answers which to probe, and
 * one library listing is made while its wire trace goes to a file. The trace and the listed
 * devices then give each port its probe verdict. The trace variable has to be set before that
 * listing and the file read after it. Every step adds to the same DoctorReport, which is sorted by
 * port just before printing.
 */
#include "doctor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "brevoxa_sm.h"
#include "commands.h"
#include "device_argument.h"
#include "result_code.h"
#include "terminal_text.h"

namespace sdsc::tool {
namespace {

// Asks again with a larger buffer while the library answers that it is too small, four times at
// most. If that is not enough, the names stay empty and *result keeps the error, which
// DoctorCommand reports as a failed listing.
std::vector<std::string> ListedDevices(uint32_t* result) {
  std::vector<std::string> names;
  uint32_t capacity = 4096;
  *result = SDSC_ERR_BUFFER_TOO_SMALL;
  for (int attempt = 0; attempt < 4 && *result == SDSC_ERR_BUFFER_TOO_SMALL; ++attempt) {
    // The extra zero byte ends the last name even when the library fills the whole capacity.
    std::vector<char> buffer(size_t(capacity) + 1, '\0');
    uint32_t length = capacity, count = 0;
    *result = SDSCListDevs_SM(buffer.data(), &length, &count, SDSC_SCAN_ALL_PORTS, 0);
    if (*result == SDSC_ERR_BUFFER_TOO_SMALL) {
      capacity = std::max(length, capacity);
      continue;
    }
    if (*result != SDSC_SUCCESS) break;
    const size_t end = std::min<size_t>(length, capacity);
    // The names lie one after another, each ended by a zero byte; an empty name or the reported
    // length ends the list.
    for (size_t pos = 0; pos < end && buffer[pos] != '\0';) {
      std::string name(buffer.data() + pos);
      pos += name.size() + 1;
      names.push_back(std::move(name));
    }
  }
  return names;
}

// Empty when the library gives no name; CheckProbe then leaves the phone's name out and still
// passes the port.
std::string PhoneNameOf(const std::string& device) {
  char buffer[64] = {};
  uint32_t length = sizeof buffer - 1;
  if (SDSCGetPhoneInfo_SM(device.c_str(), buffer, &length) != SDSC_SUCCESS) return std::string();
  return std::string(buffer, strnlen(buffer, std::min<size_t>(length, sizeof buffer - 1)));
}

// The trace lines written from `offset` on.
std::vector<TraceLine> ReadTrace(const std::string& path, std::streamoff offset) {
  std::vector<TraceLine> lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) return lines;
  // Skips what a user's own trace file held before this run, so that older answers do not count as
  // this listing's.
  in.seekg(offset);
  std::string line;
  while (std::getline(in, line)) {
    TraceLine parsed;
    if (ParseTraceLine(line, &parsed)) lines.push_back(std::move(parsed));
  }
  return lines;
}

// Opening at the end makes the read position the size; a file that cannot be opened counts as 0.
std::streamoff FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? std::streamoff(in.tellg()) : 0;
}

// The verdicts go from the surest to the vaguest and the first that fits ends the check: listed,
// not probed, foreign bytes, silence, a name without a card answer, and last anything else.
void CheckProbe(const std::string& port, const std::vector<std::string>& devices, const std::vector<TraceLine>& trace,
                DoctorReport* report) {
  const ProbeFindings f = ReadProbeFindings(trace, port);
  std::vector<std::string> listed;
  for (const std::string& d : devices)
    if (PortNumber(PortOfDeviceName(d)) == PortNumber(port)) listed.push_back(d);
  if (!listed.empty()) {
    std::string detail = "phone agent answers";
    const std::string name = PhoneNameOf(listed.front());
    if (!name.empty()) detail += ", phone " + name;
    detail += ", " + std::to_string(listed.size()) + (listed.size() == 1 ? " device: " : " devices: ");
    for (size_t i = 0; i < listed.size(); ++i) detail += (i ? ", " : "") + listed[i];
    if (f.queried) detail += " (" + std::to_string(f.cards) + (f.cards == 1 ? " card" : " cards") + ")";
    report->Pass(port, "probe", detail);
    return;
  }
  if (!f.probed) {
    report->Fail(port, "probe", "not probed: the library could not open the port (see the checks above)",
                 "mend what the checks above name, then run sdsc doctor " + port + " again");
    return;
  }
  // A modem with its echo on sends the probe words back, and its own talk
  // (CR LF, "ERROR") comes where the phone's name would.
  const bool echoingModem = f.nameAnswered && f.phoneName.find("..") != std::string::npos;
  if (!f.foreign.empty() || echoingModem) {
    const std::string shown =
        f.foreign.empty() ? "an echo of the probe words, then \"" + f.phoneName + "\"" : ShowBytes(f.foreign);
    if (echoingModem || LooksLikeModemTalk(f.foreign)) {
      report->Fail(port, "probe", "answers with a modem's talk, not the phone agent's: " + shown,
                   "this port is a modem (or the phone's modem interface), not the phone agent's port: link the "
                   "phone's other serial interface into the port directory, and keep ModemManager away "
                   "(ENV{ID_MM_DEVICE_IGNORE}=\"1\" in the udev rule)");
    } else {
      report->Fail(port, "probe", "answers with bytes that are not the phone agent's: " + shown,
                   "another program or device talks on this port: check that it is the phone's, that the phone "
                   "agent runs, and that nothing else writes to it");
    }
    return;
  }
  if (f.silent && !f.linkAnswered) {
    report->Fail(port, "probe", "nothing answers the probe (1.5 s without a byte)",
                 "start the phone agent on the phone and keep the phone unlocked, in its serial (PC) mode");
    return;
  }
  if (f.nameAnswered && !f.queried) {
    report->Fail(port, "probe", "phone agent " + f.phoneName + " answers the probe but not the card query",
                 "restart the phone agent; check that the card sits in the phone");
    return;
  }
  report->Fail(port, "probe", "the phone agent's answer is incomplete (see the trace with --trace FILE)",
               "restart the phone agent, then run sdsc --trace FILE doctor " + port + " and send FILE");
}

}  // namespace

int DoctorCommand(const std::vector<std::string>& named, bool json) {
  std::vector<std::string> ports;
  for (const std::string& n : named) {
    const DeviceArgumentKind kind = ClassifyDeviceArgument(n);
    if (kind == DeviceArgumentKind::Invalid) {
      std::fprintf(stderr,
                   "sdsc: doctor: \"%s\" is not a device name (like Symbian:E:-COM5) or a port name (COM1 to COM255)\n",
                   TerminalText(n).c_str());
      return kExitUsage;
    }
    const std::string port = kind == DeviceArgumentKind::PortName ? n : PortOfDeviceName(n);
    // Rebuilding the name from its number turns com5 and Symbian:E:-com5 both into COM5. The
    // platform's checks compare port names as plain text and rely on this one spelling.
    ports.push_back("COM" + std::to_string(PortNumber(port)));
  }
  DoctorReport report;
  const std::vector<std::string> probed = CheckPorts(ports, &report);

  // The listing's wire trace tells what answered on each port: the user's
  // own trace file when one is set, else a private one.
  std::string tracePath;
  const std::string set = TraceVariable();
  bool privateTrace = false;
  if (!set.empty()) {
    tracePath = set;
  } else {
    tracePath = MakeTraceFile();
    privateTrace = !tracePath.empty() && SetTraceVariable(tracePath);
    if (!privateTrace) tracePath.clear();
  }
  // Taken before the listing, so that ReadTrace starts at the first line the listing adds.
  const std::streamoff start = tracePath.empty() ? 0 : FileSize(tracePath);
  uint32_t listed = SDSC_SUCCESS;
  const std::vector<std::string> devices = probed.empty() ? std::vector<std::string>() : ListedDevices(&listed);
  const std::vector<TraceLine> trace = tracePath.empty() ? std::vector<TraceLine>() : ReadTrace(tracePath, start);
  if (privateTrace) RemoveTraceFile(tracePath);
  if (listed != SDSC_SUCCESS) {
    report.Fail("ports", "listing", "the library's listing failed: " + DescribeResultCode(listed),
                "mend what the lock directory's check names");
  }
  for (const std::string& port : probed) CheckProbe(port, devices, trace, &report);
  CheckServices(ports, &report);
  // One port's checks together, in port order, after the system's.
  auto rank = [](const std::string& subject) {
    // Subjects that are no port, such as "ports" and "locks", rank 0 and come first; COM1 to
    // COM255 rank by number, and 1000 puts pcscd behind them all.
    const int n = PortNumber(subject);
    return n != 0 ? n : subject == "pcscd" ? 1000 : 0;
  };
  // The sort must be stable: a COM5 reader entry added last moves up behind COM5's probe, while
  // link, access, holders and probe keep the order in which they were checked.
  std::stable_sort(report.checks.begin(), report.checks.end(),
                   [&](const DoctorCheck& a, const DoctorCheck& b) { return rank(a.subject) < rank(b.subject); });

  const std::string out = json ? DoctorJson(report) : DoctorText(report);
  std::fwrite(out.data(), 1, out.size(), stdout);
  return report.AllPassed() ? kExitOk : kExitFailure;
}

}  // namespace sdsc::tool
