// The wire trace: the decoded text of each request and answer (the phases of
// two-phase commands and transmits named as the phone agent names them, APDU
// bytes only when asked for), its time stamps, and the lines a transaction
// writes to the trace file for resends, time-outs and giving up. The trace
// is switched on for this program before the library first looks at it.
#include "link/wire_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#endif

#include "brevoxa_sm.h"
#include "link/frame.h"
#include "link/protocol.h"
#include "link/transact.h"
#include "tests/support/scripted_channel.h"

namespace sdsc {
namespace {

using Bytes = std::vector<uint8_t>;

// Settles the path once: the static's initializer names the file, puts the name into SDSC_TRACE
// and deletes any leftover file, and later calls just return the stored string. The process id in
// the name keeps test programs that run at the same time apart.
std::string TracePath() {
  static const std::string path = [] {
#ifdef _WIN32
    char dir[MAX_PATH + 1] = {};
    // The path from GetTempPathA already ends in a backslash, so no separator is added here,
    // unlike in the other branch.
    GetTempPathA(sizeof dir, dir);
    std::string p = std::string(dir) + "sdsc-wire-trace-test-" + std::to_string(GetCurrentProcessId());
    SetEnvironmentVariableA("SDSC_TRACE", p.c_str());
#else
    const char* tmp = std::getenv("TMPDIR");
    std::string p = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sdsc-wire-trace-test-" +
                    std::to_string(getpid());
    setenv("SDSC_TRACE", p.c_str(), 1);
    unsetenv("SDSC_TRACE_DATA");
#endif
    std::remove(p.c_str());
    return p;
  }();
  return path;
}
// Before any test runs, so that the library's first look finds it.
const std::string kTraceFile = TracePath();

// Lays each value out as four little-endian bytes, word k at offset 4k: {0x12345678} becomes 78 56
// 34 12.
Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes out(words.size() * 4);
  size_t i = 0;
  for (uint32_t w : words) StoreLe32(out.data() + 4 * i++, w);
  return out;
}

// Takes its first argument by value, so constants passed in stay unchanged and calls can be
// nested.
Bytes Append(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct Step {
  Bytes request;
  Bytes answer;
  // The answer length the caller counts on. It equals the answer's size in every step but the
  // CLOSE_CARD answer of four bytes, where 8 are expected and the text gives the length instead of
  // a status.
  uint32_t expected;
  const char* requestText;
  const char* answerText;
};

TEST(WireTraceText, PhasesAsTheAgentNamesThem) {
  // These four bytes and the eight 0x11 bytes appended below make the 12-byte body. With its
  // command word that request is 16 bytes, just like the four words of an announcement.
  const Bytes apdu = {0x00, 0xA4, 0x04, 0x00};
  const Step steps[] = {
      {Words({SDSC_CMD_QUERY_CARD}), Append(Words({SDSC_CMD_QUERY_CARD, 0, 1, 2}), {'E', ':'}), 18, "QUERY_CARD",
       "QUERY_CARD status=0x00000000 cards=1 drive-length=2 drive=E:"},
      {Append(Words({SDSC_CMD_OPEN_CARD, 2}), {'E', ':'}), Words({SDSC_CMD_OPEN_CARD, 0, 0}), 12,
       "OPEN_CARD drive=E:", "OPEN_CARD status=0x00000000 card=0"},
      {Words({SDSC_CMD_GET_SDK_VERSION}), Words({SDSC_CMD_GET_SDK_VERSION, 0, 4}), 12, "GET_SDK_VERSION header",
       "GET_SDK_VERSION header status=0x00000000 data-length=4"},
      {Words({SDSC_CMD_GET_SDK_VERSION}), Append(Words({SDSC_CMD_GET_SDK_VERSION, 0, 4}), {1, 0, 2, 0}), 16,
       "GET_SDK_VERSION fetch", "GET_SDK_VERSION fetch status=0x00000000 data-length=4 data=01000200"},
      // A header that announces nothing has no fetch: the same request is a header again.
      {Words({SDSC_CMD_GET_SDK_VERSION}), Words({SDSC_CMD_GET_SDK_VERSION, 0, 0}), 12, "GET_SDK_VERSION header",
       "GET_SDK_VERSION header status=0x00000000 data-length=0"},
      {Words({SDSC_CMD_GET_SDK_VERSION}), Words({SDSC_CMD_GET_SDK_VERSION, 0, 0}), 12, "GET_SDK_VERSION header",
       "GET_SDK_VERSION header status=0x00000000 data-length=0"},
      // A body of 12 APDU bytes is as long as an announcement: the sequence tells them apart.
      {Words({SDSC_CMD_TRANSMIT, 0, 7, 12}), Words({SDSC_CMD_TRANSMIT, 0}), 8,
       "TRANSMIT announce card=0 param=7 length=12", "TRANSMIT announce status=0x00000000"},
      {Append(Words({SDSC_CMD_TRANSMIT}), Append(apdu, Bytes(8, 0x11))), Words({SDSC_CMD_TRANSMIT, 0, 2}), 12,
       "TRANSMIT body length=12", "TRANSMIT body status=0x00000000 data-length=2"},
      {Words({SDSC_CMD_TRANSMIT}), Append(Words({SDSC_CMD_TRANSMIT, 0, 2}), {0x90, 0x00}), 14, "TRANSMIT fetch",
       "TRANSMIT fetch status=0x00000000 data-length=2"},
      // A refused announcement ends the sequence.
      {Words({SDSC_CMD_TRANSMIT, 3, 0, 5}), Words({SDSC_CMD_TRANSMIT, 0x00FD0101}), 8,
       "TRANSMIT announce card=3 param=0 length=5", "TRANSMIT announce status=0x00FD0101"},
      {Words({SDSC_CMD_CLOSE_CARD, 0}), Words({SDSC_CMD_CLOSE_CARD, 0}), 8, "CLOSE_CARD card=0",
       "CLOSE_CARD status=0x00000000"},
      {Words({SDSC_CMD_CLOSE_CARD}), Words({SDSC_CMD_CLOSE_CARD}), 8, "CLOSE_CARD (length 4) card=0",
       "CLOSE_CARD (length 4)"},
      {Words({0x12345678}), Words({0x12345678, 0}), 8, "command 0x12345678 length=4",
       "command 0x12345678 status=0x00000000"},
  };
  // One context serves all steps, so their order is part of the test: the same four-byte
  // GET_SDK_VERSION request reads as a fetch only after a header answer that announced data.
  WireTraceContext context;
  for (const Step& s : steps) {
    // The request goes first because its answer is named by the phase the context has reached. The
    // false flag withholds APDU bytes only; the version bytes still appear as data=01000200.
    EXPECT_EQ(DescribeRequest(&context, s.request.data(), uint32_t(s.request.size()), false), s.requestText);
    EXPECT_EQ(DescribeResponse(&context, s.answer.data(), uint32_t(s.answer.size()), s.expected, false), s.answerText);
  }
}

// Plays one transmit sequence with the flag off and then on. The 20-byte body also shows the cut:
// 16 bytes are printed as 32 hex digits, followed by dots.
TEST(WireTraceText, ApduBytesOnlyWhenAskedFor) {
  const Bytes announce = Words({SDSC_CMD_TRANSMIT, 0, 0, 20});
  const Bytes body = Append(Words({SDSC_CMD_TRANSMIT}), Bytes(20, 0xAB));
  const Bytes bodyAnswer = Words({SDSC_CMD_TRANSMIT, 0, 3});
  const Bytes fetchAnswer = Append(Words({SDSC_CMD_TRANSMIT, 0, 3}), {0x01, 0x90, 0x00});
  for (bool data : {false, true}) {
    // A fresh context for each pass, so the second sequence takes over no phase from the first.
    WireTraceContext context;
    DescribeRequest(&context, announce.data(), uint32_t(announce.size()), data);
    // The temporary vector lives until the end of this statement, so its pointer is valid
    // throughout the call.
    DescribeResponse(&context, Words({SDSC_CMD_TRANSMIT, 0}).data(), 8, 8, data);
    EXPECT_EQ(DescribeRequest(&context, body.data(), uint32_t(body.size()), data),
              data ? "TRANSMIT body length=20 apdu=ABABABABABABABABABABABABABABABAB..." : "TRANSMIT body length=20");
    DescribeResponse(&context, bodyAnswer.data(), 12, 12, data);
    DescribeRequest(&context, Words({SDSC_CMD_TRANSMIT}).data(), 4, data);
    EXPECT_EQ(DescribeResponse(&context, fetchAnswer.data(), 15, 15, data),
              data ? "TRANSMIT fetch status=0x00000000 data-length=3 data=019000"
                   : "TRANSMIT fetch status=0x00000000 data-length=3");
  }
}

// The argument counts microseconds since 1970. 951782400123456 is 951782400 seconds, the start of
// a leap day in a century year, plus 123456 microseconds; the last case checks that a fraction of
// 1 is padded to 000001.
TEST(WireTraceText, TimesInUtc) {
  EXPECT_EQ(TraceTime(0), "1970-01-01T00:00:00.000000Z");
  EXPECT_EQ(TraceTime(951782400123456ull), "2000-02-29T00:00:00.123456Z");
  EXPECT_EQ(TraceTime(1798243851000001ull), "2026-12-26T00:10:51.000001Z");
}

// Returns an empty list if the file cannot be opened, which then fails the comparison with the
// expected lines.
std::vector<std::string> TraceFileLines() {
  std::vector<std::string> lines;
  std::ifstream in(kTraceFile, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // The text after the time and the port.
    const size_t first = line.find(' ');
    // A line with fewer than two spaces is kept whole, so a malformed line shows up in the
    // comparison rather than being lost.
    const size_t second = first == std::string::npos ? first : line.find(' ', first + 1);
    lines.push_back(second == std::string::npos ? line : line.substr(second + 1));
  }
  return lines;
}

// Wraps a payload as the agent would send it, in a buffer of exactly the payload plus the frame
// overhead.
Bytes FrameOf(const Bytes& payload) {
  Bytes frame(payload.size() + SDSC_FRAME_OVERHEAD);
  uint32_t capacity = uint32_t(frame.size());
  EXPECT_EQ(BuildFrame(payload.data(), uint32_t(payload.size()), frame.data(), &capacity), SDSC_SUCCESS);
  return frame;
}

TEST(WireTraceFile, ResendsTimeOutsAndGivingUp) {
  ASSERT_TRUE(WireTraceOn());
  // Clears earlier output, so the list below must match the whole file.
  std::remove(kTraceFile.c_str());
  const Bytes request = Words({SDSC_CMD_GET_SCIO_TYPE, 0});
  const Bytes answer = Words({SDSC_CMD_GET_SCIO_TYPE, 0, 3});
  Bytes damaged = FrameOf(answer);
  // One flipped bit in the frame's last byte leaves the payload readable but breaks the digest
  // check, so the trace still decodes the answer.
  damaged.back() ^= 1;
  Bytes resend = Words({SDSC_FRAME_RESEND});
  // Padded with zeros to the size of the awaited answer frame: 12 payload bytes and 26 of
  // overhead, the 38 bytes named in the time-out lines.
  resend.resize(answer.size() + SDSC_FRAME_OVERHEAD, 0);

  test::ScriptedChannel channel;
  WireTraceStart(channel.TraceContext(), "COM9");
  // The first transaction uses up these four reads in order: a resend request makes it repeat its
  // own request, the damaged frame and the time-out each make it ask for a resend, and the last
  // read succeeds.
  channel.QueueRead(resend);
  channel.QueueRead(damaged);
  channel.QueueTimeout();
  channel.QueueRead(FrameOf(answer));
  uint8_t response[64];
  uint32_t length = uint32_t(answer.size());
  ASSERT_EQ(Transact(&channel, request.data(), uint32_t(request.size()), response, &length), SDSC_SUCCESS);
  // Nothing is queued any more, so each read times out. With no answer received at all, the
  // request itself is repeated, four times in total, before giving up.
  uint32_t lost = uint32_t(answer.size());
  ASSERT_EQ(Transact(&channel, request.data(), uint32_t(request.size()), response, &lost), SDSC_ERR_COMMUNICATION);

  // "<-" marks what the library sends and "->" what it receives. The first eight lines belong to
  // the successful transaction, the other nine to the lost one.
  const std::vector<std::string> expected = {
      "<- GET_SCIO_TYPE card=0",
      "-> resend request",
      "<- GET_SCIO_TYPE card=0",
      "-> GET_SCIO_TYPE status=0x00000000 value=3 (digest mismatch)",
      "<- resend request",
      "-> time-out: 0 of 38 bytes",
      "<- resend request",
      "-> GET_SCIO_TYPE status=0x00000000 value=3",
      "<- GET_SCIO_TYPE card=0",
      "-> time-out: 0 of 38 bytes",
      "<- GET_SCIO_TYPE card=0",
      "-> time-out: 0 of 38 bytes",
      "<- GET_SCIO_TYPE card=0",
      "-> time-out: 0 of 38 bytes",
      "<- GET_SCIO_TYPE card=0",
      "-> time-out: 0 of 38 bytes",
      "-- no answer after 4 attempts",
  };
  EXPECT_EQ(TraceFileLines(), expected);
  std::ifstream in(kTraceFile);
  std::string first;
  std::getline(in, first);
  // The time stamp is 27 characters long, so the space before the port name stands at index 27.
  EXPECT_EQ(first.find(" COM9 <- "), 27u) << first;
  // Closed before the removal, since Windows does not delete a file that is still open this way.
  in.close();
  std::remove(kTraceFile.c_str());
}

}  // namespace
}  // namespace sdsc
