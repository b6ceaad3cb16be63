#include "link/wire_trace.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "link/frame.h"
#include "link/protocol.h"
#include "platform/critical_section.h"
#include "platform/diagnostic_file.h"

namespace sdsc {

namespace {

struct CommandText {
  uint32_t code;
  const char* name;
  // Whole payload length, command word included: OPEN_CARD is 4 + 4 + 2 = 10. For TRANSMIT it is
  // the length of the announcing request only. DescribeResponse also uses it as the length of the
  // fetch it expects next.
  uint32_t requestLength;
};

constexpr CommandText kCommands[] = {
    {SDSC_CMD_QUERY_CARD, "QUERY_CARD", 4},
    {SDSC_CMD_OPEN_CARD, "OPEN_CARD", 10},
    {SDSC_CMD_CLOSE_CARD, "CLOSE_CARD", 8},
    {SDSC_CMD_GET_FIRMWARE_VER, "GET_FIRMWARE_VER", 8},
    {SDSC_CMD_GET_FLASH_ID, "GET_FLASH_ID", 8},
    {SDSC_CMD_RESET_CARD, "RESET_CARD", 8},
    {SDSC_CMD_RESET_CONTROLLER, "RESET_CONTROLLER", 12},
    {SDSC_CMD_TRANSMIT, "TRANSMIT", 16},
    {SDSC_CMD_GET_SDK_VERSION, "GET_SDK_VERSION", 4},
    {SDSC_CMD_GET_SCIO_TYPE, "GET_SCIO_TYPE", 8},
};

const CommandText* FindCommand(uint32_t code) {
  for (const auto& c : kCommands)
    if (c.code == code) return &c;
  return nullptr;
}

// These commands send the same bytes twice, first for a header and then to fetch the data, so the
// bytes alone cannot tell which phase a request belongs to.
bool TwoPhase(uint32_t code) { return code == SDSC_CMD_GET_SDK_VERSION || code == SDSC_CMD_RESET_CARD; }

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", value);
  return text;
}

// At most 16 bytes, "..." when there are more.
std::string ShortHex(const uint8_t* bytes, size_t count) {
  // Twenty bytes give 32 digits followed by "...", which keeps a line short however long the
  // payload is.
  std::string s = HexText(bytes, std::min<size_t>(count, 16));
  if (count > 16) s += "...";
  return s;
}

// Text a phone sent: printable ASCII, '.' for every other byte.
std::string Text(const uint8_t* bytes, size_t length, size_t offset, size_t count) {
  std::string s;
  // Two limits apply: count is the width of the field and length the end of the payload, so a
  // field cut off by a short payload gives shorter text and no read past the end.
  for (size_t i = offset; i < offset + count && i < length; ++i) {
    const uint8_t c = bytes[i];
    // Replacing control bytes also keeps a newline sent by the phone from splitting a trace line.
    s += (c >= 0x20 && c < 0x7F) ? char(c) : '.';
  }
  return s;
}

// A word that does not lie wholly within the payload reads as 0, so the describing functions can
// ask for fields of a short payload without testing its length first.
uint32_t WordAt(const uint8_t* bytes, uint32_t length, uint32_t offset) {
  return offset + 4 <= length ? LoadLe32(bytes + offset) : 0u;
}

WireTraceSetting ReadSetting() {
  WireTraceSetting setting;
  try {
    std::string value;
    if (platform::ReadEnvironmentVariable("SDSC_TRACE", &value) && !value.empty()) {
      setting.path = value;
      setting.on = true;
    }
    // Only the exact value "1" turns payload data on; without a path in SDSC_TRACE the setting has
    // no effect, because on stays false.
    if (platform::ReadEnvironmentVariable("SDSC_TRACE_DATA", &value)) setting.data = value == "1";
  } catch (const std::bad_alloc&) {
    // Drops a half-filled setting, so running out of memory here leaves tracing off.
    setting = WireTraceSetting{};
  }
  return setting;
}

// What the trace has to write out, held in memory until the export that
// made it returns: a trace line is made while the list or a COS mutex may
// be held, and a file must never make another process wait for those.
struct TraceBuffer {
  TraceBuffer() {
    platform::InitializeCriticalSection(&lock);
    platform::InitializeCriticalSection(&writing);
  }
  platform::CriticalSection lock;     // guards text and dropped, held only to add or take them
  platform::CriticalSection writing;  // one flush at a time, so that lines stay in their order
  std::string text;
  uint64_t dropped = 0;  // lines left out since the last flush
};

// Made at the first trace line and never destroyed: a scan thread or a
// caller's thread may still trace while the process ends.
TraceBuffer* Buffer() {
  static TraceBuffer* const buffer = new (std::nothrow) TraceBuffer;
  return buffer;
}

// One line, "<time> <port> <arrow> <text>", kept for the next flush; a line
// that does not fit is counted, not kept. A trace that cannot be written
// changes nothing of the exchange.
void WriteLine(const WireTraceContext* context, const char* arrow, const std::string& text) {
  TraceBuffer* buffer = Buffer();
  if (buffer == nullptr) return;
  try {
    std::string line = TraceTime(platform::WallClockMicros());
    line += ' ';
    line += context->port[0] != '\0' ? context->port : "-";
    line += ' ';
    line += arrow;
    line += ' ';
    line += text;
    line += '\n';
    const platform::CriticalSectionLock held(&buffer->lock);
    if (buffer->text.size() + line.size() > kWireTraceBufferLimit) {
      ++buffer->dropped;
      return;
    }
    buffer->text += line;
  } catch (const std::bad_alloc&) {
    const platform::CriticalSectionLock held(&buffer->lock);
    ++buffer->dropped;
  }
}

uint64_t CountLines(const char* text, size_t count) { return uint64_t(std::count(text, text + count, '\n')); }

}  // namespace

