// The simulator's phone agent against the library's own serial channel,
// frames and transaction engine, through a pty, in process.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "brevoxa_sm.h"
#include "link/frame.h"
#include "link/protocol.h"
#include "link/serial_channel.h"
#include "link/transact.h"
#include "tools/phonesim/card_model.h"
#include "tools/phonesim/phone_agent.h"
#include "tools/phonesim/scenario_text.h"
#include "tools/phonesim/simulator.h"

namespace sdsc::phonesim {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Each word goes in as four little-endian bytes, so Words({SDSC_CMD_OPEN_CARD, 2}) is an 8-byte
// request body. Every request and expected answer in these tests is put together this way, with
// Cat adding bytes that are not whole words.
Bytes Words(std::initializer_list<uint32_t> words) {
  Bytes b(words.size() * 4);
  size_t i = 0;
  for (uint32_t w : words) StoreLe32(b.data() + 4 * i++, w);
  return b;
}
Bytes Cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
// Spaces in the literal only group digits for the reader: "0102030405 9000" has to come out as
// seven bytes. A literal that does not parse marks the test as failed but does not stop it.
Bytes H(const std::string& hex) {
  Bytes b;
  EXPECT_TRUE(ParseHex(hex, &b)) << hex;
  return b;
}
// A word that does not lie wholly inside the answer reads as 0xDEADBEEF instead of running past
// the end. AnswerFaults relies on this: an answer of length 0 must show that marker at offsets 0,
// 4 and 8.
uint32_t Word(const Bytes& b, size_t offset) {
  return b.size() >= offset + 4 ? LoadLe32(b.data() + offset) : 0xDEADBEEF;
}
double Seconds(Clock::time_point since) { return std::chrono::duration<double>(Clock::now() - since).count(); }

// Each test gets its own port directory and its own simulator, with a phone already on COM5. The
// simulator runs in this process, so a test can steer the agent through Do while it talks to the
// same agent through channel_.
class AgentTest : public testing::Test {
 protected:
  // SDSC_PORT_DIR must point at the fresh directory before a test opens a port, since the library
  // is given just the name "COM5". The variable belongs to the whole process and stays set after
  // the test.
  void SetUp() override {
    char templ[] = "/tmp/sdsc-phonesim-test.XXXXXX";
    ASSERT_NE(mkdtemp(templ), nullptr);
    dir_ = templ;
    setenv("SDSC_PORT_DIR", dir_.c_str(), 1);
    SimulatorOptions options;
    options.portDir = dir_;
    sim_ = std::make_unique<Simulator>(options);
    std::string error;
    ASSERT_TRUE(sim_->Start(&error)) << error;
    Do("phone COM5");
  }
  // The channel is closed while the simulator still serves the other end of the pty, and the
  // directory goes last, when nothing uses its entries any more.
  void TearDown() override {
    channel_.Close();
    sim_->Stop();
    std::filesystem::remove_all(dir_);
  }

  // Gives the reply's text followed by each of its lines with a newline. A refused command is a
  // non-fatal failure, so the test goes on; tests that expect a refusal call Execute themselves
  // and look at ok.
  std::string Do(const std::string& line) {
    Reply r = sim_->Execute(line);
    EXPECT_TRUE(r.ok) << line << ": " << r.text;
    std::string text = r.text;
    for (const auto& l : r.lines) text += l + "\n";
    return text;
  }
  std::vector<std::string> LogLines(const std::string& what = "log COM5") { return sim_->Execute(what).lines; }

