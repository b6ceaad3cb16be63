// The simulator as the tests meet it: started by with-phonesim.sh, scripted
// over its control channel through the test client.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "link/protocol.h"
#include "link/serial_channel.h"
#include "link/transact.h"
#include "tests/support/phonesim_client.h"
#include "tests/support/test_env.h"

namespace sdsc::test {
namespace {

using Bytes = std::vector<uint8_t>;

class ControlTest : public testing::Test {
 protected:
  // The client is one instance shared by all tests, so each test starts by resetting it.
  void SetUp() override { PhoneSim::Instance().Reset(); }
  PhoneSim& sim_ = PhoneSim::Instance();
};

TEST_F(ControlTest, RunnerExportsTheSimulatorAndItsPortDirectory) {
  EXPECT_FALSE(GetEnv("SDSC_SIM_CONTROL").empty());
  // The port and lock directories are checked only where the build is not for Windows.
  if (!IsWindowsBuild()) {
    EXPECT_FALSE(GetEnv("SDSC_PORT_DIR").empty());
    EXPECT_FALSE(GetEnv("SDSC_LOCK_DIR").empty());
  }
  EXPECT_EQ(sim_.Do("ping"), "pong");
}

TEST_F(ControlTest, ErrorsAreReportedWithoutClosingTheChannel) {
  std::string why;
  EXPECT_FALSE(sim_.TryDo("no-such-command", &why));
  EXPECT_NE(why.find("unknown command"), std::string::npos) << why;
  // This test sets up no COM9, so asking for its log is an error too; the ping afterwards shows
  // that the channel still answers.
  EXPECT_FALSE(sim_.TryDo("log COM9", &why));
  EXPECT_EQ(sim_.Do("ping"), "pong");
}

TEST_F(ControlTest, RawPortBothWays) {
  // The port has to exist in the simulator before the channel can open it.
  sim_.Do("raw COM7");
  SerialChannel channel;
  ASSERT_EQ(channel.Open("COM7", SDSC_PROFILE_PROBE), 0u);
  Bytes out = {0x10, 0x20, 0x30};
  ASSERT_EQ(channel.Write(out.data(), 3), 0u);
  EXPECT_EQ(sim_.RawRead("COM7", 3, 2000), out);
  sim_.RawWrite("COM7", {0xAB, 0xCD});
  Bytes in(2);
  uint32_t got = 0;
  ASSERT_EQ(channel.Read(in.data(), 2, &got), 0u);
  EXPECT_EQ(in, (Bytes{0xAB, 0xCD}));
}

TEST_F(ControlTest, LogShowsWhatTheLibrarySent) {
  sim_.Do("phone COM5");
  SerialChannel channel;
  ASSERT_EQ(channel.Open("COM5", SDSC_PROFILE_PROBE), 0u);
  Bytes link(SDSC_PROBE_LINK_WORD, SDSC_PROBE_LINK_WORD + SDSC_PROBE_WORD_SIZE);
  Bytes echo(19);
  uint32_t got = 0;
  ASSERT_EQ(channel.Write(link.data(), 19), 0u);
  ASSERT_EQ(channel.Read(echo.data(), 19, &got), 0u);
  EXPECT_EQ(echo, link);
  // The same channel object is opened again, now with the command profile, after the probe
  // exchange is complete.
  ASSERT_EQ(channel.Open("COM5", SDSC_PROFILE_COMMAND), 0u);
  uint8_t request[16] = {}, response[8] = {};
  // Little-endian words: the command at offset 0, 7 at offset 8 and 5 at offset 12. The word at
  // offset 4 stays zero. The decoded log line below shows them as card=0 param=7 length=5.
  StoreLe32(request, SDSC_CMD_TRANSMIT);
  StoreLe32(request + 8, 7);
  StoreLe32(request + 12, 5);
  uint32_t length = 8;
  // Zero here means that the exchange itself worked. The status inside the response is separate,
  // and the decoded answer below shows it as 0x00FD0101.
  ASSERT_EQ(Transact(&channel, request, 16, response, &length), 0u);

  auto log = sim_.Log("COM5");
  // Two exchanges make four entries: link word, its echo, request, answer. The indexes below rely
  // on this order.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[0].kind, WireMessage::Kind::ProbeLink);
  EXPECT_EQ(log[0].direction, WireMessage::Direction::FromLibrary);
  EXPECT_EQ(log[1].direction, WireMessage::Direction::ToLibrary);
  EXPECT_EQ(log[2].kind, WireMessage::Kind::Frame);
  EXPECT_EQ(log[2].command, SDSC_CMD_TRANSMIT);
  EXPECT_LE(log[1].micros, log[2].micros);
  // Of the four log entries only the request counts as a command; the probe word and the answer
  // frame do not appear.
  EXPECT_EQ(sim_.Commands("COM5"), std::vector<uint32_t>{SDSC_CMD_TRANSMIT});
  auto requests = sim_.Requests("COM5");
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0], Bytes(request, request + 16));
  auto decoded = sim_.Decoded("COM5");
  ASSERT_EQ(decoded.size(), 4u);
  // Decoded lines run parallel to the log, so index 2 is the request and 3 its answer. The arrow
  // points left for bytes from the library and right for bytes to it. Searching for a substring
  // leaves the rest of the line free.
  EXPECT_NE(decoded[2].find("COM5 <- TRANSMIT announce card=0 param=7 length=5"), std::string::npos) << decoded[2];
  EXPECT_NE(decoded[3].find("COM5 -> TRANSMIT announce status=0x00FD0101"), std::string::npos) << decoded[3];
  sim_.ClearLog("COM5");
  EXPECT_TRUE(sim_.Log("COM5").empty());
}

}  // namespace
}  // namespace sdsc::test
