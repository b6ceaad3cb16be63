#include "doctor_report.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "terminal_text.h"

namespace sdsc::tool {

void DoctorReport::Pass(std::string subject, std::string check, std::string detail) {
  checks.push_back({std::move(subject), std::move(check), true, std::move(detail), std::string()});
  if (added != nullptr) added(checks.back());
}

void DoctorReport::Fail(std::string subject, std::string check, std::string detail, std::string fix) {
  checks.push_back({std::move(subject), std::move(check), false, std::move(detail), std::move(fix)});
  if (added != nullptr) added(checks.back());
}

// An empty report counts as passed, since all_of is true for no elements.
bool DoctorReport::AllPassed() const {
  return std::all_of(checks.begin(), checks.end(), [](const DoctorCheck& c) { return c.ok; });
}

namespace {

// The pieces of a word that may end a line: each up to and including a
// '/', the last the rest (a path breaks after one of its '/').
std::vector<std::string> PiecesOf(const std::string& word) {
  std::vector<std::string> pieces;
  size_t start = 0;
  for (size_t slash = word.find('/'); slash != std::string::npos; slash = word.find('/', slash + 1)) {
    pieces.push_back(word.substr(start, slash + 1 - start));
    start = slash + 1;
  }
  if (start < word.size()) pieces.push_back(word.substr(start));
  return pieces;
}

// Words of text on lines of at most width columns, the first after prefix,
// the others indented as far as prefix is long. A word that does not fit
// where the line stands goes to the next line; one longer than a whole line
// (a long path) is broken after a '/', so that a line ending in '/' goes on
// without a space on the next. A piece longer than a line stands alone on
// its own line: nothing is ever cut inside it.
std::string Wrap(const std::string& prefix, const std::string& text, size_t width) {
  const std::string indent(prefix.size(), ' ');
  const size_t room = width > indent.size() ? width - indent.size() : 1;
  std::string out = prefix;
  size_t column = prefix.size();
  bool lineEmpty = true;
  auto newLine = [&]() {
    out += "\n" + indent;
    column = indent.size();
    lineEmpty = true;
  };
  auto place = [&](const std::string& piece, bool spaced) {
    if (spaced && !lineEmpty) {
      out += ' ';
      ++column;
    }
    out += piece;
    column += piece.size();
    lineEmpty = false;
  };
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find(' ', pos);
    if (end == std::string::npos) end = text.size();
    const std::string word = text.substr(pos, end - pos);
    pos = end + 1;
    if (word.empty()) continue;
    const size_t space = lineEmpty ? 0 : 1;
    if (column + space + word.size() <= width) {
      place(word, true);
    } else if (word.size() <= room) {
      newLine();
      place(word, false);
    } else {
      // Longer than a line: piece by piece, the first after a space.
      bool first = true;
      for (const std::string& piece : PiecesOf(word)) {
        const size_t gap = first && !lineEmpty ? 1 : 0;
        if (!lineEmpty && column + gap + piece.size() > width) newLine();
        place(piece, first);
        first = false;
      }
    }
  }
  return out + "\n";
}

// A text longer than width is kept whole and pushes the rest of the line right; the added space
// keeps it apart from the next column in either case.
std::string Pad(std::string text, size_t width) {
  if (text.size() < width) text.resize(width, ' ');
  return text + " ";
}

}  // namespace

std::string DoctorCheckText(const DoctorCheck& c, size_t width) {
  const std::string prefix =
      Pad(c.ok ? "ok" : "FAIL", 4) + Pad(TerminalText(c.subject), 6) + Pad(TerminalText(c.check), 14);
  std::string out = Wrap(prefix, TerminalText(c.detail), width);
  if (!c.ok && !c.fix.empty()) out += Wrap(std::string(prefix.size() - 5, ' ') + "fix: ", TerminalText(c.fix), width);
  return out;
}

std::string DoctorClosingText(const DoctorReport& report) {
  const size_t failed =
      size_t(std::count_if(report.checks.begin(), report.checks.end(), [](const DoctorCheck& c) { return !c.ok; }));
  char closing[96];
  std::snprintf(closing, sizeof closing, "%zu checks, %zu failed\n", report.checks.size(), failed);
  return closing;
}

std::string DoctorText(const DoctorReport& report, size_t width) {
  std::string out;
  for (const DoctorCheck& c : report.checks) out += DoctorCheckText(c, width);
  return out + DoctorClosingText(report);
}

