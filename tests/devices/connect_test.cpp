// Connect and disconnect end to end against the phone simulator: the
// shared connection of repeated connects, the stale connection check, the
// failure exits, and device names that must not reach a port.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "brevoxa_sm.h"
#include "core/sync_point.h"
#include "devices/connection_check.h"
#include "devices/connection_registry.h"
#include "devices/phone_registry.h"
#include "link/protocol.h"
#include "link/serial_channel.h"
#include "tests/devices/device_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/mutex_contender.h"

namespace sdsc::test {
namespace {

constexpr char kDevice[] = "Symbian:E:-COM5";
// Not null and not a handle from connect: it shows whether a failed connect has written null, and
// serves as an unknown handle for disconnect.
SDSC_HANDLE const kSentinel = reinterpret_cast<SDSC_HANDLE>(uintptr_t(0x5A5A));

// Every test starts with a phone on COM5 whose name, drive and card index are fixed here; the
// checks below expect these same values.
class ConnectTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    Sim().Do("phone COM5 name=NOKIA drive=E: index=3");
  }

  // Answers 0xDEAD when the handle is not registered. That keeps a registered connection with
  // count 0, as a failed close leaves it, apart from one that is gone.
  static uint32_t RefCount(SDSC_HANDLE handle) {
    uint32_t count = 0xDEAD;
    return GetConnectionRefCount(handle, &count) == SDSC_SUCCESS ? count : 0xDEAD;
  }
  // Only the result matters to the callers: success means that the handle still reaches the phone,
  // NOT_FOUND that it has left the registry.
  static uint32_t Firmware(SDSC_HANDLE handle) {
    uint8_t firmware[8];
    uint32_t length = sizeof firmware;
    return SDSCGetFirmwareVer_SM(handle, firmware, &length);
  }
  // Turns a failed lookup into a text of its own, so that one string comparison covers both
  // outcomes.
  static std::string Drive(const char* port) {
    char drive[128] = {};
    return GetDriveName(port, drive) == SDSC_SUCCESS ? std::string(drive) : std::string("<none>");
  }
};

// Follows a first connect through all it leaves behind: two probe messages and one open command on
// the wire, then the connection with count 1, the drive, the phone record and the held port.
TEST_F(ConnectTest, FirstConnectProbesAndOpensTheCard) {
  SDSC_HANDLE handle = kSentinel;
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  ASSERT_NE(handle, nullptr);
  // The link and the name exchange, the two that FailedOpen disturbs as probe-link and probe-name.
  EXPECT_EQ(ProbesSent("COM5"), 2u);
  const std::vector<std::vector<uint8_t>> requests = Sim().Requests("COM5");
  ASSERT_EQ(requests.size(), 1u);
  // Little-endian: the command word 0x00010004, the length 2, then the two characters of the drive
  // with no terminator, 10 bytes in all.
  const std::vector<uint8_t> openCard = {0x04, 0x00, 0x01, 0x00, 0x02, 0x00, 0x00, 0x00, 'E', ':'};
  EXPECT_EQ(requests[0], openCard);
  int32_t cardIndex = -1;
  EXPECT_EQ(GetCardIndexByHandle(handle, &cardIndex), SDSC_SUCCESS);
  EXPECT_EQ(cardIndex, 3);
  EXPECT_EQ(RefCount(handle), 1u);
  EXPECT_EQ(Drive("COM5"), "E:");
  char phone[16] = {};
  uint32_t phoneLength = sizeof phone;
  EXPECT_EQ(SDSCGetPhoneInfo_SM(kDevice, phone, &phoneLength), SDSC_SUCCESS);
  EXPECT_STREQ(phone, "NOKIA");
  // 5 is the answer for a port that is held, here by the new connection itself.
  EXPECT_EQ(TryOpenPort("COM5"), 5u);
  EXPECT_EQ(Firmware(handle), SDSC_SUCCESS);
}

