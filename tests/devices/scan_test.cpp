// The parallel port scan against the phone simulator: which ports land in
// which group's block, live and dead connections, refused and unreadable
// threads, and every thread handle closed when the scan returns.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "brevoxa_sm.h"
#include "devices/connection_check.h"
#include "devices/connection_registry.h"
#include "devices/phone_registry.h"
#include "devices/port_scan.h"
#include "link/protocol.h"
#include "link/serial_channel.h"
#include "platform/thread.h"
#include "tests/devices/device_test_support.h"

namespace sdsc::test {
namespace {

// The scan table and the injected thread faults are global, so they are reset around the tests;
// otherwise ports or faults of one test would show up in the next.
class ScanTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    ClearScanTable();
    platform::InjectThreadFaults(0, 0);
  }
  void TearDown() override {
    // Faults that a test injected but did not use up are cancelled before the base class cleans
    // up.
    platform::InjectThreadFaults(0, 0);
    DeviceTest::TearDown();
  }

  // The ports of one group's block, in the order recorded.
  static std::vector<int> Block(int group) {
    // Groups are numbered from 1 but stored from index 0, so group 3 is groups[2]. The number is
    // not checked here and must lie within 1 to SDSC_SCAN_GROUPS.
    const ScanGroup& block = GetScanTable()->groups[group - 1];
    return std::vector<int>(block.ports, block.ports + block.count);
  }
  // Every group's count, as one list.
  static std::vector<int> Counts() {
    std::vector<int> counts;
    for (const ScanGroup& block : GetScanTable()->groups) counts.push_back(block.count);
    return counts;
  }
  // Groups that are not named stay at 0, so {{3, 2}} expects 2 at index 2 and nothing elsewhere.
  // Comparing with Counts() thus also catches a port that landed in a wrong group.
  static std::vector<int> CountsWith(std::initializer_list<std::pair<int, int>> groups) {
    std::vector<int> counts(SDSC_SCAN_GROUPS, 0);
    for (auto [group, count] : groups) counts[group - 1] = count;
    return counts;
  }
  static std::string PhoneName(const char* deviceName) {
    char name[16] = {};
    uint32_t length = sizeof name;
    return GetPhoneName(deviceName, name, &length) == SDSC_SUCCESS ? std::string(name) : "<none>";
  }
};

TEST_F(ScanTest, NoPhoneAnywhereLeavesEveryBlockEmptyAndIsFast) {
  // The started count keeps growing across tests, so only its difference from this snapshot says
  // anything about one scan.
  const platform::ThreadCounts before = platform::GetThreadCounts();
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ScanAllPorts(SDSC_SCAN_ALL_PORTS), SDSC_SUCCESS);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::seconds(3));
  EXPECT_EQ(Counts(), CountsWith({}));
  const platform::ThreadCounts after = platform::GetThreadCounts();
  // One thread is started per group, and an open count of 0 means that each handle was closed
  // again.
  EXPECT_EQ(after.started, before.started + SDSC_SCAN_GROUPS);
  EXPECT_EQ(after.open, 0u);
}

TEST_F(ScanTest, PhonesOnCom3AndCom19LandInGroupThreeInAscendingOrder) {
  // COM19 is set up before COM3, so the ascending order checked below cannot come from the order
  // of creation.
  Sim().Do("phone COM19 name=LATER");
  Sim().Do("phone COM3 name=FIRST");
  EXPECT_EQ(ScanAllPorts(SDSC_SCAN_ALL_PORTS), SDSC_SUCCESS);
  // Ports 16 apart share a group: 19 = 16 + 3 joins 3.
  EXPECT_EQ(Block(3), (std::vector<int>{3, 19}));
  EXPECT_EQ(Counts(), CountsWith({{3, 2}}));
  EXPECT_EQ(PhoneName("Symbian:E:-COM3"), "FIRST");
  EXPECT_EQ(PhoneName("Symbian:E:-COM19"), "LATER");
  EXPECT_EQ(TryOpenPort("COM3"), 0u);
  EXPECT_EQ(TryOpenPort("COM19"), 0u);
}

TEST_F(ScanTest, HighestPortsBelongToTheirGroups) {
  Sim().Do("phone COM255");
  Sim().Do("phone COM240");
  Sim().Do("phone COM1");
  EXPECT_EQ(ScanAllPorts(SDSC_SCAN_ALL_PORTS), SDSC_SUCCESS);
  // 255 = 15 * 16 + 15 falls in group 15, while 240 = 15 * 16 leaves no remainder and belongs to
  // group 16 rather than to a group 0.
  EXPECT_EQ(Block(15), std::vector<int>{255});
  EXPECT_EQ(Block(16), std::vector<int>{240});
  EXPECT_EQ(Block(1), std::vector<int>{1});
}