std::string HexText(const uint8_t* bytes, size_t count) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  s.reserve(count * 2);
  for (size_t i = 0; i < count; ++i) {
    s += digits[bytes[i] >> 4];
    s += digits[bytes[i] & 15];
  }
  return s;
}

const WireTraceSetting& WireTrace() {
  // The environment is read once, at the first call; later changes to the variables do not reach a
  // running process.
  static const WireTraceSetting setting = ReadSetting();
  return setting;
}

void WireTraceStart(WireTraceContext* context, const char* port) {
  *context = WireTraceContext{};
  if (port != nullptr) {
    // One byte is held back for the terminator, which the cleared context already supplies; a
    // longer name is cut.
    const size_t n = std::min(std::strlen(port), sizeof context->port - 1);
    std::memcpy(context->port, port, n);
  }
}

std::string TraceTime(uint64_t micros) {
  // Days since 1970-01-01 to a civil date (Howard Hinnant's algorithm).
  const uint64_t seconds = micros / 1000000u;
  const int64_t days = int64_t(seconds / 86400u);
  const uint32_t secondOfDay = uint32_t(seconds % 86400u);
  // Moves day 0 to 1 March of year 0. With years that begin in March the leap day comes last, so
  // month lengths follow one formula. An era is 400 years, or 146097 days.
  const int64_t z = days + 719468;
  const int64_t era = z / 146097;
  const uint32_t doe = uint32_t(z - era * 146097);
  const uint32_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const uint32_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // mp counts months from March. For micros = 0, z is 719468, era 4, doe 135080, yoe 369 and doy
  // 306; mp is then 10, day 1, month 1 and the year 369 + 1600 + 1 = 1970.
  const uint32_t mp = (5 * doy + 2) / 153;
  const uint32_t day = doy - (153 * mp + 2) / 5 + 1;
  const uint32_t month = mp < 10 ? mp + 3 : mp - 9;
  const int64_t year = int64_t(yoe) + era * 400 + (month <= 2 ? 1 : 0);
  char text[40];
  std::snprintf(text, sizeof text, "%04lld-%02u-%02uT%02u:%02u:%02u.%06uZ", static_cast<long long>(year), month, day,
                secondOfDay / 3600, secondOfDay / 60 % 60, secondOfDay % 60, uint32_t(micros % 1000000u));
  return text;
}

