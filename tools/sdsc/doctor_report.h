// What `sdsc doctor` found: one check a line, each failed check with its
// fix, as text for a terminal or as JSON for a program; and the reading of
// the library's wire trace of a listing, port by port.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sdsc::tool {

struct DoctorCheck {
  std::string subject;  // "COM5", "ports", "locks", "pcscd"
  std::string check;    // "link", "access", "probe", ...
  bool ok = true;
  std::string detail;
  std::string fix;  // failed checks: what to do
};

struct DoctorReport {
  std::vector<DoctorCheck> checks;
  // Called with each check as it is added (the text report prints it at
  // once, so that a check that waits shows what was found before it).
  void (*added)(const DoctorCheck& check) = nullptr;
  void Pass(std::string subject, std::string check, std::string detail);
  void Fail(std::string subject, std::string check, std::string detail, std::string fix);
  bool AllPassed() const;
};

// "ok    COM5   probe   phone NOKIA answers ..." lines, long texts wrapped
// to `width` columns, a "fix:" line under each failure, a closing count.
// Every byte outside printable ASCII in the texts is shown as \xHH.
std::string DoctorText(const DoctorReport& report, size_t width = 100);
// One check's lines of that text, and its closing count line.
std::string DoctorCheckText(const DoctorCheck& check, size_t width = 100);
std::string DoctorClosingText(const DoctorReport& report);
// {"ok":false,"checks":[{"subject":...,"check":...,"ok":...,"detail":...,"fix":...}]}
// with the same escaping of the texts (so JSON never carries a raw control byte).
std::string DoctorJson(const DoctorReport& report);
std::string JsonString(std::string_view text);

// One line of the wire trace: "<time> <port> <arrow> <text>".
struct TraceLine {
  std::string port;
  std::string arrow;
  std::string text;
};
bool ParseTraceLine(std::string_view line, TraceLine* parsed);

// What the trace shows of one port's probe.
struct ProbeFindings {
  bool probed = false;  // a probe word went out
  bool linkAnswered = false;
  bool nameAnswered = false;
  std::string phoneName;         // as the trace shows it
  bool silent = false;           // nothing came back
  std::vector<uint8_t> foreign;  // bytes that were not the agent's answer
  bool queried = false;          // the card query was answered with success
  bool queryAnswered = false;    // the card query was answered at all
  uint32_t queryStatus = 0;      // with this status
  uint32_t cards = 0;
  std::string drive;
};
ProbeFindings ReadProbeFindings(const std::vector<TraceLine>& lines, const std::string& port);

// Whether bytes read from a port are a modem's talk: an echo of what it was
// sent with CR LF, "OK", "ERROR", "AT" or "RING" lines.
bool LooksLikeModemTalk(const std::vector<uint8_t>& bytes);
// Whether the probe's answers are a modem's that echoes what it is sent:
// the probe words came back, then its talk ("\r\nOK", "\r\nERROR", shown
// by the trace with a '.' for each control byte) where a phone's name
// would be, and no framed answer to the card query. A phone agent whose
// name merely has dots in it answers in frames.
bool LooksLikeEchoingModem(const ProbeFindings& findings);
// The bytes as text for the report: hex, and their printable reading.
std::string ShowBytes(const std::vector<uint8_t>& bytes);

}  // namespace sdsc::tool
