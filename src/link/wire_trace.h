// The wire trace: on request (SDSC_TRACE=FILE), one decoded line per message
// the library sends to or reads from a phone, appended to FILE:
//
//   2026-12-25T23:50:51.123456Z COM5 <- TRANSMIT announce card=0 param=0 length=5
//   2026-12-25T23:50:51.124017Z COM5 -> TRANSMIT announce status=0x00000000
//
// "<-" goes to the phone, "->" comes from it; after the port, the text is
// the phone simulator's decoded wire log of the same message. The library
// adds what only it sees: time-outs, answers that are no message at all,
// giving up. APDUs and their responses carry PINs and keys: their bytes are
// left out unless SDSC_TRACE_DATA=1. Off, the trace costs one look at a
// setting read once per process.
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
// Bytes nobody asked for, dropped while waiting for the line to go quiet.
void TraceStaleInput(WireTraceContext* context, uint32_t count);
// A transaction abandoned after its last attempt.
void TraceGiveUp(WireTraceContext* context, int attempts);

// The decoded text of one message alone, given the phase of its exchange
// (0 for a single-exchange command; 1 header/announce, 2 fetch/body,
// 3 transmit fetch) and the response length expected; the phone simulator's
// wire log uses these too.
std::string DescribeRequestPhase(const uint8_t* payload, uint32_t length, int phase, bool data);
std::string DescribeResponsePhase(const uint8_t* payload, uint32_t length, int phase, uint32_t expected, bool data);
// Upper-case hex digits, two a byte.
std::string HexText(const uint8_t* bytes, size_t count);

// The decoded texts (no time, no port), as the trace writes them, following
// the exchange under way in context.
std::string DescribeRequest(WireTraceContext* context, const uint8_t* payload, uint32_t length, bool data);
std::string DescribeResponse(WireTraceContext* context, const uint8_t* payload, uint32_t length, uint32_t expected,
                             bool data);
// "2026-12-25T23:50:51.123456Z".
std::string TraceTime(uint64_t microsSinceEpoch);

}  // namespace sdsc
