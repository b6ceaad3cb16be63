// Interleavings of threads of one process at the places where the library
// lets the list mutex go, each run the same way every time through named
// pause points (src/core/sync_point.h): one thread waits at a named place
// until another has reached its own.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "brevoxa_sm.h"
#include "core/sync_point.h"
#include "devices/connection_registry.h"
#include "devices/library_state.h"
#include "devices/phone_registry.h"
#include "link/protocol.h"
#include "tests/devices/device_test_support.h"
#include "tests/support/mutex_contender.h"

namespace sdsc::test {
namespace {

constexpr char kDevice[] = "Symbian:E:-COM5";

uint32_t ListLength() {
  uint32_t length = 0;
  uint32_t count = 0;
  return SDSCListDevs_SM(nullptr, &length, &count, SDSC_SCAN_ALL_PORTS, 0);
}

class Interleaving : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    Sim().Do("phone COM5");
  }
  void TearDown() override {
    EXPECT_FALSE(sync::WaitsTimedOut()) << "a thread waited in vain at a pause point";
    sync::Clear();
    DeviceTest::TearDown();
  }
};

struct LivenessCase {
  const char* what;
  // The other thread's call whose liveness test of the connection the last
  // disconnect meets.
  uint32_t (*call)(SDSC_HANDLE* reconnected);
  // What the phone is sent from the liveness test on.
  std::vector<uint32_t> sent;
};

void PrintTo(const LivenessCase& c, std::ostream* out) { *out << c.what; }

class DisconnectDuringALivenessTest : public Interleaving, public testing::WithParamInterface<LivenessCase> {};

// The last disconnect waits for the liveness test, sends the card's close
// and only then answers; the port is free for the next connect at once.
TEST_P(DisconnectDuringALivenessTest, ClosesTheCardBeforeItAnswers) {
  const LivenessCase& c = GetParam();
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  Sim().ClearLog("COM5");
  // The liveness test holds the channel until the disconnect waits for it;
  // the other call goes on once the disconnect has answered.
  sync::LoadDependencies({{"Disconnect:AwaitPort", "Liveness:Exchanged"},
                          {"Test:Disconnected", "Enumeration:Scanning"},
                          {"Test:Disconnected", "Connect:PassPort"}});

  SDSC_HANDLE reconnected = nullptr;
  BackgroundCall other([&] { return c.call(&reconnected); });
  ASSERT_TRUE(sync::WaitUntilReached("Liveness:Exchanging"));
  EXPECT_EQ(SDSCDisconnectDev_SM(handle), SDSC_SUCCESS);
  EXPECT_TRUE(sync::Reached("Liveness:Exchanged"));
  SDSC_SYNC_POINT("Test:Disconnected");
  ASSERT_TRUE(other.WaitDone());
  EXPECT_EQ(other.Result(), SDSC_SUCCESS);
  EXPECT_EQ(SDSCDisconnectDev_SM(handle), SDSC_ERR_NOT_FOUND);

  // A connect right after the disconnect finds the port free.
  SDSC_HANDLE next = nullptr;
  if (reconnected == nullptr) {
    EXPECT_EQ(SDSCConnectDev_SM(kDevice, &next), SDSC_SUCCESS);
  } else {
    next = reconnected;
  }
  EXPECT_EQ(Sent("COM5"), c.sent);
  EXPECT_NE(next, nullptr);
  EXPECT_EQ(SDSCDisconnectDev_SM(next), SDSC_SUCCESS);
}

INSTANTIATE_TEST_SUITE_P(
    Calls, DisconnectDuringALivenessTest,
    // The listing finds the phone free and asks about its card.
    testing::Values(LivenessCase{"OfAListing",
                                 [](SDSC_HANDLE*) { return ListLength(); },
                                 {SDSC_CMD_GET_FIRMWARE_VER, SDSC_CMD_CLOSE_CARD, SDSC_CMD_QUERY_CARD,
                                  SDSC_CMD_OPEN_CARD}},
                    // The connect's test finds the card closed and opens it
                    // afresh.
                    LivenessCase{"OfARepeatedConnect",
                                 [](SDSC_HANDLE* reconnected) { return SDSCConnectDev_SM(kDevice, reconnected); },
                                 {SDSC_CMD_GET_FIRMWARE_VER, SDSC_CMD_CLOSE_CARD, SDSC_CMD_OPEN_CARD}}),
    [](const testing::TestParamInfo<LivenessCase>& info) { return std::string(info.param.what); });