class RefusedScanModes : public ScanTest, public testing::WithParamInterface<uint32_t> {};

TEST_P(RefusedScanModes, StartNoThreadAndOpenNoPort) {
  Sim().Do("phone COM5");
  const platform::ThreadCounts before = platform::GetThreadCounts();
  EXPECT_EQ(ScanAllPorts(GetParam()), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(platform::GetThreadCounts().started, before.started);
  // A phone is waiting on COM5, so the empty log shows that the mode was refused before that port
  // was touched.
  EXPECT_TRUE(Sim().Log("COM5").empty());
  EXPECT_EQ(Counts(), CountsWith({}));
}

INSTANTIATE_TEST_SUITE_P(Modes, RefusedScanModes, testing::Values(0u, 1u, 3u));

TEST_F(ScanTest, LiveConnectionIsListedWithoutAProbe) {
  Sim().Do("phone COM5 name=NOKIA");
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM("Symbian:E:-COM5", &handle), SDSC_SUCCESS);
  // The stored name differs from the simulator's NOKIA on purpose: a probe would replace KEPT, so
  // finding it afterwards shows that none took place.
  ASSERT_EQ(SetPhoneRecord("KEPT", nullptr, "COM5"), SDSC_SUCCESS);
  Sim().ClearLog("COM5");
  // The liveness test comes first, as in an enumeration, before the list
  // mutex; the scan then sends nothing to the port.
  TestAllConnectionsLiveness();
  EXPECT_EQ(ScanAllPorts(SDSC_SCAN_ALL_PORTS), SDSC_SUCCESS);
  EXPECT_EQ(Block(5), std::vector<int>{5});
  EXPECT_EQ(ProbesSent("COM5"), 0u);
  // The single firmware command is that of the liveness test above; the scan added none of its
  // own.
  EXPECT_EQ(Sent("COM5"), std::vector<uint32_t>{SDSC_CMD_GET_FIRMWARE_VER});
  EXPECT_EQ(PhoneName("Symbian:E:-COM5"), "KEPT");
  EXPECT_TRUE(IsPortConnected("COM5"));
}

TEST_F(ScanTest, DeadConnectionIsDroppedAndThePortTriedLikeAnyOther) {
  Sim().Do("phone COM5");
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM("Symbian:E:-COM5", &handle), SDSC_SUCCESS);
  Sim().Do("unplug COM5");
  EXPECT_EQ(ScanAllPorts(SDSC_SCAN_ALL_PORTS), SDSC_SUCCESS);
  EXPECT_EQ(Counts(), CountsWith({}));
  EXPECT_FALSE(IsPortConnected("COM5"));
  EXPECT_EQ(PhoneName("Symbian:E:-COM5"), "<none>");

  // A connection whose port nobody holds any more is dropped, and the
  // phone behind the port is probed and found.
  SDSC_HANDLE again = nullptr;
  Sim().Do("replug COM5");
  ASSERT_EQ(SDSCConnectDev_SM("Symbian:E:-COM5", &again), SDSC_SUCCESS);
  {
    // The block ends the channel reference before the scan. Closing the channel directly leaves
    // the connection registered although its port is free, which is the state under test.
    ChannelRef channel;
    ASSERT_EQ(FindChannelByHandle(again, &channel), SDSC_SUCCESS);
    channel.get()->Close();
  }
  // Log and table are cleared so that the checks below see the second scan alone.
  Sim().ClearLog("COM5");
  ClearScanTable();
  EXPECT_EQ(ScanAllPorts(SDSC_SCAN_ALL_PORTS), SDSC_SUCCESS);
  EXPECT_EQ(Block(5), std::vector<int>{5});
  EXPECT_FALSE(IsPortConnected("COM5"));
  // One complete probe makes two sends, the link exchange and the name exchange.
  EXPECT_EQ(ProbesSent("COM5"), 2u);
}

TEST_F(ScanTest, PortHeldByAnotherProgramIsLeftOut) {
  Sim().Do("phone COM5");
  Sim().Do("phone COM21");
  // COM21 is in the same group as COM5 (21 = 16 + 5), so finding it shows that a held port does
  // not end its group's scan.
  Sim().Do("hold COM5");
  EXPECT_EQ(ScanAllPorts(SDSC_SCAN_ALL_PORTS), SDSC_SUCCESS);
  EXPECT_EQ(Block(5), std::vector<int>{21});
}