// The escapes are made first, so their backslash is doubled here: byte 07 becomes \x07, then \\x07
// in the JSON, and a parser gets back the visible text \x07, not the control byte.
std::string JsonString(std::string_view text) {
  const std::string shown = TerminalText(text);
  std::string out = "\"";
  for (char c : shown) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string DoctorJson(const DoctorReport& report) {
  std::string out = std::string("{\"ok\":") + (report.AllPassed() ? "true" : "false") + ",\"checks\":[";
  bool first = true;
  for (const DoctorCheck& c : report.checks) {
    if (!first) out += ',';
    first = false;
    out += "{\"subject\":" + JsonString(c.subject) + ",\"check\":" + JsonString(c.check) +
           ",\"ok\":" + (c.ok ? "true" : "false") + ",\"detail\":" + JsonString(c.detail);
    // A failed check has the key even when its fix is empty, whereas DoctorText then leaves the
    // line out.
    if (!c.ok) out += ",\"fix\":" + JsonString(c.fix);
    out += '}';
  }
  return out + "]}\n";
}

// Only the first three spaces split, so the text keeps its own: "1.5 COM5 -> raw 2 bytes 4F4B"
// gives COM5, -> and "raw 2 bytes 4F4B". The time is dropped, and *parsed is untouched when false
// is returned.
bool ParseTraceLine(std::string_view line, TraceLine* parsed) {
  const size_t timeEnd = line.find(' ');
  if (timeEnd == std::string_view::npos) return false;
  const size_t portEnd = line.find(' ', timeEnd + 1);
  if (portEnd == std::string_view::npos) return false;
  const size_t arrowEnd = line.find(' ', portEnd + 1);
  if (arrowEnd == std::string_view::npos) return false;
  parsed->port = std::string(line.substr(timeEnd + 1, portEnd - timeEnd - 1));
  parsed->arrow = std::string(line.substr(portEnd + 1, arrowEnd - portEnd - 1));
  parsed->text = std::string(line.substr(arrowEnd + 1));
  return true;
}

namespace {

bool StartsWith(const std::string& text, std::string_view start) { return text.rfind(start, 0) == 0; }

std::vector<uint8_t> ParseHex(std::string_view hex) {
  std::vector<uint8_t> bytes;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  // Stops at the first pair that is not hex and keeps the bytes before it; a single digit at the
  // end is dropped, so "4F4" gives 4F.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    const int high = digit(hex[i]), low = digit(hex[i + 1]);
    if (high < 0 || low < 0) break;
    bytes.push_back(uint8_t(high << 4 | low));
  }
  return bytes;
}

// The value of "key=" in a trace text, up to the next space.
std::string Field(const std::string& text, const std::string& key) {
  // The space in front keeps a key from matching the tail of a longer one; it also means a key at
  // the very start of the text is not found.
  const size_t at = text.find(" " + key + "=");
  if (at == std::string::npos) return std::string();
  const size_t start = at + key.size() + 2;
  const size_t end = text.find(' ', start);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

}  // namespace

ProbeFindings ReadProbeFindings(const std::vector<TraceLine>& lines, const std::string& port) {
  ProbeFindings f;
  for (const TraceLine& l : lines) {
    if (l.port != port) continue;
    if (l.arrow == "<-" && StartsWith(l.text, "probe-")) f.probed = true;
    if (l.arrow != "->") continue;
    if (l.text == "probe-link") {
      f.linkAnswered = true;
    } else if (StartsWith(l.text, "probe-name name=")) {
      f.nameAnswered = true;
      f.phoneName = l.text.substr(std::string("probe-name name=").size());
    } else if (StartsWith(l.text, "time-out: 0 ")) {
      f.silent = true;
    } else if (StartsWith(l.text, "raw ") || StartsWith(l.text, "time-out: ")) {
      // "raw N bytes HEX..." and "time-out: N of M bytes HEX": the bytes.
      const size_t bytesAt = l.text.find("bytes ");
      if (bytesAt != std::string::npos) {
        const std::vector<uint8_t> bytes = ParseHex(std::string_view(l.text).substr(bytesAt + 6));
        f.foreign.insert(f.foreign.end(), bytes.begin(), bytes.end());
      }
    } else if (StartsWith(l.text, "QUERY_CARD status=0x") && l.text.find("digest mismatch") == std::string::npos) {
      f.queryAnswered = true;
      f.queryStatus = uint32_t(std::strtoul(Field(l.text, "status").c_str(), nullptr, 16));
      if (f.queryStatus != 0) continue;
      f.queried = true;
      f.cards = uint32_t(std::strtoul(Field(l.text, "cards").c_str(), nullptr, 10));
      f.drive = Field(l.text, "drive");
    }
  }
  return f;
}

bool LooksLikeModemTalk(const std::vector<uint8_t>& bytes) {
  // Built from the iterators, so a zero byte does not cut the text short.
  const std::string text(bytes.begin(), bytes.end());
  for (const char* word : {"OK\r", "ERROR", "AT", "RING", "\r\n"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  // An echo of the probe word itself, as a modem with echo on sends back
  // what it is sent.
  return text.rfind("SDSC-PROBE", 0) == 0;
}

bool LooksLikeEchoingModem(const ProbeFindings& f) {
  if (!f.nameAnswered || f.queryAnswered) return false;
  for (const char* talk : {"..OK", "..ERR", "..RIN", "..CON", "..NO ", "..BUS"})
    if (f.phoneName.rfind(talk, 0) == 0) return true;
  return false;
}

// For example 4F 4B 07 gives 4F4B07 ("OK\x07").
std::string ShowBytes(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string hex, text;
  for (uint8_t b : bytes) {
    hex += digits[b >> 4];
    hex += digits[b & 15];
  }
  text.assign(bytes.begin(), bytes.end());
  return hex + " (\"" + TerminalText(text) + "\")";
}

}  // namespace sdsc::tool