// The count goes 1, 2, 1 and then the connection ends. Only the first connect opens the card and
// only the last disconnect closes it.
TEST_F(ConnectTest, RepeatedConnectsShareOneConnectionUntilTheLastDisconnect) {
  SDSC_HANDLE first = nullptr;
  SDSC_HANDLE second = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &first), SDSC_SUCCESS);
  Sim().ClearLog("COM5");

  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &second), SDSC_SUCCESS);
  EXPECT_EQ(second, first);
  // The second connect sends one firmware query to see that the phone still answers; it neither
  // probes nor opens the card again.
  EXPECT_EQ(Sent("COM5"), std::vector<uint32_t>{SDSC_CMD_GET_FIRMWARE_VER});
  EXPECT_EQ(ProbesSent("COM5"), 0u);
  EXPECT_EQ(RefCount(first), 2u);
  Sim().ClearLog("COM5");

  EXPECT_EQ(SDSCDisconnectDev_SM(first), SDSC_SUCCESS);
  // While another user is left, a disconnect only lowers the count and sends nothing.
  EXPECT_TRUE(Sent("COM5").empty());
  EXPECT_EQ(RefCount(first), 1u);
  EXPECT_EQ(TryOpenPort("COM5"), 5u);
  // The simulator still has the card with index 3 open.
  EXPECT_EQ(Sim().Do("state COM5").rfind("open=3 ", 0), 0u);

  EXPECT_EQ(SDSCDisconnectDev_SM(first), SDSC_SUCCESS);
  const std::vector<std::vector<uint8_t>> requests = Sim().Requests("COM5");
  ASSERT_EQ(requests.size(), 1u);
  // Little-endian again: the command word 0x00010005 and the card index 3.
  const std::vector<uint8_t> closeCard = {0x05, 0x00, 0x01, 0x00, 0x03, 0x00, 0x00, 0x00};
  EXPECT_EQ(requests[0], closeCard);
  EXPECT_EQ(TryOpenPort("COM5"), 0u);
  // After the last disconnect the handle is unknown to queries and to a further disconnect, and
  // the drive entry is gone.
  EXPECT_EQ(Firmware(first), SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(Drive("COM5"), "<none>");
  EXPECT_EQ(SDSCDisconnectDev_SM(first), SDSC_ERR_NOT_FOUND);
}

// A phone slow to answer a command (as one gone silent would be, for up to
// the command's read time): a connect of the device hands the busy
// connection out again at once, and the last disconnect waits for the
// command with the list mutex let go, then closes the card before it
// answers, so that the next connect finds the card closed. The answer comes
// after 3 s, long after the steps that must not wait for it are done.
TEST_F(ConnectTest, NothingUnderTheListMutexWaitsForARunningCommand) {
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  // times=1 spends the delay on the first firmware query, the one sent by the command thread
  // below.
  Sim().Do("fault COM5 firmware delay=3000 times=1");
  Sim().ClearLog("COM5");
  sync::LoadDependencies({});
  uint32_t firmwareResult = 0xDEAD;
  std::thread command([&] { firmwareResult = Firmware(handle); });
  // The command must be on its way before the connect below. An idle connection would be checked
  // with a firmware query, and that one could then take the delayed answer.
  ASSERT_TRUE(WaitUntilSent("COM5", SDSC_CMD_GET_FIRMWARE_VER));

  // The busy connection is alive: handed out again without a check.
  SDSC_HANDLE again = nullptr;
  EXPECT_EQ(SDSCConnectDev_SM(kDevice, &again), SDSC_SUCCESS);
  EXPECT_EQ(again, handle);
  EXPECT_EQ(RefCount(handle), 2u);
  // Lowers the count from 2 to 1 and so returns while the command is still running; the next
  // disconnect is the last one.
  EXPECT_EQ(SDSCDisconnectDev_SM(handle), SDSC_SUCCESS);
  // Runs in the background because it has to wait for the command's answer.
  BackgroundCall last([&] { return SDSCDisconnectDev_SM(handle); });
  // Makes sure that the disconnect has come to its wait for the port; before that point a free
  // list mutex would prove nothing about the wait.
  ASSERT_TRUE(sync::WaitUntilReached("Disconnect:AwaitPort"));
  {
    // The waiting disconnect holds no list mutex.
    MutexContender list(SDSC_LIST_MUTEX_NAME);
    EXPECT_TRUE(list.WaitAcquired());
  }
  EXPECT_FALSE(last.Done());

  // The command ends with its answer; then the card's close.
  command.join();
  EXPECT_EQ(firmwareResult, SDSC_SUCCESS);
  ASSERT_TRUE(last.WaitDone());
  EXPECT_EQ(last.Result(), SDSC_SUCCESS);
  EXPECT_EQ(SDSCDisconnectDev_SM(handle), SDSC_ERR_NOT_FOUND);
  // Just these two frames in this order: the connect in between sent no check, and the close did
  // not overtake the running command.
  EXPECT_EQ(Sent("COM5"), (std::vector<uint32_t>{SDSC_CMD_GET_FIRMWARE_VER, SDSC_CMD_CLOSE_CARD}));
  EXPECT_EQ(TryOpenPort("COM5"), 0u);
  EXPECT_EQ(PhoneRecordCount(), 0u);
  sync::Clear();
}

