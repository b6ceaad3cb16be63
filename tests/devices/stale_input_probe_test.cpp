// Stale input before a probe: the rest of an answer that an interrupted
// exchange left on the line must not cost the phone its probe.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "brevoxa_sm.h"
#include "devices/phone_registry.h"
#include "devices/port_probe.h"
#include "link/frame.h"
#include "link/protocol.h"
#include "link/serial_channel.h"
#include "link/transact.h"
#include "tests/devices/device_test_support.h"
#include "tests/support/scripted_channel.h"

namespace sdsc::test {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes Word(const char* word) { return Bytes(word, word + SDSC_PROBE_WORD_SIZE); }

TEST(ProbeStaleInput, BytesArrivingBeforeTheFirstWordAreDropped) {
  // A late echo of an earlier probe, in two bursts, then the agent's
  // answers to this probe.
  ScriptedChannel channel;
  channel.QueueUnasked(Word(SDSC_PROBE_NAME_WORD));
  channel.QueueUnasked(Bytes{'A', 'B', 0, 0, 0});
  channel.QueueRead(Word(SDSC_PROBE_LINK_WORD));
  Bytes name = Word(SDSC_PROBE_NAME_WORD);
  for (char c : std::string("NOKIA")) name.push_back(uint8_t(c));
  channel.QueueRead(name);

  char phoneName[SDSC_PROBE_NAME_SIZE + 1] = {};
  ASSERT_TRUE(ExchangeProbeWords(&channel, phoneName));
  EXPECT_STREQ(phoneName, "NOKIA");
  EXPECT_EQ(channel.UnaskedBytesTaken(), SDSC_PROBE_WORD_SIZE + 5u);
  ASSERT_EQ(channel.Writes().size(), 2u);
  EXPECT_EQ(channel.Writes()[0], Word(SDSC_PROBE_LINK_WORD));
}

class ProbeAfterInterruptedExchange : public DeviceTest {};

TEST_F(ProbeAfterInterruptedExchange, FindsThePhoneWhileItsLastAnswerIsStillArriving) {
  // A program asks for a 4 KB answer at the pace of a real line (about
  // 360 ms) and closes the port at once, as one that dies does. The probe
  // that follows meets the answer's bytes still arriving.
  Sim().Do("phone COM5 name=LATE sdk=" + std::string(2 * 4096, 'A'));
  Sim().Do("pace on");
  {
    SerialChannel interrupted;
    ASSERT_EQ(interrupted.Open("COM5", SDSC_PROFILE_COMMAND), 0u);
    uint8_t request[4];
    StoreLe32(request, SDSC_CMD_GET_SDK_VERSION);
    uint8_t header[SDSC_FRAME_OVERHEAD + 12] = {};
    uint32_t length = 12;
    ASSERT_EQ(Transact(&interrupted, request, sizeof request, header, &length), SDSC_SUCCESS);
    ASSERT_EQ(LoadLe32(header + 8), 4096u);
    uint8_t fetch[sizeof request + SDSC_FRAME_OVERHEAD];
    uint32_t fetchLength = sizeof fetch;
    ASSERT_EQ(BuildFrame(request, sizeof request, fetch, &fetchLength), SDSC_SUCCESS);
    ASSERT_EQ(interrupted.Write(fetch, fetchLength), 0u);
  }
  SerialChannel channel;
  EXPECT_EQ(ProbePort(&channel, "COM5"), SDSC_SUCCESS);
  char name[16] = {};
  uint32_t nameLength = sizeof name;
  ASSERT_EQ(GetPhoneName("Symbian:E:-COM5", name, &nameLength), SDSC_SUCCESS);
  EXPECT_STREQ(name, "LATE");
}

}  // namespace
}  // namespace sdsc::test
