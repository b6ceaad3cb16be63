// The device list and the phone information end to end against the phone
// simulator: list contents and order, the output rule, connected devices,
// malformed card answers, and two processes taking turns.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "brevoxa_sm.h"
#include "devices/connection_registry.h"
#include "link/protocol.h"
#include "locks/named_mutex.h"
#include "platform/thread.h"
#include "tests/devices/device_test_support.h"
#include "tests/support/child_process.h"

namespace sdsc::test {
namespace {

// One enumeration's delivered outcome.
struct Listing {
  // A marker that no test expects as an answer, so a cell the library left unwritten cannot pass
  // for a delivered 0 or 1.
  uint32_t result = 0xDEAD;
  std::string bytes;  // the list as delivered, every NUL included
  uint32_t count = 0xDEAD;
};

// Adds the calls the tests repeat; the clean registries and simulator come from DeviceTest.
class EnumerationTest : public DeviceTest {
 protected:
  // A size query, then a call with a buffer of exactly that size.
  static Listing List() {
    Listing listing;
    uint32_t length = 0;
    uint32_t count = 0xDEAD;
    listing.result = SDSCListDevs_SM(nullptr, &length, &count, SDSC_SCAN_ALL_PORTS, 0);
    EXPECT_EQ(count, 0xDEADu) << "a size query writes no count";
    // On a failure the bytes stay empty and the count keeps its marker, so callers assert the
    // result before they look at either.
    if (listing.result != SDSC_SUCCESS) return listing;
    // Eight bytes more than the library is told of. A write just past the list then lands inside
    // the vector and changes the '#' checked below, instead of damaging other memory.
    std::vector<char> buffer(length + 8, '#');
    uint32_t capacity = length;
    listing.result = SDSCListDevs_SM(buffer.data(), &capacity, &listing.count, SDSC_SCAN_ALL_PORTS, 0);
    if (listing.result != SDSC_SUCCESS) return listing;
    EXPECT_EQ(capacity, length);
    EXPECT_EQ(buffer[capacity], '#') << "written past the list";
    // Copied by length, as the list holds a NUL after each name and a copy as a C string would end
    // at the first.
    listing.bytes.assign(buffer.data(), capacity);
    return listing;
  }
  // Builds the expected list: each name with its NUL, then one closing NUL. Symbian:E:-COM5 gives
  // 15 + 1 + 1 = 17 bytes, and no names at all give a single NUL.
  static std::string Names(std::initializer_list<const char*> names) {
    std::string bytes;
    for (const char* name : names) bytes += std::string(name) + '\0';
    return bytes + '\0';
  }
  // The buffer starts zeroed, so after a refused call that wrote nothing the name reads as empty.
  // Sixteen bytes are enough for the short names used here.
  static uint32_t PhoneInfo(const char* deviceName, std::string* name = nullptr) {
    char buffer[16] = {};
    uint32_t length = sizeof buffer;
    const uint32_t result = SDSCGetPhoneInfo_SM(deviceName, buffer, &length);
    if (name != nullptr) *name = buffer;
    return result;
  }
};

// An empty list is still a success of one byte. The size query reports that byte but leaves the
// count alone; only the call with a buffer sets the count to 0. The odd last argument shows that
// its value does not change the outcome.
TEST_F(EnumerationTest, NoPhoneGivesAListOfOneNul) {
  uint32_t length = 0;
  uint32_t count = 0xDEAD;
  ASSERT_EQ(SDSCListDevs_SM(nullptr, &length, &count, SDSC_SCAN_ALL_PORTS, 0), SDSC_SUCCESS);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(count, 0xDEADu);
  char list[4] = {'#', '#', '#', '#'};
  // The length cell goes in as the capacity, 4, and comes back as the bytes used, 1.
  length = sizeof list;
  ASSERT_EQ(SDSCListDevs_SM(list, &length, &count, SDSC_SCAN_ALL_PORTS, 0x12345678), SDSC_SUCCESS);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(list[0], '\0');
  EXPECT_EQ(list[1], '#');
}

TEST_F(EnumerationTest, OnePhoneOnCom5) {
  Sim().Do("phone COM5 drive=E: cards=1 name=NOKIA");
  const Listing listing = List();
  ASSERT_EQ(listing.result, SDSC_SUCCESS);
  EXPECT_EQ(listing.bytes, Names({"Symbian:E:-COM5"}));
  EXPECT_EQ(listing.bytes.size(), 17u);
  EXPECT_EQ(listing.count, 1u);
  // The scan must have closed the port again, or this open would be refused.
  EXPECT_EQ(TryOpenPort("COM5"), 0u);
  // Two queries, as List enumerates twice: the size query asks the card just as the delivering
  // call does.
  EXPECT_EQ(Sent("COM5"), (std::vector<uint32_t>{SDSC_CMD_QUERY_CARD, SDSC_CMD_QUERY_CARD}));
}

// Groups step through the ports by 16, so COM17 and COM33 both belong to group 1 and come before
// COM2 of group 2. The count is 1 + 0 + 2 = 3 cards, and the phone without a card is listed all
// the same.
TEST_F(EnumerationTest, OrderFollowsTheGroupsAndCountAddsCardCounts) {
  Sim().Do("phone COM2 drive=F: cards=2");
  Sim().Do("phone COM17 drive=E: cards=1");
  Sim().Do("phone COM33 drive=G: cards=0");
  const Listing listing = List();
  ASSERT_EQ(listing.result, SDSC_SUCCESS);
  EXPECT_EQ(listing.bytes, Names({"Symbian:E:-COM17", "Symbian:G:-COM33", "Symbian:F:-COM2"}));
  EXPECT_EQ(listing.count, 3u);
}

class RefusedListModes : public EnumerationTest, public testing::WithParamInterface<uint32_t> {};

// The mode is refused before any work: the output cells keep their values, the phone's log stays
// empty and the number of threads started does not move. That number is read just before the call,
// so earlier threads do not disturb it.
TEST_P(RefusedListModes, OpenNoPortAndStartNoThread) {
  Sim().Do("phone COM5");
  const platform::ThreadCounts before = platform::GetThreadCounts();
  uint32_t length = 64;
  uint32_t count = 0xDEAD;
  char list[64];
  EXPECT_EQ(SDSCListDevs_SM(list, &length, &count, GetParam(), 0), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(count, 0xDEADu);
  EXPECT_EQ(platform::GetThreadCounts().started, before.started);
  EXPECT_TRUE(Sim().Log("COM5").empty());
}

INSTANTIATE_TEST_SUITE_P(Modes, RefusedListModes, testing::Values(0u, 1u, 3u));

// Both cells are required even in a size query, where the count is not written.
TEST_F(EnumerationTest, NullCellsAreRefused) {
  uint32_t length = 0;
  uint32_t count = 0;
  EXPECT_EQ(SDSCListDevs_SM(nullptr, nullptr, &count, SDSC_SCAN_ALL_PORTS, 0), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SDSCListDevs_SM(nullptr, &length, nullptr, SDSC_SCAN_ALL_PORTS, 0), SDSC_ERR_INVALID_PARAMETER);
}

// A connected phone is not asked for its cards: COM5 has 4 but adds 1, and COM6 adds its own 1,
// which makes 2.
TEST_F(EnumerationTest, ConnectedDeviceIsListedUnderItsConnectNameWithoutAQuery) {
  Sim().Do("phone COM5 cards=4");
  Sim().Do("phone COM6");
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM("MyPhone:E:-COM5", &handle), SDSC_SUCCESS);
  // Drops what the connect itself sent, so that the checks below see the scan's messages alone.
  Sim().ClearLog("COM5");
  const Listing listing = List();
  ASSERT_EQ(listing.result, SDSC_SUCCESS);
  EXPECT_EQ(listing.bytes, Names({"MyPhone:E:-COM5", "Symbian:E:-COM6"}));
  EXPECT_EQ(listing.count, 2u);
  EXPECT_EQ(ProbesSent("COM5"), 0u);
  // One firmware request per enumeration tests that the connection is alive, and List enumerates
  // twice.
  EXPECT_EQ(Sent("COM5"), (std::vector<uint32_t>{SDSC_CMD_GET_FIRMWARE_VER, SDSC_CMD_GET_FIRMWARE_VER}));
  EXPECT_TRUE(IsPortConnected("COM5"));
}

// The list repeats the name as the connect gave it, while ports are compared without regard to
// case. Otherwise COM5 would be missed here or appear a second time.
TEST_F(EnumerationTest, ConnectionUnderALowerCasePortNameIsListed) {
  Sim().Do("phone COM5");
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM("Symbian:E:-com5", &handle), SDSC_SUCCESS);
  const Listing listing = List();
  ASSERT_EQ(listing.result, SDSC_SUCCESS);
  EXPECT_EQ(listing.bytes, Names({"Symbian:E:-com5"}));
  EXPECT_EQ(listing.count, 1u);
  EXPECT_TRUE(IsPortConnected("COM5"));
}

// A phone slow to answer a command (as one gone silent would be) holds up
// that command only: the scan lists its device as connected without
// checking it, and does not wait. The answer comes after 8 s.
TEST_F(EnumerationTest, DeviceBusyWithACommandIsListedWithoutACheck) {
  // The other phone shows that the scan still goes on to query idle ports.
  Sim().Do("phone COM5");
  Sim().Do("phone COM6");
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM("Symbian:E:-COM5", &handle), SDSC_SUCCESS);
  Sim().Do("fault COM5 firmware delay=8000 times=1");
  Sim().ClearLog("COM5");
  uint32_t firmwareResult = 0xDEAD;
  std::thread command([&] {
    uint8_t firmware[8];
    uint32_t length = sizeof firmware;
    firmwareResult = SDSCGetFirmwareVer_SM(handle, firmware, &length);
  });
  // The listing may only start once the command is on the wire. Before that the connection could
  // still be idle, and the scan would check it with a firmware request of its own.
  ASSERT_TRUE(WaitUntilSent("COM5", SDSC_CMD_GET_FIRMWARE_VER));