TEST_F(ScanTest, RefusedThreadsScanNothingAndAnswerZero) {
  Sim().Do("phone COM3");
  // Every group's thread is refused. The scan still returns SDSC_SUCCESS, so callers cannot learn
  // of refused threads from its result.
  platform::InjectThreadFaults(SDSC_SCAN_GROUPS, 0);
  const platform::ThreadCounts before = platform::GetThreadCounts();
  EXPECT_EQ(ScanAllPorts(SDSC_SCAN_ALL_PORTS), SDSC_SUCCESS);
  EXPECT_EQ(Counts(), CountsWith({}));
  EXPECT_EQ(platform::GetThreadCounts().started, before.started);
  EXPECT_TRUE(Sim().Log("COM3").empty());
}

TEST_F(ScanTest, SomeRefusedThreadsLeaveOnlyTheirGroupsUnscanned) {
  Sim().Do("phone COM1");
  Sim().Do("phone COM3");
  // Threads are started in group order, so the two refusals hit groups 1 and 2: the phone on COM1
  // is missed and the one on COM3 found.
  platform::InjectThreadFaults(2, 0);  // groups 1 and 2
  EXPECT_EQ(ScanAllPorts(SDSC_SCAN_ALL_PORTS), SDSC_SUCCESS);
  EXPECT_EQ(Counts(), CountsWith({{3, 1}}));
  EXPECT_EQ(platform::GetThreadCounts().open, 0u);
}

TEST_F(ScanTest, UnreadableExitCodesCountAsEndedOnceTheThreadsHaveEnded) {
  Sim().Do("phone COM3");
  Sim().Do("phone COM19");
  // Reading the exit code fails once for each group, yet the results must be complete and the
  // handles closed.
  platform::InjectThreadFaults(0, SDSC_SCAN_GROUPS);
  EXPECT_EQ(ScanAllPorts(SDSC_SCAN_ALL_PORTS), SDSC_SUCCESS);
  EXPECT_EQ(Block(3), (std::vector<int>{3, 19}));
  EXPECT_EQ(platform::GetThreadCounts().open, 0u);
}

// Group 7 is still waiting out the silent COM7 when every other group has
// ended; it finds the phone on COM23 only afterwards. The scan returns with
// that group's block complete and its channel closed, exit codes readable
// or not.
TEST_F(ScanTest, TheSlowestGroupIsWaitedForWithOrWithoutReadableExitCodes) {
  Sim().Do("silent COM7");
  Sim().Do("phone COM23 name=LAST");
  for (uint32_t unreadable : {0u, uint32_t(SDSC_SCAN_GROUPS)}) {
    // Without this, COM23 from the first round would still be in the table and could hide a second
    // scan that returned too early.
    ClearScanTable();
    platform::InjectThreadFaults(0, unreadable);
    EXPECT_EQ(ScanAllPorts(SDSC_SCAN_ALL_PORTS), SDSC_SUCCESS);
    EXPECT_EQ(Counts(), CountsWith({{7, 1}})) << unreadable;
    EXPECT_EQ(Block(7), std::vector<int>{23});
    EXPECT_EQ(PhoneName("Symbian:E:-COM23"), "LAST");
    EXPECT_EQ(TryOpenPort("COM7"), 0u);
    EXPECT_EQ(TryOpenPort("COM23"), 0u);
    EXPECT_EQ(platform::GetThreadCounts().open, 0u);
  }
}

TEST_F(ScanTest, SilentPortsCostOneProbeTimeoutInParallel) {
  // COM7 and COM8 are in different groups, so two threads wait at the same time. Silent ports of
  // one group, such as COM7 and COM23, would be waited out in turn.
  Sim().Do("silent COM7");
  Sim().Do("silent COM8");
  Sim().Do("phone COM9");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(ScanAllPorts(SDSC_SCAN_ALL_PORTS), SDSC_SUCCESS);
  const auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_LT(elapsed, std::chrono::milliseconds(2900));
  EXPECT_EQ(Counts(), CountsWith({{9, 1}}));
}

TEST_F(ScanTest, GroupNumbersOutsideOneToSixteenAreRefused) {
  EXPECT_EQ(ScanPortGroup(0), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(ScanPortGroup(17), SDSC_ERR_INVALID_PARAMETER);
}

TEST_F(ScanTest, OneGroupOnTheCallersThread) {
  Sim().Do("phone COM4");
  Sim().Do("phone COM36");
  Sim().Do("phone COM5");
  // Called directly, the group is scanned without ScanAllPorts. 36 = 2 * 16 + 4 belongs to it,
  // while COM5 has a phone but must stay uncounted.
  EXPECT_EQ(ScanPortGroup(4), SDSC_SUCCESS);
  EXPECT_EQ(Counts(), CountsWith({{4, 2}}));
  EXPECT_EQ(Block(4), (std::vector<int>{4, 36}));
}

}  // namespace
}  // namespace sdsc::test