  void OpenChannel(uint8_t profile = SDSC_PROFILE_COMMAND) { ASSERT_EQ(channel_.Open("COM5", profile), 0u); }
  // One transaction; the response in response_.
  uint32_t Call(const Bytes& request, uint32_t expected) {
    // length goes in as the number of bytes wanted and comes back as the number received, and
    // response_ is cut to that. When the result is not 0 the cut is skipped, so response_ keeps
    // its full expected size and must not be read as an answer.
    response_.assign(expected, 0);
    uint32_t length = expected;
    uint32_t rc = Transact(&channel_, request.data(), uint32_t(request.size()), response_.data(), &length);
    if (rc == 0) response_.resize(length);
    return rc;
  }
  // For exchanges that must succeed in full length with the command word repeated at offset 0. The
  // status word is left to the caller, because a refusal by the agent also arrives as a complete
  // answer. A failed ASSERT leaves this helper, not the test that called it.
  void CallOk(const Bytes& request, uint32_t expected) {
    ASSERT_EQ(Call(request, expected), 0u);
    ASSERT_EQ(response_.size(), expected);
    ASSERT_EQ(Word(response_, 0), Word(request, 0)) << "echo";
  }
  // Bytes read raw from the channel after writing these.
  Bytes WriteRead(const Bytes& out, uint32_t count) {
    // Goes around frames and Transact, for probe words and deliberately damaged frames. Fewer
    // bytes than asked for is not an error here: the result is cut to what came, and the caller
    // compares sizes.
    EXPECT_EQ(channel_.Write(out.data(), uint32_t(out.size())), 0u);
    Bytes in(count);
    uint32_t got = 0;
    EXPECT_EQ(channel_.Read(in.data(), count, &got), 0u);
    in.resize(got);
    return in;
  }
  void OpenCard() {
    // The request is the command, the length of the drive text and the text itself, 4 + 4 + 2
    // bytes. The answer's three words are echo, status and card index; the index stays in
    // response_ for the caller.
    CallOk(Cat(Words({SDSC_CMD_OPEN_CARD, 2}), Bytes{'E', ':'}), 12);
    ASSERT_EQ(Word(response_, 4), 0u);
  }
  // The three transactions of one APDU; the response APDU.
  Bytes Apdu(const Bytes& apdu, uint32_t param = 0) {
    // Announcement, body and fetch all carry the same command word, so their order is what gives
    // them meaning. The body's answer tells the response length n, and the fetch must then ask for
    // 12 + n bytes: for a bare 9000, n is 2 and the fetch reads 14. The card index is fixed at 0,
    // the one a default phone gives.
    CallOk(Words({SDSC_CMD_TRANSMIT, 0, param, uint32_t(apdu.size())}), 8);
    EXPECT_EQ(Word(response_, 4), 0u);
    CallOk(Cat(Words({SDSC_CMD_TRANSMIT}), apdu), 12);
    EXPECT_EQ(Word(response_, 4), 0u);
    uint32_t n = Word(response_, 8);
    // With nothing announced there is nothing to fetch, so the exchange ends after two
    // transactions.
    if (n == 0) return {};
    CallOk(Words({SDSC_CMD_TRANSMIT}), 12 + n);
    EXPECT_EQ(Word(response_, 8), n);
    return Bytes(response_.begin() + 12, response_.end());
  }