std::string DescribeRequestPhase(const uint8_t* p, uint32_t n, int phase, bool data) {
  if (n < 4) return "short payload " + HexText(p, n);
  const uint32_t code = LoadLe32(p);
  const CommandText* info = FindCommand(code);
  if (info == nullptr) return "command " + Hex32(code) + " length=" + std::to_string(n);
  std::string s = info->name;
  auto word = [&](uint32_t offset) { return WordAt(p, n, offset); };
  // The index is shown signed, so 0xFFFFFFFF prints as -1.
  auto card = [&]() { return " card=" + std::to_string(int32_t(word(4))); };
  // TRANSMIT is left out because its three phases have different lengths by design.
  if (n != info->requestLength && code != SDSC_CMD_TRANSMIT) s += " (length " + std::to_string(n) + ")";
  switch (code) {
    case SDSC_CMD_OPEN_CARD:
      // At most two characters are shown whatever length the request claims; a claim other than 2
      // is printed beside them.
      s += " drive=" + Text(p, n, 8, std::min<uint32_t>(word(4), 2));
      if (word(4) != 2) s += " drive-length=" + std::to_string(word(4));
      break;
    case SDSC_CMD_CLOSE_CARD:
    case SDSC_CMD_GET_FIRMWARE_VER:
    case SDSC_CMD_GET_FLASH_ID:
    case SDSC_CMD_GET_SCIO_TYPE:
      s += card();
      break;
    case SDSC_CMD_RESET_CONTROLLER:
      s += card() + " param=" + std::to_string(word(8));
      break;
    case SDSC_CMD_GET_SDK_VERSION:
    case SDSC_CMD_RESET_CARD:
      s += phase == 2 ? " fetch" : " header";
      if (code == SDSC_CMD_RESET_CARD) s += card();
      break;
    case SDSC_CMD_TRANSMIT:
      if (phase == 1) {
        s += " announce" + card() + " param=" + std::to_string(word(8)) + " length=" + std::to_string(word(12));
      } else if (phase == 2) {
        s += " body length=" + std::to_string(n - 4);
        if (data) s += " apdu=" + ShortHex(p + 4, n - 4);
      } else {
        s += " fetch";
      }
      break;
    default:
      break;
  }
  return s;
}

// Works out the phase of a request from its bytes and from what the last answer left in the
// context, then records code and phase for DescribeResponse. An attempt repeated after a time-out
// keeps its phase, since only a described answer moves the sequence on.
std::string DescribeRequest(WireTraceContext* context, const uint8_t* p, uint32_t n, bool data) {
  int phase = 0;
  if (n < 4) {
    context->lastCode = 0;
  } else {
    const uint32_t code = LoadLe32(p);
    context->lastCode = code;
    if (code != SDSC_CMD_TRANSMIT) context->transmit = 0;
    if (FindCommand(code) != nullptr) {
      // headerLength is nonzero only after a header answer that announced data, so the same bytes
      // sent without one count as a new header.
      const bool fetch = TwoPhase(code) && context->headerLength != 0 && context->headerLength == n &&
                         std::memcmp(context->header, p, n) == 0;
      if (!fetch) context->headerLength = 0;
      if (TwoPhase(code)) {
        phase = fetch ? 2 : 1;
        if (!fetch && n <= sizeof context->header) {
          // Kept until the answer says whether a fetch follows.
          std::memcpy(context->header, p, n);
        }
      } else if (code == SDSC_CMD_TRANSMIT) {
        // The expected body is tested before the 16-byte announce, because a 12-byte APDU makes a
        // body of 4 + 12 = 16 bytes too. Here transmit is 1 once an announce was accepted and 2
        // once a body's answer reported data to fetch.
        if (context->transmit == 1 && n == 4 + context->announced) {
          phase = 2;
        } else if (context->transmit == 2 && n == 4) {
          phase = 3;
        } else if (n == 16) {
          phase = 1;
        } else {
          // Out of sequence the length decides: a bare command word with no transmit under way is
          // taken as a fetch, the rest as a body.
          phase = n == 4 && context->transmit == 0 ? 3 : 2;
        }
        if (phase == 1) context->announced = WordAt(p, n, 12);
      }
    }
  }
  context->lastPhase = phase;
  return DescribeRequestPhase(p, n, phase, data);
}