  const Listing listing = List();
  ASSERT_EQ(listing.result, SDSC_SUCCESS);
  EXPECT_EQ(listing.bytes, Names({"Symbian:E:-COM5", "Symbian:E:-COM6"}));
  EXPECT_EQ(listing.count, 2u);
  // The one request is the command's own; the two enumerations added none.
  EXPECT_EQ(Sent("COM5"), std::vector<uint32_t>{SDSC_CMD_GET_FIRMWARE_VER});

  // The join comes before the result is read, as the other thread writes it without a lock and
  // also uses the handle by reference.
  command.join();
  EXPECT_EQ(firmwareResult, SDSC_SUCCESS);
}

// Unplugging leaves the connection registered until a scan tests it. The size query must already
// leave the device out, because List expects both calls to report the same length.
TEST_F(EnumerationTest, DeadConnectionIsDroppedByTheScan) {
  Sim().Do("phone COM5");
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM("Symbian:E:-COM5", &handle), SDSC_SUCCESS);
  Sim().Do("unplug COM5");
  const Listing listing = List();
  ASSERT_EQ(listing.result, SDSC_SUCCESS);
  EXPECT_EQ(listing.bytes, Names({}));
  EXPECT_EQ(listing.count, 0u);
  EXPECT_FALSE(IsPortConnected("COM5"));
  uint8_t firmware[8];
  uint32_t length = sizeof firmware;
  // The handle went with the connection, so using it now reports an unknown device and not a
  // failed exchange.
  EXPECT_EQ(SDSCGetFirmwareVer_SM(handle, firmware, &length), SDSC_ERR_NOT_FOUND);
}