  std::string dir_;
  std::unique_ptr<Simulator> sim_;
  SerialChannel channel_;
  Bytes response_;
};

// --- Probe exchange --------------------------------------------------------

TEST_F(AgentTest, ProbeWordsAreAnswered) {
  OpenChannel(SDSC_PROFILE_PROBE);
  Bytes link(SDSC_PROBE_LINK_WORD, SDSC_PROBE_LINK_WORD + SDSC_PROBE_WORD_SIZE);
  Bytes name(SDSC_PROBE_NAME_WORD, SDSC_PROBE_NAME_WORD + SDSC_PROBE_WORD_SIZE);
  // A link word comes back unchanged, 19 bytes. A name word comes back followed by a five-byte
  // name field, which makes 24.
  EXPECT_EQ(WriteRead(link, 19), link);
  EXPECT_EQ(WriteRead(name, 24), Cat(name, Bytes{'N', 'O', 'K', 'I', 'A'}));
  channel_.Close();
  Do("phone COM5 name=AB");
  OpenChannel(SDSC_PROFILE_PROBE);
  // A name shorter than five characters is filled up with zero bytes, so the answer's length does
  // not depend on the name.
  EXPECT_EQ(WriteRead(name, 24), Cat(name, Bytes{'A', 'B', 0, 0, 0}));
  // Two entries, although three probe words were sent in this test: setting the phone up again
  // started a new log.
  auto log = LogLines();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find(" rx probe-name 5344"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find(" tx probe-name "), std::string::npos) << log[1];
}

TEST_F(AgentTest, MessagesArrivingInPiecesAreReassembled) {
  // The port itself, not a channel: a channel discards what has arrived
  // before each write, and the agent's answers arrive between the pieces.
  platform::SerialPort* port = nullptr;
  ASSERT_EQ(platform::OpenSerialPort("COM5", &port), 0u);
  platform::SerialLineSettings line{};
  ASSERT_EQ(platform::GetSerialLineSettings(port, &line), 0u);
  platform::SetLine115200_8N1(&line);
  ASSERT_EQ(platform::SetSerialLineSettings(port, &line), 0u);
  ASSERT_EQ(platform::SetSerialTimeouts(port, &SDSC_COMMAND_TIMEOUTS), 0u);
  auto write = [port](const uint8_t* bytes, uint32_t count) {
    uint32_t written = 0;
    return platform::WriteSerialPort(port, bytes, count, &written);
  };
  Bytes link(SDSC_PROBE_LINK_WORD, SDSC_PROBE_LINK_WORD + SDSC_PROBE_WORD_SIZE);
  Bytes request = Words({SDSC_CMD_GET_SDK_VERSION});
  // A frame adds 26 bytes to its payload: 6 in front and 20 of digest behind. This 4-byte request
  // therefore becomes a 30-byte frame.
  Bytes frame(request.size() + 26);
  uint32_t capacity = uint32_t(frame.size());
  ASSERT_EQ(BuildFrame(request.data(), uint32_t(request.size()), frame.data(), &capacity), 0u);
  // Garbage, a probe word in two pieces, a frame in three.
  Bytes stream = Cat(Cat(Bytes{0x00, 0x7F}, link), frame);
  size_t done = 0;
  // The stream is 51 bytes: garbage at 0 to 1, the probe word at 2 to 20, the frame from 21.
  // Cutting at 2, 9, 23 and 30 splits the word into 7 and 12 bytes and the frame into 2, 7 and 21,
  // and the third piece holds the end of one message and the start of the next.
  for (size_t cut : {size_t(2), size_t(9), size_t(23), size_t(30)}) {
    ASSERT_EQ(write(stream.data() + done, uint32_t(cut - done)), 0u);
    done = cut;
    // The pause gives the agent time to read each piece by itself; written back to back, the
    // pieces could reach it as one.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(write(stream.data() + done, uint32_t(stream.size() - done)), 0u);
  // Both answers are read in one go: the echoed word of 19 bytes, then a frame of 38, which is the
  // 12-byte version header plus 26.
  Bytes in(19 + 38);
  uint32_t got = 0;
  const uint32_t read = platform::ReadSerialPort(port, in.data(), uint32_t(in.size()), &got);
  // Closed before the results are asserted, so that a failed read does not leave the port open.
  platform::CloseSerialPort(port);
  ASSERT_EQ(read, 0u);
  ASSERT_EQ(got, in.size());
  EXPECT_EQ(Bytes(in.begin(), in.begin() + 19), link);
  EXPECT_EQ(VerifyFrame(in.data() + 19, 38), 1);
  auto log = LogLines();
  ASSERT_GE(log.size(), 5u);
  EXPECT_NE(log[0].find(" rx raw 007F"), std::string::npos) << log[0];
  EXPECT_NE(log[1].find(" rx probe-link"), std::string::npos) << log[1];
  EXPECT_NE(log[3].find(" rx frame 0D000100"), std::string::npos) << log[3];
}

// --- Commands --------------------------------------------------------------

TEST_F(AgentTest, EveryCommandOfAnOpenCard) {
  // Setting COM5 up again replaces the default phone. Each option has a value of its own, so that
  // every answer below can be traced back to the option it came from.
  Do("phone COM5 drive=F: cards=2 index=3 firmware=0A0B flash=FFEE sdk=01020304050607 scio=9");
  OpenChannel();
  CallOk(Words({SDSC_CMD_QUERY_CARD}), 18);
  EXPECT_EQ(response_, Cat(Words({SDSC_CMD_QUERY_CARD, 0, 2, 2}), Bytes{'F', ':'}));
  // The drive is asked for in lower case although the phone has "F:", so the agent must compare
  // without regard to case. The index in the answer is the configured 3, which the following
  // requests have to name.
  CallOk(Cat(Words({SDSC_CMD_OPEN_CARD, 2}), Bytes{'f', ':'}), 12);
  EXPECT_EQ(response_, Words({SDSC_CMD_OPEN_CARD, 0, 3}));
  EXPECT_EQ(Do("state COM5").substr(0, 7), "open=3 ");

  CallOk(Words({SDSC_CMD_GET_FIRMWARE_VER, 3}), 20);
  // The length word says 2, but the data field is always 8 bytes here, filled up with zeros: 12 +
  // 8 makes the 20 bytes asked for. The flash id works alike with a 16-byte field, 28 in all.
  EXPECT_EQ(response_, Cat(Words({SDSC_CMD_GET_FIRMWARE_VER, 0, 2}), H("0A0B000000000000")));
  CallOk(Words({SDSC_CMD_GET_FLASH_ID, 3}), 28);
  EXPECT_EQ(Word(response_, 8), 2u);
  EXPECT_EQ(response_[12], 0xFF);
  CallOk(Words({SDSC_CMD_GET_SCIO_TYPE, 3}), 12);
  EXPECT_EQ(response_, Words({SDSC_CMD_GET_SCIO_TYPE, 0, 9}));
  CallOk(Words({SDSC_CMD_RESET_CONTROLLER, 3, 1}), 8);
  EXPECT_EQ(response_, Words({SDSC_CMD_RESET_CONTROLLER, 0}));

  // Two-phase: the header alone, then the same request again for the data.
  CallOk(Words({SDSC_CMD_GET_SDK_VERSION}), 12);
  EXPECT_EQ(response_, Words({SDSC_CMD_GET_SDK_VERSION, 0, 7}));
  // Both requests are byte for byte the same, so the agent has to remember that it has just sent
  // the header. The second answer is 12 bytes plus the 7 announced.
  CallOk(Words({SDSC_CMD_GET_SDK_VERSION}), 19);
  EXPECT_EQ(response_, Cat(Words({SDSC_CMD_GET_SDK_VERSION, 0, 7}), H("01020304050607")));
  CallOk(Words({SDSC_CMD_RESET_CARD, 3}), 12);
  Bytes atr = DefaultAtr();
  EXPECT_EQ(Word(response_, 8), atr.size());
  CallOk(Words({SDSC_CMD_RESET_CARD, 3}), 12 + uint32_t(atr.size()));
  EXPECT_EQ(Bytes(response_.begin() + 12, response_.end()), atr);

  CallOk(Words({SDSC_CMD_CLOSE_CARD, 3}), 8);
  EXPECT_EQ(response_, Words({SDSC_CMD_CLOSE_CARD, 0}));
  // The space right after the equals sign shows that no index is listed as open any more.
  EXPECT_EQ(Do("state COM5").substr(0, 6), "open= ");
}

TEST_F(AgentTest, AgentStatusWords) {
  OpenChannel();
  // Each row gives a request, the length the library reads and the status the agent must put into
  // its answer. No row opens a card, so the rows can share one connection without changing each
  // other's outcome.
  struct Case {
    const char* what;
    Bytes request;
    uint32_t expected;
    uint32_t status;
  } cases[] = {
      {"firmware, card not open", Words({SDSC_CMD_GET_FIRMWARE_VER, 0}), 20, kStatusCardNotOpen},
      {"close, card not open", Words({SDSC_CMD_CLOSE_CARD, 0}), 8, kStatusCardNotOpen},
      {"transmit, card not open", Words({SDSC_CMD_TRANSMIT, 0, 0, 4}), 8, kStatusCardNotOpen},
      {"reset card, card not open", Words({SDSC_CMD_RESET_CARD, 0}), 12, kStatusCardNotOpen},
      {"open, other drive", Cat(Words({SDSC_CMD_OPEN_CARD, 2}), Bytes{'D', ':'}), 12, kStatusNoSuchDrive},
      {"unknown command", Words({0x00010001}), 8, kStatusUnknownCommand},
      {"request too long", Words({SDSC_CMD_QUERY_CARD, 0}), 18, kStatusMalformedRequest},
      {"fetch without announcement", Words({SDSC_CMD_TRANSMIT}), 12, kStatusOutOfSequence},
  };
  for (const auto& c : cases) {
    // A refusal is a valid answer to the transport: Transact returns 0 and the reason is in the
    // status word.
    ASSERT_EQ(Call(c.request, c.expected), 0u) << c.what;
    EXPECT_EQ(response_.size(), c.expected) << c.what << ": error answers keep the expected length";
    EXPECT_EQ(Word(response_, 4), c.status) << c.what;
  }
  OpenCard();
  ASSERT_EQ(Call(Words({SDSC_CMD_GET_FIRMWARE_VER, 1}), 20), 0u);
  EXPECT_EQ(Word(response_, 4), kStatusCardNotOpen) << "an index the agent never gave";
}

TEST_F(AgentTest, TransmitRunsTheCardsApplications) {
  OpenChannel();
  OpenCard();
  // The parameter 7 has no effect on the result; it is there to be found again in the decoded log
  // at the end of the test.
  EXPECT_EQ(Apdu(H("00A4040006F00102030401"), 7), H("9000"));
  EXPECT_EQ(Apdu(H("0010000005 0102030405")), H("0102030405 9000"));
  // This command takes the wanted length from its third and fourth bytes: 0x0FFE is 4094 data
  // bytes, and with the two status bytes 4096. Each data byte is the low byte of its own position,
  // so a lost or shifted block would show.
  Bytes big = Apdu(H("00120FFE"));
  ASSERT_EQ(big.size(), 4096u);
  EXPECT_EQ(big[4093], uint8_t(4093 & 0xFF));
  // A body of the largest command APDU: extended-length echo of 4085 bytes.
  Bytes apdu = H("00100000 000FF5");
  for (int i = 0; i < 4085; ++i) apdu.push_back(uint8_t(i));
  ASSERT_EQ(apdu.size(), SDSC_MAX_COMMAND_APDU);
  Bytes r = Apdu(apdu);
  ASSERT_EQ(r.size(), 4087u);
  EXPECT_EQ(Bytes(r.begin(), r.end() - 2), Bytes(apdu.begin() + 7, apdu.end()));
  auto decoded = LogLines("decode COM5");
  ASSERT_GE(decoded.size(), 1u);
  EXPECT_NE(decoded[0].find("COM5 <- OPEN_CARD drive=E:"), std::string::npos) << decoded[0];
  // Index 2 is the third line: the open request, its answer, then the first announcement. Its
  // length 11 is that of the select command above.
  EXPECT_NE(decoded[2].find("COM5 <- TRANSMIT announce card=0 param=7 length=11"), std::string::npos) << decoded[2];
}

TEST_F(AgentTest, TheFileOutlivesTheConnectionAndThePhone) {
  OpenChannel();
  OpenCard();
  EXPECT_EQ(Apdu(H("00A4040006F00102030402")), H("9000"));
  EXPECT_EQ(Apdu(H("00D60000 04 CAFEBABE")), H("9000"));
  channel_.Close();
  // The content must survive a closed channel, a pulled plug and a phone set up anew under another
  // name, so it cannot be kept with the connection or the agent's session.
  Do("unplug COM5");
  Do("replug COM5");
  Do("phone COM5 name=OTHER");
  OpenChannel();
  OpenCard();
  EXPECT_EQ(Apdu(H("00A4000C02 0101")), H("9000"));
  EXPECT_EQ(Apdu(H("00B00000 06")), H("CAFEBABE4F58 9000"));  // then "OX" of the initial text
}

// --- Faults -----------------------------------------------------------------

TEST_F(AgentTest, AnswerFaults) {
  OpenChannel();
  OpenCard();
  const Bytes firmware = Words({SDSC_CMD_GET_FIRMWARE_VER, 0});
  // Each row is a fault, the result expected from Transact and, where that is 0, the answer's
  // length and first three words. Wrong echo, status and data-length words all arrive with result
  // 0: Transact does not judge them, its caller has to.
  struct Case {
    const char* fault;
    uint32_t result;
    size_t length;
    uint32_t echo, status, dataLength;
  } cases[] = {
      {"status=0x00FD0199 times=1", 0, 20, SDSC_CMD_GET_FIRMWARE_VER, 0x00FD0199, 4},
      {"echo=0x00010009 times=1", 0, 20, SDSC_CMD_GET_FIRMWARE_VER + 1, 0, 4},
      {"data-length=9 times=1", 0, 20, SDSC_CMD_GET_FIRMWARE_VER, 0, 9},
      // A short frame is padded to the size the library reads: it sees the
      // short payload at once.
      {"length=19 times=1", 0, 19, SDSC_CMD_GET_FIRMWARE_VER, 0, 4},
      {"length=0 times=1", 0, 0, 0xDEADBEEF, 0xDEADBEEF, 0xDEADBEEF},
      // A longer frame than the read never verifies: four attempts fail.
      {"length=21 times=1", SDSC_ERR_COMMUNICATION, 0, 0, 0, 0},
      // One damaged digest is mended by the library's resend request; four are not.
      {"digest times=1", 0, 20, SDSC_CMD_GET_FIRMWARE_VER, 0, 4},
      {"digest times=4", SDSC_ERR_COMMUNICATION, 0, 0, 0, 0},
  };
  // Call is used rather than CallOk because several rows expect a wrong echo or a short answer.
  // Clearing after each row keeps what is left of one fault out of the next.
  for (const auto& c : cases) {
    Do(std::string("fault COM5 firmware ") + c.fault);
    auto start = Clock::now();
    uint32_t rc = Call(firmware, 20);
    EXPECT_LT(Seconds(start), 5.0) << c.fault << " must not wait out a read time";
    ASSERT_EQ(rc, c.result) << c.fault;
    Do("clear COM5");
    if (rc != 0) continue;
    EXPECT_EQ(response_.size(), c.length) << c.fault;
    EXPECT_EQ(Word(response_, 0), c.echo) << c.fault;
    EXPECT_EQ(Word(response_, 4), c.status) << c.fault;
    EXPECT_EQ(Word(response_, 8), c.dataLength) << c.fault;
  }
}

TEST_F(AgentTest, DamagedDigestIsSentAgainOnTheLibrarysResendRequest) {
  OpenChannel();
  OpenCard();
  // The log is emptied after the card is open, so that entry 0 is the request under test.
  Do("clear-log COM5");
  Do("fault COM5 scio digest times=2");
  CallOk(Words({SDSC_CMD_GET_SCIO_TYPE, 0}), 12);
  EXPECT_EQ(Word(response_, 8), 1u);
  auto log = LogLines();
  // The six entries are the request, a damaged answer, a resend request, a second damaged answer,
  // a second resend request and the good answer. times=2 thus counts transmissions, not commands.
  ASSERT_EQ(log.size(), 6u);
  EXPECT_NE(log[1].find(" tx frame! "), std::string::npos) << log[1];
  EXPECT_NE(log[2].find(" rx resend 0100FD00"), std::string::npos) << log[2];
  EXPECT_NE(log[3].find(" tx frame! "), std::string::npos) << log[3];
  EXPECT_NE(log[4].find(" rx resend "), std::string::npos) << log[4];
  EXPECT_NE(log[5].find(" tx frame 0E000100"), std::string::npos) << log[5];
  // Every transmission damaged: the library gives up after four.
  Do("fault COM5 scio digest");
  EXPECT_EQ(Call(Words({SDSC_CMD_GET_SCIO_TYPE, 0}), 12), SDSC_ERR_COMMUNICATION);
}

TEST_F(AgentTest, AgentResendRequestMakesTheLibraryRepeatItsRequest) {
  OpenChannel();
  OpenCard();
  Do("clear-log COM5");
  Do("fault COM5 sdk resend times=1");
  auto start = Clock::now();
  CallOk(Words({SDSC_CMD_GET_SDK_VERSION}), 12);
  EXPECT_LT(Seconds(start), 5.0);
  // The agent asked for the request again before acting on it, so its two-phase state had not
  // moved. Had the first arrival counted, the repeat would have been taken for the fetch.
  EXPECT_EQ(Word(response_, 8), 4u) << "the repeated request is still the header phase";
  auto log = LogLines();
  // The five entries are the request, the agent's resend request, its zero padding, the repeated
  // request and the answer.
  ASSERT_EQ(log.size(), 5u);
  EXPECT_NE(log[1].find(" tx resend 0100FD00"), std::string::npos) << log[1];
  EXPECT_NE(log[2].find(" tx raw 0000"), std::string::npos) << "padding " << log[2];
  EXPECT_NE(log[3].find(" rx frame 0D000100"), std::string::npos) << log[3];
  CallOk(Words({SDSC_CMD_GET_SDK_VERSION}), 16);
}

TEST_F(AgentTest, LibraryResendRequestAndDamagedRequestFrames) {
  OpenChannel();
  OpenCard();
  Bytes resend = {0x01, 0x00, 0xFD, 0x00};
  // The agent sends its last response frame again.
  Bytes again = WriteRead(resend, 38);
  ASSERT_EQ(again.size(), 38u);
  EXPECT_EQ(VerifyFrame(again.data(), 38), 1);
  EXPECT_EQ(Word(Bytes(again.begin() + 6, again.end()), 8), 0u);
  // A request frame whose digest is damaged: the agent's resend request,
  // padded to the response the library would read.
  Bytes request = Words({SDSC_CMD_GET_FIRMWARE_VER, 0});
  Bytes frame(34);
  uint32_t capacity = 34;
  BuildFrame(request.data(), 8, frame.data(), &capacity);
  // One flipped bit in the last digest byte is enough: the payload is intact, but the frame no
  // longer verifies.
  frame[33] ^= 1;
  // The library would read a 20-byte answer in a frame of 46 here. The four bytes of the resend
  // request are followed by 42 zeros, so that a read of 46 ends without waiting for its time-out.
  Bytes answer = WriteRead(frame, 46);
  ASSERT_EQ(answer.size(), 46u);
  EXPECT_EQ(Bytes(answer.begin(), answer.begin() + 4), resend);
  EXPECT_EQ(Bytes(answer.begin() + 4, answer.end()), Bytes(42, 0));
}

TEST_F(AgentTest, PhaseFaultsAndCardIndex) {
  OpenChannel();
  Do("fault COM5 open card-index=-1 times=1");
  CallOk(Cat(Words({SDSC_CMD_OPEN_CARD, 2}), Bytes{'E', ':'}), 12);
  // The status is not what reports the trouble here; the index is a signed word, and -1 arrives as
  // 0xFFFFFFFF.
  EXPECT_EQ(int32_t(Word(response_, 8)), -1);
  Do("fault COM5 open card-index=6 times=1");
  OpenCard();
  EXPECT_EQ(Word(response_, 8), 6u);
  CallOk(Words({SDSC_CMD_GET_SCIO_TYPE, 6}), 12);
  EXPECT_EQ(Word(response_, 4), 0u) << "the agent keeps the index it gave";

  // Transmit body refused: no fetch, and the next exchange starts afresh.
  Do("fault COM5 transmit status=0x6F00 phase=2 times=1");
  CallOk(Words({SDSC_CMD_TRANSMIT, 6, 0, 4}), 8);
  EXPECT_EQ(Word(response_, 4), 0u);
  // The four bytes after the command word are the announced APDU. Phase 2 is this body, so the
  // announcement before it still succeeds.
  CallOk(Words({SDSC_CMD_TRANSMIT, 0x12}), 12);
  EXPECT_EQ(Word(response_, 4), 0x6F00u);
  CallOk(Words({SDSC_CMD_TRANSMIT, 6, 0, 0}), 8);
  EXPECT_EQ(Word(response_, 4), 0u) << "an announcement after the refusal";
  // An empty body is the command word alone, the same bytes as a fetch. The agent takes it for the
  // body because an announcement of length 0 came just before.
  CallOk(Words({SDSC_CMD_TRANSMIT}), 12);
  EXPECT_EQ(Word(response_, 8), 2u) << "an empty APDU is too short: 67 00";

  // A header that announces another length: the fetch delivers that many bytes.
  Do("fault COM5 reset-card data-length=3 phase=1 times=1");
  CallOk(Words({SDSC_CMD_RESET_CARD, 6}), 12);
  EXPECT_EQ(Word(response_, 8), 3u);
  // The fetch follows the falsified length: 12 + 3 bytes, the first three of the ATR.
  CallOk(Words({SDSC_CMD_RESET_CARD, 6}), 15);
  EXPECT_EQ(Bytes(response_.begin() + 12, response_.end()), H("3B9C13"));
  Do("fault COM5 sdk data-length=0 phase=1 times=1");
  CallOk(Words({SDSC_CMD_GET_SDK_VERSION}), 12);
  EXPECT_EQ(Word(response_, 8), 0u);
  // No fetch is pending after an empty header.
  CallOk(Words({SDSC_CMD_GET_SDK_VERSION}), 12);
}

TEST_F(AgentTest, DelayedAnswer) {
  OpenChannel();
  Do("fault COM5 query delay=300 times=1");
  auto start = Clock::now();
  CallOk(Words({SDSC_CMD_QUERY_CARD}), 18);
  // Only a lower bound is checked, as a busy machine may add to the delay.
  EXPECT_GE(Seconds(start), 0.3);
}

TEST_F(AgentTest, ProbeFaults) {
  OpenChannel(SDSC_PROFILE_PROBE);
  Bytes link(SDSC_PROBE_LINK_WORD, SDSC_PROBE_LINK_WORD + SDSC_PROBE_WORD_SIZE);
  Bytes name(SDSC_PROBE_NAME_WORD, SDSC_PROBE_NAME_WORD + SDSC_PROBE_WORD_SIZE);
  // The fault changes the last byte of the echo and leaves the 18 before it alone.
  Do("fault COM5 probe-link echo=1 times=1");
  Bytes echo = WriteRead(link, 19);
  ASSERT_EQ(echo.size(), 19u);
  EXPECT_NE(echo, link);
  EXPECT_EQ(Bytes(echo.begin(), echo.end() - 1), Bytes(link.begin(), link.end() - 1));
  Do("fault COM5 probe-name length=25 times=1");
  // The agent sends one byte more than is read. The surplus cannot spoil the next exchange, since
  // the channel discards what has arrived before it writes.
  EXPECT_EQ(WriteRead(name, 24).size(), 24u);
  // The one slow case: silence runs into the probe's read time.
  Do("fault COM5 probe-link silent times=1");
  auto start = Clock::now();
  // Silence is not an error from Read: it succeeds with no bytes once its time has run out.
  EXPECT_EQ(WriteRead(link, 19).size(), 0u);
  EXPECT_GE(Seconds(start), 1.4);
  EXPECT_EQ(WriteRead(link, 19), link);
}

// --- Ports ------------------------------------------------------------------

TEST_F(AgentTest, HeldPortIsRefusedWithAccessDenied) {
  Do("hold COM5");
  // The result is 5 while someone else holds the port; a port whose entry is gone gives 2 instead,
  // as UnplugAndReplug shows.
  EXPECT_EQ(channel_.Open("COM5", SDSC_PROFILE_PROBE), 5u);
  Do("release COM5");
  OpenChannel(SDSC_PROFILE_PROBE);
  // And the library's own opening keeps others out.
  EXPECT_FALSE(sim_->Execute("hold COM5").ok);
}

TEST_F(AgentTest, UnplugAndReplug) {
  OpenChannel();
  OpenCard();
  Do("unplug COM5");
  // The channel was open when the plug was pulled, so the failure shows in the transaction;
  // opening fails only after the close below.
  EXPECT_NE(Call(Words({SDSC_CMD_QUERY_CARD}), 18), 0u);
  channel_.Close();
  EXPECT_EQ(channel_.Open("COM5", SDSC_PROFILE_COMMAND), 2u);
  Do("replug COM5");
  EXPECT_EQ(Do("state COM5").substr(0, 6), "open= ") << "a replugged phone has no card open";
  OpenChannel();
  CallOk(Words({SDSC_CMD_QUERY_CARD}), 18);
  Do("remove COM5");
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/COM5"));
}

TEST_F(AgentTest, RawPortIsDrivenOverTheControlLines) {
  Do("raw COM7");
  ASSERT_EQ(channel_.Open("COM7", SDSC_PROFILE_PROBE), 0u);
  Bytes out = {1, 2, 3, 4, 5};
  ASSERT_EQ(channel_.Write(out.data(), 5), 0u);
  // On a raw port no agent answers: the test itself plays the device, taking what the library
  // wrote as hex and sending bytes back with write. A read that finds nothing gives an empty text
  // and adds no log entry.
  EXPECT_EQ(Do("read COM7 5 2000"), "0102030405");
  EXPECT_EQ(Do("read COM7"), "");
  Do("write COM7 AABB:CC");
  Bytes in(3);
  uint32_t got = 0;
  ASSERT_EQ(channel_.Read(in.data(), 3, &got), 0u);
  EXPECT_EQ(in, H("AABBCC"));
  auto log = LogLines("log COM7");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[0].find(" rx raw 0102030405"), std::string::npos);
  EXPECT_NE(log[1].find(" tx raw AABBCC"), std::string::npos);
}

TEST_F(AgentTest, SilentPortTakesBytesAndNeverAnswers) {
  Do("silent COM6");
  // Opened straight from the pty's path, without the library. O_NOCTTY keeps the terminal from
  // becoming the test's controlling one.
  int fd = open(sim_->SlavePath(6).c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, SDSC_PROBE_LINK_WORD, SDSC_PROBE_WORD_SIZE), ssize_t(SDSC_PROBE_WORD_SIZE));
  pollfd p = {fd, POLLIN, 0};
  EXPECT_EQ(poll(&p, 1, 200), 0) << "nothing comes back";
  close(fd);
  auto log = LogLines("log COM6");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find(" rx raw 5344"), std::string::npos) << log[0];
}