std::string DescribeResponsePhase(const uint8_t* r, uint32_t n, int phase, uint32_t expected, ResponseDetail detail) {
  auto word = [&](uint32_t offset) { return WordAt(r, n, offset); };
  const uint32_t code = word(0);
  const CommandText* info = FindCommand(code);
  std::string s = info != nullptr ? info->name : "command " + Hex32(code);
  if (phase != 0 && info != nullptr) {
    if (code == SDSC_CMD_TRANSMIT) {
      s += phase == 1 ? " announce" : phase == 2 ? " body" : " fetch";
    } else {
      s += phase == 1 ? " header" : " fetch";
    }
  }
  if (n < 8) return s + " (length " + std::to_string(n) + ")";
  s += " status=" + Hex32(word(4));
  if (detail == ResponseDetail::Envelope) {
    // What follows the status may be anything the line brought, the card's
    // answer among it: its length only.
    if (n > 8) s += " length=" + std::to_string(n);
    return s;
  }
  const bool data = detail == ResponseDetail::Data;
  switch (code) {
    case SDSC_CMD_QUERY_CARD:
      s += " cards=" + std::to_string(word(8)) + " drive-length=" + std::to_string(word(12)) +
           " drive=" + Text(r, n, 16, 2);
      break;
    case SDSC_CMD_OPEN_CARD:
      s += " card=" + std::to_string(int32_t(word(8)));
      break;
    case SDSC_CMD_GET_SCIO_TYPE:
      s += " value=" + std::to_string(word(8));
      break;
    case SDSC_CMD_GET_FIRMWARE_VER:
    case SDSC_CMD_GET_FLASH_ID:
    case SDSC_CMD_GET_SDK_VERSION:
    case SDSC_CMD_RESET_CARD:
    case SDSC_CMD_TRANSMIT:
      if (n >= 12) {
        s += " data-length=" + std::to_string(word(8));
        if (n > 12 && data) s += " data=" + ShortHex(r + 12, n - 12);
      }
      break;
    default:
      break;
  }
  if (n != expected) s += " (length " + std::to_string(n) + ")";
  return s;
}

std::string DescribeResponse(WireTraceContext* context, const uint8_t* r, uint32_t n, uint32_t expected, bool data,
                             bool verified) {
  const uint32_t code = WordAt(r, n, 0);
  // The phase is the request's, when this answers it.
  const bool echoed = n >= 4 && code == context->lastCode;
  const int phase = echoed ? context->lastPhase : 0;
  // Only a verified answer to the request is decoded beyond its envelope;
  // the bytes of any other (a damaged frame, another command word) are
  // known to be nothing but what came off the line.
  const ResponseDetail detail = data                 ? ResponseDetail::Data
                                : verified && echoed ? ResponseDetail::Fields
                                                     : ResponseDetail::Envelope;
  std::string s = DescribeResponsePhase(r, n, phase, expected, detail);
  // A damaged frame is sent again: the sequence stays where it is.
  if (!verified) return s;

  // What follows: a fetch of a header that announced data, the next phase
  // of a transmit; a refusal or a malformed answer ends the sequence.
  const bool answered = n >= 8 && echoed && WordAt(r, n, 4) == 0 && n == expected;
  if (!answered) {
    context->transmit = 0;
    context->headerLength = 0;
  } else if (TwoPhase(code)) {
    context->headerLength = 0;
    if (phase == 1 && n >= 12 && WordAt(r, n, 8) != 0) {
      // The header request kept by DescribeRequest stays the fetch's pattern.
      const CommandText* info = FindCommand(code);
      if (info != nullptr) context->headerLength = info->requestLength;
    }
  } else if (code == SDSC_CMD_TRANSMIT) {
    if (phase == 1) {
      context->transmit = 1;
    } else if (phase == 2) {
      context->transmit = n >= 12 && WordAt(r, n, 8) != 0 ? 2 : 0;
    } else {
      context->transmit = 0;
    }
  }
  return s;
}

void TraceProbeWord(WireTraceContext* context, const char* word, bool nameWord) {
  (void)word;
  // A probe breaks off a command sequence, so the next request is not mistaken for its
  // continuation.
  context->transmit = 0;
  context->headerLength = 0;
  WriteLine(context, "<-", nameWord ? "probe-name" : "probe-link");
}