// An error status from a card is returned as the result of the whole call, even though COM2, in an
// earlier group, has a phone that answers properly. Malformed answers, tested below, cost only
// their own port.
TEST_F(EnumerationTest, NonzeroQueryStatusEndsTheEnumerationWithNothingDelivered) {
  Sim().Do("phone COM2");
  Sim().Do("phone COM5");
  Sim().Do("fault COM5 query status=0x6A80");
  char list[64];
  std::memset(list, '#', sizeof list);
  uint32_t length = sizeof list;
  uint32_t count = 0xDEAD;
  EXPECT_EQ(SDSCListDevs_SM(list, &length, &count, SDSC_SCAN_ALL_PORTS, 0), 0x6A80u);
  EXPECT_EQ(length, 64u);
  EXPECT_EQ(count, 0xDEADu);
  EXPECT_EQ(list[0], '#');
  // The failed query leaves no phone record behind, and the port is closed again.
  EXPECT_EQ(PhoneInfo("Symbian:E:-COM5"), SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(TryOpenPort("COM5"), 0u);
}

// One bad answer or drive. The first text names the test, so it holds letters and digits only; the
// second is appended to a simulator command, a fault line in one suite and the phone line in the
// other.
struct MalformedCase {
  const char* what;
  const char* fault;
};

class MalformedQueryAnswers : public EnumerationTest, public testing::WithParamInterface<MalformedCase> {};

// COM2 must come through untouched: listed, counted and with its phone name stored. The bad port
// gets neither a list entry nor a record, and is closed.
TEST_P(MalformedQueryAnswers, LeaveThatPortOutAndListTheOthers) {
  Sim().Do("phone COM2 name=GOOD");
  Sim().Do("phone COM5 name=BAD");
  Sim().Do(std::string("fault COM5 query ") + GetParam().fault);
  const Listing listing = List();
  ASSERT_EQ(listing.result, SDSC_SUCCESS);
  EXPECT_EQ(listing.bytes, Names({"Symbian:E:-COM2"}));
  EXPECT_EQ(listing.count, 1u);
  EXPECT_EQ(PhoneInfo("Symbian:E:-COM5"), SDSC_ERR_NOT_FOUND);
  std::string name;
  EXPECT_EQ(PhoneInfo("Symbian:E:-COM2", &name), SDSC_SUCCESS);
  EXPECT_EQ(name, "GOOD");
  EXPECT_EQ(TryOpenPort("COM5"), 0u);
}

// The drive lengths lie on both sides of the two characters of a drive such as E:, with a huge one
// that must not be used as a size to copy. The payload lengths lie on both sides of 18.
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedQueryAnswers,
    testing::Values(MalformedCase{"driveLength0", "data-length=0"}, MalformedCase{"driveLength1", "data-length=1"},
                    MalformedCase{"driveLength3", "data-length=3"},
                    MalformedCase{"driveLengthHuge", "data-length=0xFFFFFFFF"}, MalformedCase{"payload17", "length=17"},
                    MalformedCase{"payload19", "length=19"}, MalformedCase{"wrongEcho", "echo=0x00010004"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.what); });