// The counterpart to the test above: a command that has finished must not leave the connection
// looking busy, so the close goes out directly.
TEST_F(ConnectTest, LastDisconnectOfAnIdleConnectionClosesTheCard) {
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  EXPECT_EQ(Firmware(handle), SDSC_SUCCESS);
  Sim().ClearLog("COM5");
  EXPECT_EQ(SDSCDisconnectDev_SM(handle), SDSC_SUCCESS);
  EXPECT_EQ(Sent("COM5"), std::vector<uint32_t>{SDSC_CMD_CLOSE_CARD});
  EXPECT_EQ(TryOpenPort("COM5"), 0u);
}

// Port names take any letter case, and a device name in another case is
// the same device: its connect shares the connection.
TEST_F(ConnectTest, NamesInAnotherLetterCaseShareTheConnection) {
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  SDSC_HANDLE other = kSentinel;
  EXPECT_EQ(SDSCConnectDev_SM("symbian:e:-com5", &other), SDSC_SUCCESS);
  EXPECT_EQ(other, handle);
  EXPECT_EQ(RefCount(handle), 2u);
}

// Here the connection is made under the lower-case name and looked up under the upper-case one, in
// the registry, the phone records and the drive names.
TEST_F(ConnectTest, LowerCasePortNameIsFoundEverywhere) {
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM("Symbian:E:-com5", &handle), SDSC_SUCCESS);
  EXPECT_TRUE(IsPortConnected("COM5"));
  char phone[16] = {};
  uint32_t phoneLength = sizeof phone;
  EXPECT_EQ(SDSCGetPhoneInfo_SM("Symbian:E:-COM5", phone, &phoneLength), SDSC_SUCCESS);
  EXPECT_STREQ(phone, "NOKIA");
  EXPECT_EQ(Drive("COM5"), "E:");
  EXPECT_EQ(SDSCDisconnectDev_SM(handle), SDSC_SUCCESS);
  // The record made under com5 must go as well; one left under the other spelling would still be
  // counted.
  EXPECT_EQ(PhoneRecordCount(), 0u);
  EXPECT_EQ(TryOpenPort("COM5"), 0u);
}

// A connect of another drive on a connected port fails (the port is held)
// and leaves the live connection whole.
TEST_F(ConnectTest, FailedConnectOfAnotherDriveKeepsTheLiveConnectionsRecord) {
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  SDSC_HANDLE other = kSentinel;
  // The error 5 from opening the held port comes back as connect's own result, and the sentinel is
  // replaced by null.
  EXPECT_EQ(SDSCConnectDev_SM("Symbian:F:-COM5", &other), 5u);
  EXPECT_EQ(other, nullptr);
  char phone[16] = {};
  uint32_t phoneLength = sizeof phone;
  // The failed connect named the same port, so its cleanup must not take the phone record that
  // belongs to the live connection.
  EXPECT_EQ(SDSCGetPhoneInfo_SM(kDevice, phone, &phoneLength), SDSC_SUCCESS);
  EXPECT_STREQ(phone, "NOKIA");
  EXPECT_EQ(SDSCDisconnectDev_SM(handle), SDSC_SUCCESS);
  EXPECT_FALSE(IsPortConnected("COM5"));
  EXPECT_EQ(TryOpenPort("COM5"), 0u);
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
}