TEST_F(AgentTest, PacedLineTakesItsWireTime) {
  OpenChannel();
  OpenCard();
  Apdu(H("00A4040006F00102030401"));
  // Pacing starts after the select, so the time measured covers the large response's exchange
  // alone.
  Do("pace on");
  auto start = Clock::now();
  Bytes r = Apdu(H("00120FFE"));
  double elapsed = Seconds(start);
  ASSERT_EQ(r.size(), 4096u);
  // The fetch response frame alone is 4134 bytes of 86.8 µs each.
  EXPECT_GE(elapsed, 4134 * 10.0 / 115200);
  Do("pace off");
}

// The same agent as a separate process, driven by its command line, a scenario file and a signal
// instead of calls.
TEST(ProgramTest, FlagsScenarioReadyFileAndCleanStop) {
  char templ[] = "/tmp/sdsc-phonesim-program.XXXXXX";
  ASSERT_NE(mkdtemp(templ), nullptr);
  const std::string dir = templ;
  {
    std::ofstream scenario(dir + "/scenario");
    scenario << "# a raw port beside the phone\nraw COM7\nfault COM5 scio status=0x77\n";
  }
  const std::string ready = dir + "/ready";
  // Control port 0 lets the system pick a free one, and the program writes the address it got into
  // the ready file. The argv pointers below point into these strings, so args must stay unchanged
  // until the spawn.
  std::vector<std::string> args = {
      SDSC_PHONESIM_PATH, "--port-dir", dir,           "--phone",      "COM5:F:ABCDE", "--scenario",
      dir + "/scenario",  "--control",  "127.0.0.1:0", "--ready-file", ready};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ), 0);
  // Waits at most about ten seconds. If the file does not appear, the loop just ends, and the
  // empty address fails the check that follows.
  for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  std::string address;
  std::ifstream(ready) >> address;
  EXPECT_EQ(address.rfind("127.0.0.1:", 0), 0u) << address;
  EXPECT_TRUE(std::filesystem::is_symlink(dir + "/COM7"));

  setenv("SDSC_PORT_DIR", dir.c_str(), 1);
  {
    SerialChannel channel;
    ASSERT_EQ(channel.Open("COM5", SDSC_PROFILE_PROBE), 0u);
    Bytes name(SDSC_PROBE_NAME_WORD, SDSC_PROBE_NAME_WORD + SDSC_PROBE_WORD_SIZE), in(24);
    uint32_t got = 0;
    ASSERT_EQ(channel.Write(name.data(), 19), 0u);
    ASSERT_EQ(channel.Read(in.data(), 24, &got), 0u);
    EXPECT_EQ(Bytes(in.begin() + 19, in.end()), (Bytes{'A', 'B', 'C', 'D', 'E'}));
    // The same channel object is opened again with the other profile, without a Close between.
    ASSERT_EQ(channel.Open("COM5", SDSC_PROFILE_COMMAND), 0u);
    Bytes request = Words({SDSC_CMD_QUERY_CARD}), response(18);
    uint32_t length = 18;
    ASSERT_EQ(Transact(&channel, request.data(), 4, response.data(), &length), 0u);
    EXPECT_EQ(response[16], 'F');
    request = Words({SDSC_CMD_GET_SCIO_TYPE, 0});
    length = 12;
    ASSERT_EQ(Transact(&channel, request.data(), 8, response.data(), &length), 0u);
    // No card was opened on this connection, so the agent would otherwise answer that the card is
    // not open; the fault's status takes its place.
    EXPECT_EQ(Word(response, 4), 0x77u) << "the scenario's fault";
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  // The program must catch SIGTERM and exit with 0; being ended by the signal itself would make
  // WIFEXITED false.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_FALSE(std::filesystem::exists(dir + "/COM5")) << "links removed on SIGTERM";
  EXPECT_FALSE(std::filesystem::is_symlink(dir + "/COM7"));
  EXPECT_FALSE(std::filesystem::exists(ready));
  std::filesystem::remove_all(dir);
}

