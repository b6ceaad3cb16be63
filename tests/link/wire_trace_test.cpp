// The wire trace: the decoded text of each request and answer (the phases of
// two-phase commands and transmits named as the phone agent names them, APDU
// bytes only when asked for), its time stamps, and the lines a transaction
// writes to the trace file for resends, time-outs and giving up. The trace
// is switched on for this program before the library first looks at it.
#include "link/wire_trace.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "brevoxa_sm.h"
#include "link/frame.h"
#include "link/protocol.h"
#include "link/transact.h"
#include "platform/diagnostic_file.h"
#include "tests/link/trace_file_of_program.h"
#include "tests/support/scripted_channel.h"

namespace sdsc {
namespace {

using Bytes = std::vector<uint8_t>;

// Before any test runs, so that the library's first look finds it.
const std::string kTraceFile = test::SetTraceFileOfProgram("sdsc-wire-trace-test");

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
  const Bytes apdu = {0x00, 0xA4, 0x04, 0x00};
  const Step steps[] = {
      {Words({SDSC_CMD_QUERY_CARD}), Append(Words({SDSC_CMD_QUERY_CARD, 0, 1, 2}), {'E', ':'}), 18, "QUERY_CARD",
       "QUERY_CARD status=0x00000000 cards=1 drive-length=2 drive=E:"},
      {Append(Words({SDSC_CMD_OPEN_CARD, 2}), {'E', ':'}), Words({SDSC_CMD_OPEN_CARD, 0, 0}), 12,
       "OPEN_CARD drive=E:", "OPEN_CARD status=0x00000000 card=0"},
      {Words({SDSC_CMD_GET_SDK_VERSION}), Words({SDSC_CMD_GET_SDK_VERSION, 0, 4}), 12, "GET_SDK_VERSION header",
       "GET_SDK_VERSION header status=0x00000000 data-length=4"},
      {Words({SDSC_CMD_GET_SDK_VERSION}), Append(Words({SDSC_CMD_GET_SDK_VERSION, 0, 4}), {1, 0, 2, 0}), 16,
       "GET_SDK_VERSION fetch", "GET_SDK_VERSION fetch status=0x00000000 data-length=4"},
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
  WireTraceContext context;
  for (const Step& s : steps) {
    EXPECT_EQ(DescribeRequest(&context, s.request.data(), uint32_t(s.request.size()), false), s.requestText);
    EXPECT_EQ(DescribeResponse(&context, s.answer.data(), uint32_t(s.answer.size()), s.expected, false), s.answerText);
  }
}

TEST(WireTraceText, ApduBytesOnlyWhenAskedFor) {
  const Bytes announce = Words({SDSC_CMD_TRANSMIT, 0, 0, 20});
  const Bytes body = Append(Words({SDSC_CMD_TRANSMIT}), Bytes(20, 0xAB));
  const Bytes bodyAnswer = Words({SDSC_CMD_TRANSMIT, 0, 3});
  const Bytes fetchAnswer = Append(Words({SDSC_CMD_TRANSMIT, 0, 3}), {0x01, 0x90, 0x00});
  for (bool data : {false, true}) {
    WireTraceContext context;
    DescribeRequest(&context, announce.data(), uint32_t(announce.size()), data);
    DescribeResponse(&context, Words({SDSC_CMD_TRANSMIT, 0}).data(), 8, 8, data);
    EXPECT_EQ(DescribeRequest(&context, body.data(), uint32_t(body.size()), data),
              data ? "TRANSMIT body length=20 apdu=ABABABABABABABABABABABABABABABAB..." : "TRANSMIT body length=20");
    DescribeResponse(&context, bodyAnswer.data(), 12, 12, data);
    DescribeRequest(&context, Words({SDSC_CMD_TRANSMIT}).data(), 4, data);
    EXPECT_EQ(DescribeResponse(&context, fetchAnswer.data(), 15, 15, data),
              data ? "TRANSMIT fetch status=0x00000000 data-length=3 data=019000"
                   : "TRANSMIT fetch status=0x00000000 data-length=3");
    // Every command's data bytes came off the line, not only a transmit's.
    const Bytes flashId = Append(Words({SDSC_CMD_GET_FLASH_ID, 0, 2}), {0x5A, 0xA5});
    DescribeRequest(&context, Words({SDSC_CMD_GET_FLASH_ID, 0}).data(), 8, data);
    EXPECT_EQ(DescribeResponse(&context, flashId.data(), 14, 14, data),
              data ? "GET_FLASH_ID status=0x00000000 data-length=2 data=5AA5"
                   : "GET_FLASH_ID status=0x00000000 data-length=2");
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

// The trace file's lines once the trace has written out what it keeps.
std::vector<std::string> TraceFileLines() {
  FlushWireTrace();
  std::vector<std::string> lines;
  std::ifstream in(kTraceFile, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    // The text after the time and the port.
    const size_t first = line.find(' ');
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
  std::remove(kTraceFile.c_str());
  const Bytes request = Words({SDSC_CMD_GET_SCIO_TYPE, 0});
  const Bytes answer = Words({SDSC_CMD_GET_SCIO_TYPE, 0, 3});
  Bytes damaged = FrameOf(answer);
  damaged.back() ^= 1;
  Bytes resend = Words({SDSC_FRAME_RESEND});
  resend.resize(answer.size() + SDSC_FRAME_OVERHEAD, 0);

  test::ScriptedChannel channel;
  WireTraceStart(channel.TraceContext(), "COM9");
  channel.QueueRead(resend);
  channel.QueueRead(damaged);
  channel.QueueTimeout();
  channel.QueueRead(FrameOf(answer));
  uint8_t response[64];
  uint32_t length = uint32_t(answer.size());
  ASSERT_EQ(Transact(&channel, request.data(), uint32_t(request.size()), response, &length), SDSC_SUCCESS);
  uint32_t lost = uint32_t(answer.size());
  ASSERT_EQ(Transact(&channel, request.data(), uint32_t(request.size()), response, &lost), SDSC_ERR_COMMUNICATION);

  const std::vector<std::string> expected = {
      "<- GET_SCIO_TYPE card=0",
      "-> resend request",
      "<- GET_SCIO_TYPE card=0",
      "-> GET_SCIO_TYPE status=0x00000000 length=12 (digest mismatch)",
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
  EXPECT_EQ(first.find(" COM9 <- "), 27u) << first;
  in.close();
  std::remove(kTraceFile.c_str());
}

// A card's answer that must never reach the trace as bytes: the response
// APDU "SECRET" 90 00, as a transmit's fetch carries it.
const Bytes kSecret = {'S', 'E', 'C', 'R', 'E', 'T', 0x90, 0x00};

struct HostileAnswer {
  const char* what;
  Bytes answer;      // what the read brings (a frame or not)
  const char* line;  // the trace's line for it
};

// Answers of a phone that garbles or mislabels the fetch of a transmit, each
// traced without a byte of the card's answer in any form (hex, text, a
// number decoded as another command's field).
TEST(WireTraceFile, NoAnswerBytesWithoutTraceData) {
  ASSERT_TRUE(WireTraceOn());
  ASSERT_FALSE(WireTrace().data);
  const Bytes fetch = Append(Words({SDSC_CMD_TRANSMIT, 0, uint32_t(kSecret.size())}), kSecret);
  auto relabelled = [&](uint32_t code) {
    Bytes payload = fetch;
    StoreLe32(payload.data(), code);
    return payload;
  };
  auto damaged = [](Bytes frame) {
    frame.back() ^= 1;
    return frame;
  };
  const size_t wanted = fetch.size() + SDSC_FRAME_OVERHEAD;
  Bytes notAFrame = fetch;
  notAFrame.resize(wanted, 0);
  const HostileAnswer cases[] = {
      // One flipped bit in the command word: TRANSMIT reads as GET_SDK_VERSION, and the digest fails.
      {"a flipped bit in the command word", damaged(FrameOf(relabelled(SDSC_CMD_TRANSMIT ^ 1))),
       "-> GET_SDK_VERSION status=0x00000000 length=20 (digest mismatch)"},
      {"a damaged digest", damaged(FrameOf(fetch)), "-> TRANSMIT fetch status=0x00000000 length=20 (digest mismatch)"},
      // Verified, but another command's word: its fields would be the card's bytes.
      {"another command word", FrameOf(relabelled(SDSC_CMD_QUERY_CARD)), "-> QUERY_CARD status=0x00000000 length=20"},
      {"an unknown command word", FrameOf(relabelled(0x00017777)), "-> command 0x00017777 status=0x00000000 length=20"},
      {"no frame at all", notAFrame, "-> raw 46 bytes"},
      {"a short answer", fetch, "-> time-out: 20 of 46 bytes"},
  };
  for (const HostileAnswer& c : cases) {
    SCOPED_TRACE(c.what);
    std::remove(kTraceFile.c_str());
    test::ScriptedChannel channel;
    WireTraceStart(channel.TraceContext(), "COM9");
    // The announcement and body of a transmit, then the fetch.
    const Bytes requests[] = {Words({SDSC_CMD_TRANSMIT, 0, 0, 4}), Words({SDSC_CMD_TRANSMIT, 0x80CA9F7F})};
    const Bytes answers[] = {Words({SDSC_CMD_TRANSMIT, 0}), Words({SDSC_CMD_TRANSMIT, 0, uint32_t(kSecret.size())})};
    for (int i = 0; i < 2; ++i) {
      channel.QueueRead(FrameOf(answers[i]));
      uint8_t response[64];
      uint32_t length = uint32_t(answers[i].size());
      ASSERT_EQ(Transact(&channel, requests[i].data(), uint32_t(requests[i].size()), response, &length), SDSC_SUCCESS);
    }
    channel.QueueRead(c.answer);
    channel.QueueRead(FrameOf(fetch));
    uint8_t response[64];
    uint32_t length = uint32_t(fetch.size());
    const Bytes request = Words({SDSC_CMD_TRANSMIT});
    Transact(&channel, request.data(), uint32_t(request.size()), response, &length);
    const std::vector<std::string> lines = TraceFileLines();
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[5], c.line);
    for (const std::string& line : lines) {
      EXPECT_EQ(line.find(HexText(kSecret.data(), 4)), std::string::npos) << line;
      EXPECT_EQ(line.find("SECR"), std::string::npos) << line;
      EXPECT_EQ(line.find(std::to_string(LoadLe32(kSecret.data()))), std::string::npos) << line;
      EXPECT_EQ(line.find("data="), std::string::npos) << line;
    }
  }
  std::remove(kTraceFile.c_str());
}

TEST(WireTraceFile, ProbeAnswersThatAreNoEchoShowNoBytes) {
  std::remove(kTraceFile.c_str());
  WireTraceContext context;
  WireTraceStart(&context, "COM9");
  const Bytes talk = {'\r', '\n', 'S', 'E', 'C', 'R', 'E', 'T'};
  TraceProbeAnswer(&context, SDSC_PROBE_LINK_WORD, false, talk.data(), uint32_t(talk.size()), SDSC_PROBE_WORD_SIZE);
  Bytes full(SDSC_PROBE_WORD_SIZE, 'S');
  TraceProbeAnswer(&context, SDSC_PROBE_LINK_WORD, false, full.data(), uint32_t(full.size()), SDSC_PROBE_WORD_SIZE);
  const std::vector<std::string> expected = {"-> raw 8 bytes (time-out: 8 of 19)", "-> raw 19 bytes"};
  EXPECT_EQ(TraceFileLines(), expected);
  std::remove(kTraceFile.c_str());
}

// Lines beyond what the trace keeps between two flushes are counted, and
// the count is written in their place.
TEST(WireTraceFile, ABufferThatIsFullDropsLinesAndSaysHowMany) {
  std::remove(kTraceFile.c_str());
  WireTraceContext context;
  WireTraceStart(&context, "COM9");
  size_t kept = 0;
  size_t made = 0;
  for (size_t bytes = 0; bytes < kWireTraceBufferLimit + 4096; ++made) {
    TraceResendRequest(&context);
    bytes += 27 + 1 + 4 + 1 + 2 + 1 + std::strlen("resend request") + 1;
    if (bytes <= kWireTraceBufferLimit) ++kept;
  }
  const std::vector<std::string> lines = TraceFileLines();
  ASSERT_EQ(lines.size(), kept + 1);
  EXPECT_EQ(lines.back(), "-- " + std::to_string(made - kept) +
                              " trace lines dropped (more than the trace keeps, or more than the file took)");
  // The next flush starts afresh.
  std::remove(kTraceFile.c_str());
  TraceResendRequest(&context);
  EXPECT_EQ(TraceFileLines(), std::vector<std::string>{"<- resend request"});
  std::remove(kTraceFile.c_str());
}

// What the trace file may be: a regular file of this user that nobody else
// may read, reached without a link; everything else is refused at once,
// with nothing written anywhere.
std::string FileText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

bool Append(const std::string& path, const std::string& text, size_t* written) {
  return platform::AppendToPrivateFile(path.c_str(), text.data(), text.size(), written);
}

void ExpectRefused(const std::string& path) {
  SCOPED_TRACE(path);
  size_t written = 99;
  EXPECT_FALSE(Append(path, "planted PIN 1234\n", &written));
  EXPECT_EQ(written, 0u);
}

#ifndef _WIN32
class TraceFileRules : public testing::Test {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sdsc-trace-rules.XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override {
    const std::string command = "rm -rf '" + dir_ + "'";
    EXPECT_EQ(std::system(command.c_str()), 0);
  }
  std::string Path(const char* name) const { return dir_ + "/" + name; }
  void Make(const char* name, const std::string& text, mode_t mode) {
    std::ofstream(Path(name), std::ios::binary) << text;
    ASSERT_EQ(::chmod(Path(name).c_str(), mode), 0);
  }
  std::string dir_;
};

TEST_F(TraceFileRules, AMissingFileIsMadeForItsOwnerAlone) {
  const mode_t mask = ::umask(0);
  size_t written = 0;
  EXPECT_TRUE(Append(Path("trace"), "one\n", &written));
  EXPECT_EQ(written, 4u);
  EXPECT_TRUE(Append(Path("trace"), "two\n", &written));
  EXPECT_EQ(FileText(Path("trace")), "one\ntwo\n");
  struct stat status;
  ASSERT_EQ(::stat(Path("trace").c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0600u);
  ::umask(mask);
}

TEST_F(TraceFileRules, WhatIsNoPrivateRegularFileIsRefused) {
  Make("target", "kept\n", 0600);
  Make("open-to-group", "kept\n", 0640);
  Make("open-to-all", "kept\n", 0666);
  ASSERT_EQ(::symlink(Path("target").c_str(), Path("link").c_str()), 0);
  ASSERT_EQ(::symlink(Path("nowhere").c_str(), Path("dangling").c_str()), 0);
  ASSERT_EQ(::link(Path("target").c_str(), Path("second-name").c_str()), 0);
  ASSERT_EQ(::mkdir(Path("directory").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo(Path("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo(Path("read-fifo").c_str(), 0600), 0);
  // A reader on the second FIFO: an open for writing would succeed there.
  const int reader = ::open(Path("read-fifo").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  for (const char* name :
       {"open-to-group", "open-to-all", "link", "dangling", "second-name", "directory", "fifo", "read-fifo"}) {
    ExpectRefused(Path(name));
  }
  EXPECT_EQ(FileText(Path("target")), "kept\n");
  EXPECT_EQ(FileText(Path("open-to-all")), "kept\n");
  struct stat status;
  EXPECT_NE(::lstat(Path("nowhere").c_str(), &status), 0) << "a dangling link's target was made";
  char byte;
  EXPECT_LT(::read(reader, &byte, 1), 1);
  ::close(reader);
}

// A file or a link that another user planted in a sticky, world-writable
// directory (as /tmp is): neither is written, and the link's target stays as
// it was. As root only, who can give them to nobody.
TEST_F(TraceFileRules, FilesAndLinksOfAnotherUserAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  ASSERT_EQ(::chmod(dir_.c_str(), 01777), 0);
  Make("rootonly", "secret\n", 0600);
  Make("planted", "", 0600);
  ASSERT_EQ(::chown(Path("planted").c_str(), 65534, 65534), 0);
  ASSERT_EQ(::symlink(Path("rootonly").c_str(), Path("planted-link").c_str()), 0);
  ASSERT_EQ(::lchown(Path("planted-link").c_str(), 65534, 65534), 0);
  for (const char* name : {"planted", "planted-link"}) ExpectRefused(Path(name));
  EXPECT_EQ(FileText(Path("planted")), "");
  EXPECT_EQ(FileText(Path("rootonly")), "secret\n");
}
#else
// The Windows counterparts: a directory, a pipe and a device at the path
// are refused, a file is made and appended to.
TEST(TraceFileRules, WhatIsNoFileOnADiskIsRefused) {
  char dir[MAX_PATH + 1] = {};
  ASSERT_NE(GetTempPathA(sizeof dir, dir), 0u);
  const std::string base = std::string(dir) + "sdsc-trace-rules-" + std::to_string(GetCurrentProcessId());
  const std::string file = base + "-file";
  const std::string directory = base + "-dir";
  DeleteFileA(file.c_str());
  ASSERT_TRUE(CreateDirectoryA(directory.c_str(), nullptr));
  const std::string pipeName = "\\\\.\\pipe\\sdsc-trace-rules-" + std::to_string(GetCurrentProcessId());
  HANDLE pipe =
      CreateNamedPipeA(pipeName.c_str(), PIPE_ACCESS_INBOUND, PIPE_TYPE_BYTE | PIPE_NOWAIT, 1, 4096, 4096, 0, nullptr);
  ASSERT_NE(pipe, INVALID_HANDLE_VALUE);
  size_t written = 0;
  EXPECT_TRUE(Append(file, "one\n", &written));
  EXPECT_EQ(written, 4u);
  EXPECT_TRUE(Append(file, "two\n", &written));
  EXPECT_EQ(FileText(file), "one\ntwo\n");
  for (const std::string& path : {directory, pipeName, std::string("NUL")}) ExpectRefused(path);
  CloseHandle(pipe);
  DeleteFileA(file.c_str());
  RemoveDirectoryA(directory.c_str());
}
#endif

}  // namespace
}  // namespace sdsc