TEST_F(ConnectTest, UnpluggedPhoneIsReportedRemovedAndTheNextConnectStartsAfresh) {
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  // Brings the count to 2, so that the removal below is seen to drop the connection whatever its
  // count.
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  Sim().Do("unplug COM5");

  SDSC_HANDLE again = kSentinel;
  EXPECT_EQ(SDSCConnectDev_SM(kDevice, &again), SDSC_ERR_DEVICE_REMOVED);
  EXPECT_EQ(again, nullptr);
  // Both earlier users lose their handle with the one failed check; neither has to disconnect.
  EXPECT_EQ(Firmware(handle), SDSC_ERR_NOT_FOUND);
  EXPECT_FALSE(IsPortConnected("COM5"));
  EXPECT_EQ(Drive("COM5"), "<none>");

  Sim().Do("replug COM5");
  Sim().ClearLog("COM5");
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &again), SDSC_SUCCESS);
  // Nothing is reused after the replug: two probe messages, a new open command and a count that
  // starts at 1 again.
  EXPECT_EQ(ProbesSent("COM5"), 2u);
  EXPECT_EQ(Sent("COM5"), std::vector<uint32_t>{SDSC_CMD_OPEN_CARD});
  EXPECT_EQ(RefCount(again), 1u);
}

// The registry still lists the connection, but its port has been closed underneath. Connect then
// reports a communication error and not a removed device, sends no command, and drops the
// connection.
TEST_F(ConnectTest, PortThatNobodyHoldsAnyMoreGivesCommunicationAndDropsTheConnection) {
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  {
    ChannelRef channel;
    ASSERT_EQ(FindChannelByHandle(handle, &channel), SDSC_SUCCESS);
    // Closes the port behind the registry's back; the reference itself ends with the block, before
    // the connect below.
    channel.get()->Close();
  }
  Sim().ClearLog("COM5");
  SDSC_HANDLE again = kSentinel;
  EXPECT_EQ(SDSCConnectDev_SM(kDevice, &again), SDSC_ERR_COMMUNICATION);
  EXPECT_EQ(again, nullptr);
  EXPECT_TRUE(Sent("COM5").empty());
  EXPECT_EQ(Firmware(handle), SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(Drive("COM5"), "<none>");
  EXPECT_EQ(TryOpenPort("COM5"), 0u);
}

// The counterpart to the closed port: this port is still held and the phone answers with a bad
// status, so the result is DEVICE_REMOVED. The connection is dropped and its port closed in this
// case too.
TEST_F(ConnectTest, LivenessFailureOfAHeldPortIsReportedRemoved) {
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  Sim().Do("fault COM5 firmware status=0x6F00 times=1");
  SDSC_HANDLE again = kSentinel;
  EXPECT_EQ(SDSCConnectDev_SM(kDevice, &again), SDSC_ERR_DEVICE_REMOVED);
  EXPECT_EQ(again, nullptr);
  EXPECT_FALSE(IsPortConnected("COM5"));
  EXPECT_EQ(TryOpenPort("COM5"), 0u);
}

// With nothing registered for the port the check ends before it opens the trial channel. The log
// is empty altogether, so no probe went out either.
TEST_F(ConnectTest, VerifyConnectionWithoutAConnectionTouchesNothing) {
  SerialChannel trial;
  EXPECT_EQ(VerifyConnection(&trial, "COM5"), SDSC_ERR_NOT_FOUND);
  EXPECT_FALSE(trial.IsOpen());
  EXPECT_TRUE(Sim().Log("COM5").empty());
  EXPECT_EQ(VerifyConnection(nullptr, "COM5"), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(VerifyConnection(&trial, ""), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(VerifyConnection(&trial, nullptr), SDSC_ERR_INVALID_PARAMETER);
}

// fault is the part after "fault COM5 close ", and what names the test.
struct CloseFailureCase {
  const char* what;
  const char* fault;
  uint32_t expected;
  // Whether the agent still has the card open after the failed close.
  bool cardStillOpen;
};

class FailedClose : public ConnectTest, public testing::WithParamInterface<CloseFailureCase> {};

// A close that fails keeps the connection registered with count 0 and the port held. A further
// disconnect finds no user to release, and the next connect decides by its liveness check whether
// the connection is taken up again or dropped.
TEST_P(FailedClose, LeavesCountZeroAndThePortHeld) {
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  Sim().Do(std::string("fault COM5 close ") + GetParam().fault);
  EXPECT_EQ(SDSCDisconnectDev_SM(handle), GetParam().expected);
  // Removes a fault that is still active, so that the connect below meets a phone that answers
  // normally.
  Sim().Do("clear COM5");
  // 0 and not 0xDEAD: the connection is still in the registry.
  EXPECT_EQ(RefCount(handle), 0u);
  EXPECT_EQ(TryOpenPort("COM5"), 5u);
  EXPECT_EQ(SDSCDisconnectDev_SM(handle), SDSC_ERR_NOT_FOUND);
  // The refused second disconnect must not take the count below 0.
  EXPECT_EQ(RefCount(handle), 0u);

  Sim().ClearLog("COM5");
  SDSC_HANDLE again = kSentinel;
  if (GetParam().cardStillOpen) {
    // The card still answers: the same handle again, count 1.
    ASSERT_EQ(SDSCConnectDev_SM(kDevice, &again), SDSC_SUCCESS);
    EXPECT_EQ(again, handle);
    EXPECT_EQ(RefCount(handle), 1u);
    EXPECT_EQ(Sent("COM5"), std::vector<uint32_t>{SDSC_CMD_GET_FIRMWARE_VER});
    Sim().ClearLog("COM5");
    EXPECT_EQ(SDSCDisconnectDev_SM(handle), SDSC_SUCCESS);
    // With the fault gone, the close that failed before now goes through and frees the port.
    EXPECT_EQ(Sent("COM5"), std::vector<uint32_t>{SDSC_CMD_CLOSE_CARD});
  } else {
    // The agent closed the card although it reported a failure: the
    // liveness test fails and the connection is dropped.
    EXPECT_EQ(SDSCConnectDev_SM(kDevice, &again), SDSC_ERR_DEVICE_REMOVED);
    EXPECT_EQ(again, nullptr);
    // The helper's value for an unknown handle, so this time the connection has left the registry.
    EXPECT_EQ(RefCount(handle), 0xDEADu);
  }
  // Either way the port ends up free, by the successful close or by the dropped connection.
  EXPECT_EQ(TryOpenPort("COM5"), 0u);
}

// The status and echo rows spoil only the answer to a close that the agent has carried out; the
// echo is 0x00010006 where the command sent was 0x00010005. The names become part of the test
// names, for which GoogleTest wants letters and digits.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedClose,
    testing::Values(CloseFailureCase{"noAnswer", "resend", SDSC_ERR_COMMUNICATION, true},
                    CloseFailureCase{"status", "status=0x6A82 times=1", 0x6A82u, false},
                    CloseFailureCase{"echo", "echo=0x00010006 times=1", SDSC_ERR_COMMUNICATION, false}),
    [](const testing::TestParamInfo<CloseFailureCase>& info) { return std::string(info.param.what); });

// fault is a whole simulator command here, unlike in CloseFailureCase, because some rows hold or
// remove the port instead of setting a fault.
struct OpenFailureCase {
  const char* what;
  const char* fault;
  uint32_t expected;
  // 0 when the failed connect has left the port free, 5 when someone else holds it, 2 when there
  // is no such port.
  uint32_t portAfterwards = 0;  // TryOpenPort's answer
};

class FailedOpen : public ConnectTest, public testing::WithParamInterface<OpenFailureCase> {};

// Whichever step fails, connect writes null, registers nothing and leaves no phone record, even
// where the probe had already learned the phone's name.
TEST_P(FailedOpen, ClosesThePortAndHandsOutNothing) {
  Sim().Do(GetParam().fault);
  SDSC_HANDLE handle = kSentinel;
  EXPECT_EQ(SDSCConnectDev_SM(kDevice, &handle), GetParam().expected);
  EXPECT_EQ(handle, nullptr);
  EXPECT_FALSE(IsPortConnected("COM5"));
  EXPECT_EQ(TryOpenPort("COM5"), GetParam().portAfterwards);
  char phone[16];
  uint32_t phoneLength = sizeof phone;
  EXPECT_EQ(SDSCGetPhoneInfo_SM(kDevice, phone, &phoneLength), SDSC_ERR_NOT_FOUND);
  // A failed open is not followed by a close command. The row without a port is left out of this
  // look at the log.
  if (GetParam().portAfterwards != 2u) {
    for (uint32_t command : Sent("COM5")) EXPECT_NE(command, SDSC_CMD_CLOSE_CARD);
  }
}

// The rows cover each step of a connect: opening the port, the link probe, the name probe and the
// open command. The openEcho row answers 0x00010003 to the command 0x00010004.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedOpen,
    testing::Values(OpenFailureCase{"openStatus", "fault COM5 open status=0x6A82", 0x6A82u},
                    OpenFailureCase{"openEcho", "fault COM5 open echo=0x00010003", SDSC_ERR_COMMUNICATION},
                    OpenFailureCase{"linkEchoShort", "fault COM5 probe-link length=18", SDSC_ERR_COMMUNICATION},
                    OpenFailureCase{"linkEchoChanged", "fault COM5 probe-link echo=1", SDSC_ERR_COMMUNICATION},
                    OpenFailureCase{"nameAnswerShort", "fault COM5 probe-name length=23", SDSC_ERR_COMMUNICATION},
                    OpenFailureCase{"portHeld", "hold COM5", 5u, 5u}, OpenFailureCase{"noPort", "remove COM5", 2u, 2u}),
    [](const testing::TestParamInfo<OpenFailureCase>& info) { return std::string(info.param.what); });

// No command could name a negative card index, not even the close: such a
// connection could never be given back, so connect refuses it at once.
TEST_F(ConnectTest, NegativeCardIndexIsRefusedAndThePortClosed) {
  // The open itself succeeds on the phone; only the index in its answer is unusable.
  Sim().Do("phone COM6 index=-1");
  SDSC_HANDLE handle = kSentinel;
  EXPECT_EQ(SDSCConnectDev_SM("Symbian:E:-COM6", &handle), SDSC_ERR_COMMUNICATION);
  EXPECT_EQ(handle, nullptr);
  EXPECT_FALSE(IsPortConnected("COM6"));
  EXPECT_EQ(TryOpenPort("COM6"), 0u);
}

// Null and 0xFFFFFFFF count as no handle at all and give INVALID_PARAMETER, where the information
// queries answer NOT_FOUND. Any other unknown value is looked up and not found.
TEST_F(ConnectTest, DisconnectRefusesNoHandle) {
  EXPECT_EQ(SDSCDisconnectDev_SM(nullptr), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SDSCDisconnectDev_SM(reinterpret_cast<SDSC_HANDLE>(uintptr_t(0xFFFFFFFFu))), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SDSCDisconnectDev_SM(kSentinel), SDSC_ERR_NOT_FOUND);
}

struct BadNameCase {
  const char* what;
  std::string name;
};

class BadDeviceNames : public ConnectTest, public testing::WithParamInterface<BadNameCase> {};

// The phone on COM5 is there and free, so a name that slipped through to it would show in the log,
// which records probes too.
TEST_P(BadDeviceNames, AreRefusedBeforeAnyPortIsOpened) {
  SDSC_HANDLE handle = kSentinel;
  EXPECT_EQ(SDSCConnectDev_SM(GetParam().name.c_str(), &handle), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(Sim().Log("COM5").empty());
  EXPECT_EQ(TryOpenPort("COM5"), 0u);
  EXPECT_EQ(PhoneRecordCount(), 0u);
}

// The two name128 rows are one character over the longest accepted name: 8 + 115 + 5 and 15 + 113
// both make 128. One puts the excess before the dash, the other into the port part.
INSTANTIATE_TEST_SUITE_P(
    Cases, BadDeviceNames,
    testing::Values(BadNameCase{"noColon", "SymbianE-COM5"}, BadNameCase{"nothingAfterColon", "-COM5:"},
                    BadNameCase{"oneCharacterAfterColon", "-COM5:E"}, BadNameCase{"noDash", "Symbian:E:COM5"},
                    BadNameCase{"nothingAfterDash", "Symbian:E:-"}, BadNameCase{"empty", ""},
                    BadNameCase{"parentPath", "Symbian:E:-../x"}, BadNameCase{"slash", "Symbian:E:-COM5/x"},
                    BadNameCase{"com0", "Symbian:E:-COM0"}, BadNameCase{"com256", "Symbian:E:-COM256"},
                    BadNameCase{"leadingZero", "Symbian:E:-COM05"}, BadNameCase{"absolute", "Symbian:E:-/dev/tty"},
                    BadNameCase{"longPort", "Symbian:E:-COM5COM5"},
                    BadNameCase{"name128", "Symbian:" + std::string(115, 'E') + "-COM5"},
                    BadNameCase{"name128Port", "Symbian:E:-COM5" + std::string(113, '0')}),
    [](const testing::TestParamInfo<BadNameCase>& info) { return std::string(info.param.what); });

// A missing name still sets the caller's handle to null; a missing handle cell is refused before
// the port sees any traffic.
TEST_F(ConnectTest, NullArgumentsAreRefused) {
  EXPECT_EQ(SDSCConnectDev_SM(kDevice, nullptr), SDSC_ERR_INVALID_PARAMETER);
  SDSC_HANDLE handle = kSentinel;
  EXPECT_EQ(SDSCConnectDev_SM(nullptr, &handle), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(handle, nullptr);
  EXPECT_TRUE(Sim().Log("COM5").empty());
}

TEST_F(ConnectTest, AFailureLeavesNullButTheEarlierHandleStaysValid) {
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  // A copy, since the failing call overwrites the variable it is given; handle keeps the value
  // that must go on working.
  SDSC_HANDLE variable = handle;
  EXPECT_EQ(SDSCConnectDev_SM("Symbian:E:-COM0", &variable), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(variable, nullptr);
  EXPECT_EQ(Firmware(handle), SDSC_SUCCESS);
  EXPECT_EQ(RefCount(handle), 1u);
}

TEST_F(ConnectTest, NameWithTheLongestAcceptedLengthConnects) {
  // 10 + 112 + 5 characters make 127, one less than the name128 rows that are refused.
  const std::string name = "Symbian:E:" + std::string(112, 'x') + "-COM5";
  ASSERT_EQ(name.size(), 127u);
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM(name.c_str(), &handle), SDSC_SUCCESS);
  EXPECT_EQ(SDSCDisconnectDev_SM(handle), SDSC_SUCCESS);
}

#ifndef _WIN32
// Natively the peers run as another, ordinary user (nobody) when the tests
// run as root: the simulator's pty and the private port and lock
// directories are opened up to them.
void ShareWithAnotherUser() {
  // Without root the peers run as the same user as the tests and need no wider access.
  if (::geteuid() != 0) return;
  // Both variables must be set in the environment, as a std::string cannot be made from a null
  // pointer.
  const std::string ports = std::getenv("SDSC_PORT_DIR");
  const std::string locks = std::getenv("SDSC_LOCK_DIR");
  // The directory above the ports needs access as well, because every directory on a path must be
  // searchable to reach a file in it.
  ASSERT_EQ(::chmod(ports.substr(0, ports.rfind('/')).c_str(), 0755), 0);
  ASSERT_EQ(::chmod(ports.c_str(), 0755), 0);
  // Any user may create lock files here, while the sticky bit keeps users from removing each
  // other's.
  ASSERT_EQ(::chmod(locks.c_str(), 01777), 0);
  const std::string state = PhoneSim::Instance().Do("state COM5");
  const size_t at = state.find("pts=");
  ASSERT_NE(at, std::string::npos) << state;
  // Cuts out what stands between "pts=" and the next space. In "open=3 pts=/dev/pts/7 x" at is 7
  // and the space is at 21, so 10 characters are taken from position 11. With no space after it,
  // the rest of the line is taken.
  const std::string pts = state.substr(at + 4, state.find(' ', at) - at - 4);
  ASSERT_EQ(::chmod(pts.c_str(), 0666), 0) << pts;
}

bool StartPeer(ChildProcess& peer) {
  if (::geteuid() != 0) return peer.Start(HelperPath("device_peer"));
  // Root drops to user and group 65534 before the peer starts; clearing the supplementary groups
  // keeps it from gaining access through one of root's.
  return peer.Start("/usr/bin/setpriv",
                    {"--reuid=65534", "--regid=65534", "--clear-groups", HelperPath("device_peer")});
}
#else
// On Windows the peer runs as the same user, so nothing has to be opened up.
void ShareWithAnotherUser() {}
bool StartPeer(ChildProcess& peer) { return peer.Start(HelperPath("device_peer")); }
#endif

// A holder that dies, however it dies, leaves the port free at once for
// every user: exclusivity ends with its holder.
TEST_F(ConnectTest, APortIsFreeForAnotherUserTheMomentItsHolderIsKilled) {
  // Has to come before the first peer starts, which could not reach the port or the locks
  // otherwise.
  ShareWithAnotherUser();
  ChildProcess holder;
  ASSERT_TRUE(StartPeer(holder));
  ASSERT_TRUE(holder.WaitForLine("ready"));
  ASSERT_TRUE(holder.WriteLine(std::string("connect ") + kDevice));
  std::string line;
  ASSERT_TRUE(holder.ReadLine(&line));
  ASSERT_EQ(line, "connect 0");
  // The peer still has the connection open and gets no chance to disconnect, so only the end of
  // its process can free the port.
  holder.Kill();

  ChildProcess next;
  ASSERT_TRUE(StartPeer(next));
  ASSERT_TRUE(next.WaitForLine("ready"));
  // A single attempt with no wait or retry: the port must already be free.
  ASSERT_TRUE(next.WriteLine(std::string("connect ") + kDevice));
  ASSERT_TRUE(next.ReadLine(&line));
  EXPECT_EQ(line, "connect 0");
  ASSERT_TRUE(next.WriteLine("disconnect"));
  ASSERT_TRUE(next.ReadLine(&line));
  EXPECT_EQ(line, "disconnect 0");
  next.WriteLine("quit");
  EXPECT_EQ(next.Wait(), 0);
}

// A process killed in the middle of a command leaves the phone's late
// answer in the port's input queue; the next connect is not misled by it.
TEST_F(ConnectTest, ALateAnswerToAKilledProcessDoesNotFailTheNextConnect) {
  ChildProcess holder;
  ASSERT_TRUE(holder.Start(HelperPath("device_peer")));
  ASSERT_TRUE(holder.WaitForLine("ready"));
  ASSERT_TRUE(holder.WriteLine(std::string("connect ") + kDevice));
  std::string line;
  ASSERT_TRUE(holder.ReadLine(&line));
  ASSERT_EQ(line, "connect 0");
  Sim().Do("fault COM5 firmware delay=300 times=1");
  // Removes the frames of the holder's connect, so that the next frame towards the library can
  // only be the delayed answer.
  Sim().ClearLog("COM5");
  ASSERT_TRUE(holder.WriteLine("firmware"));
  // The request must have reached the phone before the kill; otherwise there would be no late
  // answer to test.
  ASSERT_TRUE(WaitUntilSent("COM5", SDSC_CMD_GET_FIRMWARE_VER));
  holder.Kill();
  // The answer has gone out to a port that nobody holds any more.
  auto answered = [] {
    for (const WireMessage& message : Sim().Log("COM5")) {
      if (message.direction == WireMessage::Direction::ToLibrary && message.kind == WireMessage::Kind::Frame)
        return true;
    }
    return false;
  };
  // Looks every 10 ms, up to 1000 times, so it gives up after about 10 s; the answer is due after
  // 300 ms.
  for (int attempt = 0; attempt < 1000 && !answered(); ++attempt)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(answered());

  SDSC_HANDLE handle = nullptr;
  EXPECT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  // The new connection's own query must get its own answer, not the one left behind.
  EXPECT_EQ(Firmware(handle), SDSC_SUCCESS);
}

TEST_F(ConnectTest, SecondProcessCannotConnectAPortThisProcessHolds) {
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  // A second connect takes the path that checks the existing connection, so the peer's listing
  // below also shows that this path gives its locks back.
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  Sim().ClearLog("COM5");
  ChildProcess peer;
  ASSERT_TRUE(peer.Start(HelperPath("device_peer")));
  ASSERT_TRUE(peer.WaitForLine("ready"));
  ASSERT_TRUE(peer.WriteLine(std::string("connect ") + kDevice));
  std::string line;
  ASSERT_TRUE(peer.ReadLine(&line));
  // The peer gets 5, the result for a port held elsewhere.
  EXPECT_EQ(line, "connect 5");
  // This process's connects hold no lock afterwards: the peer's enumeration
  // runs at once, and finds the port held.
  ASSERT_TRUE(peer.WriteLine("list"));
  ASSERT_TRUE(peer.ReadLine(&line, 5000));
  EXPECT_EQ(line, "list 0 0 ");
  peer.WriteLine("quit");
  EXPECT_EQ(peer.Wait(), 0);
  // Neither the peer's connect nor its listing put anything on the wire, not even a probe, so the
  // holder's exchanges cannot be disturbed.
  EXPECT_TRUE(Sim().Log("COM5").empty());
  EXPECT_EQ(Firmware(handle), SDSC_SUCCESS);
}

}  // namespace
}  // namespace sdsc::test