void TraceProbeAnswer(WireTraceContext* context, const char* word, bool nameWord, const uint8_t* answer, uint32_t count,
                      uint32_t answerSize) {
  const bool echo = count >= SDSC_PROBE_WORD_SIZE && std::memcmp(answer, word, SDSC_PROBE_WORD_SIZE) == 0;
  std::string s;
  if (count == answerSize && echo) {
    s = nameWord ? "probe-name name=" : "probe-link";
    if (nameWord) {
      const uint8_t* name = answer + SDSC_PROBE_WORD_SIZE;
      const size_t length = ::strnlen(reinterpret_cast<const char*>(name), SDSC_PROBE_NAME_SIZE);
      s += Text(name, length, 0, length);
    }
  } else if (count == 0) {
    s = "time-out: 0 of " + std::to_string(answerSize) + " bytes";
  } else {
    // Not the agent's answer: the first bytes show what answered instead,
    // when the trace may show what came off the line.
    s = "raw " + std::to_string(count) + " bytes";
    if (WireTrace().data) s += " " + ShortHex(answer, count);
    if (count < answerSize) s += " (time-out: " + std::to_string(count) + " of " + std::to_string(answerSize) + ")";
  }
  WriteLine(context, "->", s);
}

void TraceRequest(WireTraceContext* context, const uint8_t* payload, uint32_t length) {
  try {
    WriteLine(context, "<-", DescribeRequest(context, payload, length, WireTrace().data));
  } catch (const std::bad_alloc&) {
  }
}

// Leaves the context alone, so the repeated answer is still described with the phase of the
// original request.
void TraceResendRequest(WireTraceContext* context) { WriteLine(context, "<-", "resend request"); }

void TraceResponse(WireTraceContext* context, const uint8_t* bytes, uint32_t count, uint32_t wanted,
                   uint32_t expected) {
  try {
    const bool data = WireTrace().data;
    std::string s;
    const uint32_t start = count >= 4 ? LoadLe32(bytes) : 0;
    if (count >= 4 && start == SDSC_FRAME_RESEND) {
      s = "resend request";
    } else if (count < wanted) {
      s = "time-out: " + std::to_string(count) + " of " + std::to_string(wanted) + " bytes";
      if (count > 0 && data) s += " " + ShortHex(bytes, count);
    } else if (start != SDSC_FRAME_MAGIC) {
      s = "raw " + std::to_string(count) + " bytes";
      if (data) s += " " + ShortHex(bytes, count);
    } else {
      const uint32_t frameLength = LoadLe16(bytes + 4);
      if (frameLength < SDSC_FRAME_OVERHEAD || frameLength > count) {
        s = "frame length=" + std::to_string(frameLength) + " (not within the " + std::to_string(count) +
            " bytes read)";
      } else {
        // The digest first: a damaged frame's bytes are not decoded.
        const bool verified = VerifyFrame(bytes, frameLength) == 1;
        const uint32_t payloadLength = frameLength - SDSC_FRAME_OVERHEAD;
        s = DescribeResponse(context, bytes + 6, payloadLength, expected, data, verified);
        if (!verified) s += " (digest mismatch)";
      }
    }
    WriteLine(context, "->", s);
  } catch (const std::bad_alloc&) {
  }
}

void TraceGiveUp(WireTraceContext* context, int attempts) {
  // The mark "--" stands for neither direction: this line reports the outcome, not bytes on the
  // wire.
  WriteLine(context, "--", "no answer after " + std::to_string(attempts) + " attempts");
}

void FlushWireTrace() {
  if (!WireTraceOn()) return;
  TraceBuffer* buffer = Buffer();
  if (buffer == nullptr) return;
  const platform::CriticalSectionLock flushing(&buffer->writing);
  std::string text;
  uint64_t dropped = 0;
  {
    const platform::CriticalSectionLock held(&buffer->lock);
    text.swap(buffer->text);
    dropped = buffer->dropped;
    buffer->dropped = 0;
  }
  try {
    if (dropped != 0) {
      text += TraceTime(platform::WallClockMicros()) + " - -- " + std::to_string(dropped) +
              " trace lines dropped (more than the trace keeps, or more than the file took)\n";
    }
  } catch (const std::bad_alloc&) {
  }
  if (text.empty()) return;
  size_t written = 0;
  // A refused file takes nothing, not even the note of what was lost.
  if (!platform::AppendToPrivateFile(WireTrace().path.c_str(), text.data(), text.size(), &written)) return;
  if (written < text.size()) {
    const platform::CriticalSectionLock held(&buffer->lock);
    buffer->dropped += CountLines(text.data() + written, text.size() - written);
  }
}

}  // namespace sdsc