class UnusableDrives : public EnumerationTest, public testing::WithParamInterface<MalformedCase> {};

// A drive that would end the list early (NUL), make a name that does not
// connect ("-" in it) or put control bytes into it leaves its port out and
// hides no phone after it.
TEST_P(UnusableDrives, LeaveThatPortOutAndListThePhonesAfterIt) {
  // The bad phone sits on COM2, whose group comes before that of COM5, so a list cut short by its
  // drive would lose the good phone.
  Sim().Do(std::string("phone COM2 name=BAD ") + GetParam().fault);
  Sim().Do("phone COM5 name=GOOD");
  const Listing listing = List();
  ASSERT_EQ(listing.result, SDSC_SUCCESS);
  EXPECT_EQ(listing.bytes, Names({"Symbian:E:-COM5"}));
  EXPECT_EQ(listing.count, 1u);
  EXPECT_EQ(PhoneInfo("Symbian:E:-COM2"), SDSC_ERR_NOT_FOUND);
}

// Hex is used for bytes that cannot be typed: 4500 is E and a NUL, 450A is E and a line feed, 45C3
// is E and a byte above the ASCII range.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnusableDrives,
    testing::Values(MalformedCase{"nuls", "drive-hex=0000"}, MalformedCase{"nulSecond", "drive-hex=4500"},
                    MalformedCase{"dashFirst", "drive=-C"}, MalformedCase{"dashSecond", "drive=C-"},
                    MalformedCase{"control", "drive-hex=450A"}, MalformedCase{"high", "drive-hex=45C3"}),
    [](const testing::TestParamInfo<MalformedCase>& info) { return std::string(info.param.what); });

// Twice 0x80000000 is 2^32, which would wrap to 0 in 32 bits. The sum stays at 0xFFFFFFFF instead,
// and both devices are still listed.
TEST_F(EnumerationTest, CardCountStopsAtItsLargestValue) {
  Sim().Do("phone COM2 cards=0x80000000");
  Sim().Do("phone COM5 cards=0x80000000");
  const Listing listing = List();
  ASSERT_EQ(listing.result, SDSC_SUCCESS);
  EXPECT_EQ(listing.bytes, Names({"Symbian:E:-COM2", "Symbian:E:-COM5"}));
  EXPECT_EQ(listing.count, 0xFFFFFFFFu);
}

// The list needs 17 bytes. With 16 only the length cell changes, to the size needed, so the caller
// can call again with that value.
TEST_F(EnumerationTest, BufferOneByteTooSmallIsUntouched) {
  Sim().Do("phone COM5");
  char list[32];
  std::memset(list, '#', sizeof list);
  uint32_t length = 16;
  uint32_t count = 0xDEAD;
  EXPECT_EQ(SDSCListDevs_SM(list, &length, &count, SDSC_SCAN_ALL_PORTS, 0), SDSC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 17u);
  EXPECT_EQ(count, 0xDEADu);
  EXPECT_EQ(list[0], '#');
  length = 17;
  EXPECT_EQ(SDSCListDevs_SM(list, &length, &count, SDSC_SCAN_ALL_PORTS, 0), SDSC_SUCCESS);
  EXPECT_EQ(length, 17u);
  EXPECT_EQ(count, 1u);
}

