// The wire trace: on request (SDSC_TRACE=FILE), one decoded line per message
// the library sends to or reads from a phone, appended to FILE:
//
//   2026-12-25T23:50:51.123456Z COM5 <- TRANSMIT announce card=0 param=0 length=5
//   2026-12-25T23:50:51.124017Z COM5 -> TRANSMIT announce status=0x00000000
//
// "<-" goes to the phone, "->" comes from it; after the port, the text is
// the phone simulator's decoded wire log of the same message. The library
// adds what only it sees: time-outs, answers that are no message at all,
// giving up. APDUs and their responses carry PINs and keys: without
// SDSC_TRACE_DATA=1 nothing that came off the line is written as bytes
// (no response data, no raw answer), and of an answer that is not a verified
// frame echoing the request (a damaged digest, another command word) only
// its command word, status and length. Off, the trace costs one look at a
// setting read once per process.
//
// The lines are kept in memory (at most kWireTraceBufferLimit bytes; lines
// beyond it are counted and the count written instead) and written out as
// each export returns, when it holds no machine-wide mutex, so that the
// trace file never makes another process wait. The file is written only
// when it is a regular file of the process's user that nobody else may read
// (platform/diagnostic_file.h), without waiting: what a full or slow file
// does not take at once is dropped and counted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace sdsc {

struct WireTraceSetting {
  bool on = false;
  bool data = false;  // APDU bytes too
  std::string path;
};

// Read from the environment at the first call, then kept for the process.
const WireTraceSetting& WireTrace();
inline bool WireTraceOn() { return WireTrace().on; }

// The most the trace keeps between two flushes: a listing of every port
// with a probe, a card query and time-outs fits many times.
constexpr size_t kWireTraceBufferLimit = 256 * 1024;

// Writes out what the trace keeps, and the count of lines dropped since the
// last flush. Never waits for the file; takes only the trace's own locks.
void FlushWireTrace();

// Declared first in every export, so that the flush comes after the export
// has let go of everything it held.
struct WireTraceFlushAtReturn {
  WireTraceFlushAtReturn() = default;
  ~WireTraceFlushAtReturn() { FlushWireTrace(); }
  WireTraceFlushAtReturn(const WireTraceFlushAtReturn&) = delete;
  WireTraceFlushAtReturn& operator=(const WireTraceFlushAtReturn&) = delete;
};

// What the trace of one channel knows of the exchange under way, so that it
// names the phases of a two-phase command or a transmit as the phone agent
// does.
struct WireTraceContext {
  char port[12] = {};
  uint32_t lastCode = 0;
  int lastPhase = 0;  // of the last request: 1 header/announce, 2 fetch/body, 3 transmit fetch
  // A two-phase command whose header announced data: its fetch is the same request.
  uint8_t header[12] = {};
  uint32_t headerLength = 0;
  // The transmit sequence: 0 idle, 1 body awaited (of announced bytes), 2 fetch awaited.
  int transmit = 0;
  uint32_t announced = 0;
};

// Starts a channel's trace afresh on the port (at most 11 characters kept).
void WireTraceStart(WireTraceContext* context, const char* port);
// A probe word written, and the answer read (count of the answerSize bytes
// asked for; the echo checked against the word).
void TraceProbeWord(WireTraceContext* context, const char* word, bool nameWord);
void TraceProbeAnswer(WireTraceContext* context, const char* word, bool nameWord, const uint8_t* answer, uint32_t count,
                      uint32_t answerSize);
// A request payload written in a frame, or the resend request.
void TraceRequest(WireTraceContext* context, const uint8_t* payload, uint32_t length);
void TraceResendRequest(WireTraceContext* context);
// What one read brought: count of the wanted frame bytes, for a response
// payload of expected bytes.
void TraceResponse(WireTraceContext* context, const uint8_t* bytes, uint32_t count, uint32_t wanted, uint32_t expected);
// A transaction abandoned after its last attempt.
void TraceGiveUp(WireTraceContext* context, int attempts);

// How much of an answer's payload a trace line shows.
enum class ResponseDetail {
  Envelope,  // command word, status, length
  Fields,    // and the command's fields, without data bytes
  Data,      // and the data bytes too
};

// The decoded text of one message alone, given the phase of its exchange
// (0 for a single-exchange command; 1 header/announce, 2 fetch/body,
// 3 transmit fetch) and the response length expected; the phone simulator's
// wire log uses these too.
std::string DescribeRequestPhase(const uint8_t* payload, uint32_t length, int phase, bool data);
std::string DescribeResponsePhase(const uint8_t* payload, uint32_t length, int phase, uint32_t expected,
                                  ResponseDetail detail);
inline std::string DescribeResponsePhase(const uint8_t* payload, uint32_t length, int phase, uint32_t expected,
                                         bool data) {
  return DescribeResponsePhase(payload, length, phase, expected, data ? ResponseDetail::Data : ResponseDetail::Fields);
}
// Upper-case hex digits, two a byte.
std::string HexText(const uint8_t* bytes, size_t count);

// The decoded texts (no time, no port), as the trace writes them, following
// the exchange under way in context. `verified`: the answer came in a frame
// whose digest held; only then are its fields decoded (without `data`) and
// the exchange's sequence moved on.
std::string DescribeRequest(WireTraceContext* context, const uint8_t* payload, uint32_t length, bool data);
std::string DescribeResponse(WireTraceContext* context, const uint8_t* payload, uint32_t length, uint32_t expected,
                             bool data, bool verified = true);
// "2026-12-25T23:50:51.123456Z".
std::string TraceTime(uint64_t microsSinceEpoch);

}  // namespace sdsc