TEST(ScenarioLinesTest, RefusedLines) {
  Simulator sim({});
  // There is no phone yet, so the fault line is refused although it is well formed. The others
  // fail on their own text or name a port that was not set up.
  for (const char* line :
       {"bogus", "phone COM0", "phone COM256", "phone COM5 name=TOOLONG", "phone COM5 drive=E", "phone COM5 colour=red",
        "fault COM5 query status=1", "raw COM3 extra", "pace maybe", "read COM9"}) {
    EXPECT_FALSE(sim.Execute(line).ok) << line;
  }
  EXPECT_TRUE(sim.Execute("  # a comment").ok);
  EXPECT_TRUE(sim.Execute("phone COM5").ok);
  // COM5 exists now, so these are refused for what they ask: an unknown command or key, a missing
  // or superfluous value, a count of 0, a phase out of range, a fault that does not fit the
  // command, or a port in the wrong state.
  for (const char* line :
       {"fault COM5 nothing status=1", "fault COM5 query bad=1", "fault COM5 query digest=1", "fault COM5 query status",
        "fault COM5 query status=1 times=0", "fault COM5 transmit status=1 phase=4", "fault COM5 probe-link status=1",
        "fault COM5 query card-index=1", "write COM5 00", "replug COM5"}) {
    EXPECT_FALSE(sim.Execute(line).ok) << line;
  }
  EXPECT_EQ(sim.Execute("fault COM5 transmit status=0x10 phase=2 times=3").Serialize(), "ok\n");
  // One line in the list shows that none of the refused faults was kept. The status given as 0x10
  // is printed in decimal, 16.
  EXPECT_EQ(sim.Execute("faults COM5").Serialize(), "ok lines=1\ntransmit phase=2 status=16 times=3\n");
}

}  // namespace
}  // namespace sdsc::phonesim