TEST_F(EnumerationTest, ListLongerThanTheFirstWorkAreaIsDeliveredWhole) {
  // 27 connected devices under 127-character names: 3456 bytes of names.
  std::string expected;
  for (int port = 1; port <= 27; ++port) {
    const std::string portName = "COM" + std::to_string(port);
    Sim().Do("phone " + portName);
    // Ten characters of prefix and the dash make the 11. For COM1 that leaves 112 x's: 10 + 112 +
    // 1 + 4 = 127.
    const std::string name = "Symbian:E:" + std::string(127 - 11 - portName.size(), 'x') + "-" + portName;
    ASSERT_EQ(name.size(), 127u);
    // The handles are not kept; TearDown removes the connections.
    SDSC_HANDLE handle = nullptr;
    ASSERT_EQ(SDSCConnectDev_SM(name.c_str(), &handle), SDSC_SUCCESS) << name;
  }
  // The list follows the groups: ports 1, 17, 2, 18, ... 11, 27, 12, ... 16.
  for (int group = 1; group <= 16; ++group) {
    // Group 1 gives 1 and 17, group 11 gives 11 and 27, and group 12 only 12, as 28 is past the
    // last port.
    for (int port = group; port <= 27; port += 16) {
      const std::string portName = "COM" + std::to_string(port);
      expected += "Symbian:E:" + std::string(127 - 11 - portName.size(), 'x') + "-" + portName + '\0';
    }
  }
  expected += '\0';
  const Listing listing = List();
  ASSERT_EQ(listing.result, SDSC_SUCCESS);
  // Each name takes 127 characters and its NUL, and the closing NUL makes it 3457 bytes.
  EXPECT_EQ(listing.bytes.size(), 27u * 128u + 1u);
  EXPECT_EQ(listing.bytes, expected);
  EXPECT_EQ(listing.count, 27u);
}

// Phone names come from the records a scan stores, so the same question fails before the first
// enumeration and succeeds after it.
TEST_F(EnumerationTest, PhoneInfoBeforeAndAfterAnEnumeration) {
  Sim().Do("phone COM5 name=NOKIA");
  EXPECT_EQ(PhoneInfo("Symbian:E:-COM5"), SDSC_ERR_NOT_FOUND);
  ASSERT_EQ(List().result, SDSC_SUCCESS);
  uint32_t length = 0;
  EXPECT_EQ(SDSCGetPhoneInfo_SM("Symbian:E:-COM5", nullptr, &length), SDSC_SUCCESS);
  EXPECT_EQ(length, 6u);
  char name[6] = {};
  // NOKIA needs 6 bytes with its NUL. The refused call writes 6 into the cell, and the next call
  // uses that as its capacity.
  length = 5;
  EXPECT_EQ(SDSCGetPhoneInfo_SM("Symbian:E:-COM5", name, &length), SDSC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(SDSCGetPhoneInfo_SM("Symbian:E:-COM5", name, &length), SDSC_SUCCESS);
  EXPECT_STREQ(name, "NOKIA");
  EXPECT_EQ(SDSCGetPhoneInfo_SM("Symbian:E:-", name, &length), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SDSCGetPhoneInfo_SM(nullptr, name, &length), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SDSCGetPhoneInfo_SM("Symbian:E:-COM5", name, nullptr), SDSC_ERR_INVALID_PARAMETER);
}

TEST_F(EnumerationTest, EnumerationsOfTwoProcessesTakeTurns) {
  Sim().Do("phone COM5");
  Sim().Do("fault COM5 query delay=400");
  ChildProcess peer;
  ASSERT_TRUE(peer.Start(HelperPath("device_peer")));
  ASSERT_TRUE(peer.WaitForLine("ready"));
  std::string line;
  {
    // While this process holds the list mutex the peer's enumeration waits.
    NamedMutexHolder listMutex;
    ASSERT_EQ(listMutex.Acquire(SDSC_LIST_MUTEX_NAME, LockRank::ListMutex), SDSC_SUCCESS);
    ASSERT_TRUE(peer.WriteLine("list"));
    EXPECT_FALSE(peer.ReadLine(&line, 1000)) << line;
  }
  ASSERT_TRUE(peer.ReadLine(&line, 20000));
  EXPECT_EQ(line, "list 0 1 Symbian:E:-COM5");

  // Both at once: each finds the phone, as the port is only ever tried by
  // one of them at a time.
  ASSERT_TRUE(peer.WriteLine("list"));
  const Listing mine = List();
  ASSERT_TRUE(peer.ReadLine(&line, 20000));
  EXPECT_EQ(line, "list 0 1 Symbian:E:-COM5");
  EXPECT_EQ(mine.result, SDSC_SUCCESS);
  EXPECT_EQ(mine.bytes, Names({"Symbian:E:-COM5"}));
  peer.WriteLine("quit");
  EXPECT_EQ(peer.Wait(), 0);
}

}  // namespace
}  // namespace sdsc::test