std::string ListNames(uint32_t* count) {
  std::vector<char> list(256);
  uint32_t length = uint32_t(list.size());
  const uint32_t result = SDSCListDevs_SM(list.data(), &length, count, SDSC_SCAN_ALL_PORTS, 0);
  if (result != SDSC_SUCCESS) return "error " + std::to_string(result);
  return std::string(list.data(), length);
}

// A connect of the device while this process's listing asks its card about
// the phone again (the phone did not answer in the probe's read time)
// waits for the listing's outcome, then connects.
TEST_F(Interleaving, ConnectDuringASlowCardQueryWaitsForTheListing) {
  Sim().Do("fault COM5 query delay=2500 times=1");
  sync::LoadDependencies({{"Connect:PassPort", "Enumeration:QueryingAgain:COM5"}});
  uint32_t count = 0;
  std::string names;
  BackgroundCall listing([&] {
    names = ListNames(&count);
    return SDSC_SUCCESS;
  });
  ASSERT_TRUE(sync::WaitUntilReached("Enumeration:QueryingAgain:COM5"));
  SDSC_HANDLE handle = nullptr;
  EXPECT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  ASSERT_TRUE(listing.WaitDone());
  EXPECT_EQ(names, std::string(kDevice) + '\0' + '\0');
  EXPECT_EQ(count, 1u);
  EXPECT_EQ(Sent("COM5"), (std::vector<uint32_t>{SDSC_CMD_QUERY_CARD, SDSC_CMD_QUERY_CARD, SDSC_CMD_OPEN_CARD}));
  EXPECT_EQ(SDSCDisconnectDev_SM(handle), SDSC_SUCCESS);
}

// A listing while a connect of this process waits for the card's open
// waits for the connect's outcome (the list mutex let go for it), then
// lists the device under the connect's name, without a word to its phone.
TEST_F(Interleaving, ListingDuringAConnectsCardOpenListsItsDevice) {
  sync::LoadDependencies({{"Enumeration:AwaitOpening:COM5", "Connect:OpeningCard"}});
  SDSC_HANDLE handle = nullptr;
  BackgroundCall connecting([&] { return SDSCConnectDev_SM(kDevice, &handle); });
  ASSERT_TRUE(sync::WaitUntilReached("Connect:OpeningCard"));
  Sim().ClearLog("COM5");
  uint32_t count = 0;
  EXPECT_EQ(ListNames(&count), std::string(kDevice) + '\0' + '\0');
  EXPECT_EQ(count, 1u);
  ASSERT_TRUE(connecting.WaitDone());
  EXPECT_EQ(connecting.Result(), SDSC_SUCCESS);
  EXPECT_EQ(Sent("COM5"), std::vector<uint32_t>{SDSC_CMD_OPEN_CARD});
  EXPECT_EQ(SDSCDisconnectDev_SM(handle), SDSC_SUCCESS);
}

// The phone unplugged while a connect of this process opens its card, and a
// listing of the process meanwhile: the listing leaves the opening
// connection to its connect (it does not drop it and free its channel under
// the open) and waits for it; the connect fails, leaving nothing behind,
// and the listing then finds no phone.
TEST_F(Interleaving, UnplugDuringAConnectsCardOpenIsLeftToTheConnect) {
  sync::LoadDependencies({{"Enumeration:AwaitOpening:COM5", "Connect:OpeningCard"}});
  SDSC_HANDLE handle = nullptr;
  BackgroundCall connecting([&] { return SDSCConnectDev_SM(kDevice, &handle); });
  ASSERT_TRUE(sync::WaitUntilReached("Connect:OpeningCard"));
  Sim().Do("unplug COM5");
  uint32_t count = 0;
  EXPECT_EQ(ListNames(&count), std::string(1, '\0'));
  ASSERT_TRUE(connecting.WaitDone());
  EXPECT_NE(connecting.Result(), SDSC_SUCCESS);
  EXPECT_EQ(handle, nullptr);
  EXPECT_EQ(ListNames(&count), std::string(1, '\0'));
  EXPECT_EQ(PhoneRecordCount(), 0u);
}

// A last disconnect whose card close meets a whole listing of its own
// process (its liveness tests, then its scan): the listing leaves the
// connection to the disconnect, which answers 0 once it has closed the
// card; the next connect opens it afresh.
TEST_F(Interleaving, ListingDuringALastDisconnectsCloseLeavesItToTheDisconnect) {
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  Sim().ClearLog("COM5");
  sync::LoadDependencies({{"Test:Listed", "Disconnect:BeforeRetakeListMutex"}});
  BackgroundCall disconnecting([&] { return SDSCDisconnectDev_SM(handle); });
  ASSERT_TRUE(sync::WaitUntilReached("Disconnect:BeforeRetakeListMutex"));
  EXPECT_EQ(ListLength(), SDSC_SUCCESS);
  SDSC_SYNC_POINT("Test:Listed");
  ASSERT_TRUE(disconnecting.WaitDone());
  EXPECT_EQ(disconnecting.Result(), SDSC_SUCCESS);
  EXPECT_EQ(Sent("COM5"), std::vector<uint32_t>{SDSC_CMD_CLOSE_CARD});
  EXPECT_EQ(SDSCDisconnectDev_SM(handle), SDSC_ERR_NOT_FOUND);
  SDSC_HANDLE next = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &next), SDSC_SUCCESS);
  EXPECT_EQ(Sent("COM5"), (std::vector<uint32_t>{SDSC_CMD_CLOSE_CARD, SDSC_CMD_OPEN_CARD}));
  EXPECT_EQ(SDSCDisconnectDev_SM(next), SDSC_SUCCESS);
}

// Phones wait together: a group's probes, and a listing's card queries,
// each of a phone that waits here for another's to begin (COM7 and COM23
// are both ports of scan group 7).
TEST_F(Interleaving, PhonesOfOneGroupAreProbedAndQueriedTogether) {
  Sim().Do("phone COM7");
  Sim().Do("phone COM23");
  sync::LoadDependencies({{"Scan:Probing:COM23", "Scan:Probing:COM7"},
                          {"Enumeration:Querying:COM7", "Enumeration:Querying:COM23"},
                          {"Enumeration:Querying:COM23", "Enumeration:Querying:COM5"}});
  uint32_t count = 0;
  EXPECT_EQ(ListNames(&count),
            std::string("Symbian:E:-COM5") + '\0' + "Symbian:E:-COM7" + '\0' + "Symbian:E:-COM23" + '\0' + '\0');
  EXPECT_EQ(count, 3u);
}

// The library's end (its unload, or the process's exit) while another
// thread is inside a call: the call goes on with the registries and their
// locks intact, and no new call is let in.
TEST_F(Interleaving, UnloadDuringACallLeavesItsStateToIt) {
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  sync::LoadDependencies({{"Test:Unloaded", "Enumeration:Scanning"}});
  uint32_t count = 0;
  std::string names;
  BackgroundCall listing([&] {
    names = ListNames(&count);
    return SDSC_SUCCESS;
  });
  ASSERT_TRUE(sync::WaitUntilReached("Enumeration:Scanning"));
  EXPECT_FALSE(EndLibraryState());
  EXPECT_TRUE(RegistryLocksReady());
  SDSC_HANDLE refused = nullptr;
  EXPECT_EQ(SDSCConnectDev_SM(kDevice, &refused), SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(refused, nullptr);
  SDSC_SYNC_POINT("Test:Unloaded");
  ASSERT_TRUE(listing.WaitDone());
  EXPECT_EQ(names, std::string(kDevice) + '\0' + '\0');
  EXPECT_EQ(count, 1u);

  // Loaded again, as the same process would; the connection was left as
  // it was.
  StartLibraryState();
  EXPECT_EQ(SDSCDisconnectDev_SM(handle), SDSC_SUCCESS);
  // With no call inside, the end drops everything.
  ASSERT_EQ(SDSCConnectDev_SM(kDevice, &handle), SDSC_SUCCESS);
  EXPECT_TRUE(EndLibraryState());
  EXPECT_FALSE(RegistryLocksReady());
  StartLibraryState();
  uint32_t references = 0;
  EXPECT_EQ(GetConnectionRefCount(handle, &references), SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(TryOpenPort("COM5"), 0u);
}

}  // namespace
}  // namespace sdsc::test
