// A phone slow to answer holds up only those who wait for that phone: while
// its exchange waits, another process lists the phones and connects and
// disconnects another one, and threads of this process see its connection
// as their own. The phone answers a few seconds late (as a silent one
// would, for up to the command read time).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "brevoxa_sm.h"
#include "devices/connection_registry.h"
#include "link/protocol.h"
#include "locks/port_mutex.h"
#include "tests/devices/device_test_support.h"
#include "tests/support/child_process.h"
#include "tests/support/mutex_contender.h"

#if !defined(_WIN32)
#include <signal.h>
#endif

namespace sdsc::test {
namespace {

constexpr char kSlowDevice[] = "Symbian:E:-COM5";
constexpr char kOtherDevice[] = "Symbian:E:-COM6";
// Long enough for the other process's listing, connect and disconnect.
constexpr int kAnswerDelayMs = 6000;

uint32_t ListLength() {
  uint32_t length = 0;
  uint32_t count = 0;
  return SDSCListDevs_SM(nullptr, &length, &count, SDSC_SCAN_ALL_PORTS, 0);
}

uint32_t ConnectSlowDevice() {
  SDSC_HANDLE handle = nullptr;
  return SDSCConnectDev_SM(kSlowDevice, &handle);
}

struct SlowExchangeCase {
  const char* what;
  // The exchange that answers late, as a simulator fault.
  const char* fault;
  uint32_t command;
  // Whether this process has connected the slow phone before.
  bool connected;
  // This process's call that waits for the slow answer.
  uint32_t (*call)(SDSC_HANDLE connection);
};

void PrintTo(const SlowExchangeCase& c, std::ostream* out) { *out << c.what; }

// The exchanges with a phone that no connection holds for good.
const SlowExchangeCase kCardQueryOfAListing{"CardQueryOfAListing", "query", SDSC_CMD_QUERY_CARD, false,
                                            [](SDSC_HANDLE) { return ListLength(); }};
const SlowExchangeCase kCardCloseOfALastDisconnect{
    "CardCloseOfALastDisconnect", "close", SDSC_CMD_CLOSE_CARD, true,
    [](SDSC_HANDLE connection) { return SDSCDisconnectDev_SM(connection); }};

class SlowExchange : public DeviceTest, public testing::WithParamInterface<SlowExchangeCase> {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    Sim().Do("phone COM5");
    Sim().Do("phone COM6");
  }
  // The other process started, the slow phone connected when the case
  // asks for it, and its exchange made to answer delayMs late.
  void Prepare(ChildProcess& peer, SDSC_HANDLE* connection, int delayMs) {
    const SlowExchangeCase& c = GetParam();
    ASSERT_TRUE(peer.Start(HelperPath("device_peer")));
    ASSERT_TRUE(peer.WaitForLine("ready"));
    if (c.connected) {
      ASSERT_EQ(SDSCConnectDev_SM(kSlowDevice, connection), SDSC_SUCCESS);
    }
    Sim().Do(std::string("fault COM5 ") + c.fault + " delay=" + std::to_string(delayMs) + " times=1");
    Sim().ClearLog("COM5");
  }
};

TEST_P(SlowExchange, KeepsNobodyElseWaiting) {
  const SlowExchangeCase& c = GetParam();
  ChildProcess peer;
  SDSC_HANDLE connection = nullptr;
  ASSERT_NO_FATAL_FAILURE(Prepare(peer, &connection, kAnswerDelayMs));

  BackgroundCall call([&] { return c.call(connection); });
  ASSERT_TRUE(WaitUntilSent("COM5", c.command));
  // The slow phone's port is this process's meanwhile: not listed there.
  std::string line;
  ASSERT_TRUE(peer.WriteLine("list"));
  ASSERT_TRUE(peer.ReadLine(&line, 30000));
  EXPECT_EQ(line, std::string("list 0 1 ") + kOtherDevice);
  ASSERT_TRUE(peer.WriteLine(std::string("connect ") + kOtherDevice));
  ASSERT_TRUE(peer.ReadLine(&line, 30000));
  EXPECT_EQ(line, "connect 0");
  ASSERT_TRUE(peer.WriteLine("disconnect"));
  ASSERT_TRUE(peer.ReadLine(&line, 30000));
  EXPECT_EQ(line, "disconnect 0");
  EXPECT_FALSE(call.Done()) << "the other process waited for the slow phone";

  ASSERT_TRUE(call.WaitDone(std::chrono::seconds(60)));
  EXPECT_EQ(call.Result(), SDSC_SUCCESS);
  peer.WriteLine("quit");
  EXPECT_EQ(peer.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, SlowExchange,
    testing::Values(SlowExchangeCase{"LivenessTestOfAListing", "firmware", SDSC_CMD_GET_FIRMWARE_VER, true,
                                     [](SDSC_HANDLE) { return ListLength(); }},
                    SlowExchangeCase{"LivenessTestOfARepeatedConnect", "firmware", SDSC_CMD_GET_FIRMWARE_VER, true,
                                     [](SDSC_HANDLE) { return ConnectSlowDevice(); }},
                    kCardQueryOfAListing,
                    SlowExchangeCase{"CardOpenOfAConnect", "open", SDSC_CMD_OPEN_CARD, false,
                                     [](SDSC_HANDLE) { return ConnectSlowDevice(); }},
                    kCardCloseOfALastDisconnect),
    [](const testing::TestParamInfo<SlowExchangeCase>& info) { return std::string(info.param.what); });

// The same cases' fixture, for the exchanges that the port's machine-wide
// mutex covers.
class PassingExchange : public SlowExchange {};

// Another process's connect of the phone while this process exchanges with
// it without a connection holding the port for good (its listing's card
// query, its last disconnect's close): the connect waits for the exchange
// (the port's machine-wide mutex) and then connects, instead of finding the
// port held.
TEST_P(PassingExchange, AnotherProcesssConnectWaitsAndSucceeds) {
  const SlowExchangeCase& c = GetParam();
  ChildProcess peer;
  SDSC_HANDLE connection = nullptr;
  ASSERT_NO_FATAL_FAILURE(Prepare(peer, &connection, 3000));
  BackgroundCall call([&] { return c.call(connection); });
  ASSERT_TRUE(WaitUntilSent("COM5", c.command));
  std::string line;
  ASSERT_TRUE(peer.WriteLine(std::string("connect ") + kSlowDevice));
  ASSERT_TRUE(peer.ReadLine(&line, 30000));
  EXPECT_EQ(line, "connect 0");
  ASSERT_TRUE(call.WaitDone(std::chrono::seconds(60)));
  EXPECT_EQ(call.Result(), SDSC_SUCCESS);
  // The other process's card open came after this process's exchange.
  const std::vector<uint32_t> sent = Sent("COM5");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), c.command);
  EXPECT_EQ(sent.back(), SDSC_CMD_OPEN_CARD);
  ASSERT_TRUE(peer.WriteLine("disconnect"));
  ASSERT_TRUE(peer.ReadLine(&line, 30000));
  EXPECT_EQ(line, "disconnect 0");
  peer.WriteLine("quit");
  EXPECT_EQ(peer.Wait(), 0);
}

INSTANTIATE_TEST_SUITE_P(Paths, PassingExchange, testing::Values(kCardQueryOfAListing, kCardCloseOfALastDisconnect),
                         [](const testing::TestParamInfo<SlowExchangeCase>& info) {
                           return std::string(info.param.what);
                         });

// Two phones, COM5 and COM6.
class TwoPhones : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    Sim().Do("phone COM5");
    Sim().Do("phone COM6");
  }
};

// Another process's listing while this process's connect of the phone
// waits for a card open that then fails (a drive the phone does not have):
// the listing waits for the connect's exchange (the port's machine-wide
// mutex, for less than a probe's read time) and then lists the phone,
// instead of leaving out a port it found held.
TEST_F(TwoPhones, AnotherProcesssListingDuringAFailingCardOpenListsThePhone) {
  ChildProcess peer;
  ASSERT_TRUE(peer.Start(HelperPath("device_peer")));
  ASSERT_TRUE(peer.WaitForLine("ready"));
  Sim().Do("fault COM5 open delay=800 times=1");
  Sim().ClearLog("COM5");
  SDSC_HANDLE handle = nullptr;
  BackgroundCall failing([&] { return SDSCConnectDev_SM("Symbian:X:-COM5", &handle); });
  ASSERT_TRUE(WaitUntilSent("COM5", SDSC_CMD_OPEN_CARD));
  std::string line;
  ASSERT_TRUE(peer.WriteLine("list"));
  ASSERT_TRUE(peer.ReadLine(&line, 30000));
  EXPECT_EQ(line, std::string("list 0 2 ") + kSlowDevice + "," + kOtherDevice);
  ASSERT_TRUE(failing.WaitDone(std::chrono::seconds(60)));
  EXPECT_NE(failing.Result(), SDSC_SUCCESS);
  EXPECT_EQ(handle, nullptr);
  // The listing's queries came after the failed open.
  const std::vector<uint32_t> sent = Sent("COM5");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.front(), SDSC_CMD_OPEN_CARD);
  EXPECT_EQ(sent.back(), SDSC_CMD_QUERY_CARD);
  peer.WriteLine("quit");
  EXPECT_EQ(peer.Wait(), 0);
}

#if !defined(_WIN32)
// Another process stopped (SIGSTOP) while its listing waits for a port's
// mutex that this process holds (its listing's slow card query of COM5)
// delays nobody: the waiter holds nothing else meanwhile, so a third
// process connects COM6 at once, and this process connects COM5 once its
// own query is done.
TEST_F(TwoPhones, AStoppedWaiterForAPortDelaysNobody) {
  ChildProcess waiter;
  ChildProcess other;
  ASSERT_TRUE(waiter.Start(HelperPath("device_peer")));
  ASSERT_TRUE(waiter.WaitForLine("ready"));
  ASSERT_TRUE(other.Start(HelperPath("device_peer")));
  ASSERT_TRUE(other.WaitForLine("ready"));
  Sim().Do("fault COM5 query delay=4000 times=1");
  Sim().ClearLog("COM5");
  BackgroundCall listing([] { return ListLength(); });
  ASSERT_TRUE(WaitUntilSent("COM5", SDSC_CMD_QUERY_CARD));
  // The waiter's scan: COM6 probed (its link and name words) and its mutex
  // let go, COM5's awaited.
  Sim().ClearLog("COM6");
  ASSERT_TRUE(waiter.WriteLine("list"));
  ASSERT_TRUE(WaitUntil([] { return ProbesSent("COM6") >= 2; }, std::chrono::seconds(20)));
  ASSERT_TRUE(WaitUntil(
      [] {
        NamedMutexHolder portMutex;
        return TryAcquirePortMutex(6, &portMutex) == SDSC_SUCCESS && portMutex.Held();
      },
      std::chrono::seconds(20)));
  ASSERT_EQ(kill(waiter.Pid(), SIGSTOP), 0);

  std::string line;
  ASSERT_TRUE(other.WriteLine(std::string("connect ") + kOtherDevice));
  ASSERT_TRUE(other.ReadLine(&line, 30000));
  EXPECT_EQ(line, "connect 0");
  ASSERT_TRUE(listing.WaitDone(std::chrono::seconds(60)));
  EXPECT_EQ(listing.Result(), SDSC_SUCCESS);
  SDSC_HANDLE handle = nullptr;
  BackgroundCall connecting([&] { return SDSCConnectDev_SM(kSlowDevice, &handle); });
  ASSERT_TRUE(connecting.WaitDone(std::chrono::seconds(30)));
  EXPECT_EQ(connecting.Result(), SDSC_SUCCESS);
  EXPECT_EQ(SDSCDisconnectDev_SM(handle), SDSC_SUCCESS);
  ASSERT_TRUE(other.WriteLine("disconnect"));
  ASSERT_TRUE(other.ReadLine(&line, 30000));
  EXPECT_EQ(line, "disconnect 0");

  ASSERT_EQ(kill(waiter.Pid(), SIGCONT), 0);
  ASSERT_TRUE(waiter.ReadLine(&line, 30000));
  EXPECT_EQ(line.rfind("list 0 ", 0), 0u) << line;
  waiter.WriteLine("quit");
  other.WriteLine("quit");
  EXPECT_EQ(waiter.Wait(), 0);
  EXPECT_EQ(other.Wait(), 0);
}
#endif

class SlowPhone : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    Sim().Do("phone COM5");
  }
};

// While a connect waits for the card's open, a second connect of the device
// waits for the first and shares its connection, and this process's listing
// waits for the connect's outcome and shows the device under its name.
TEST_F(SlowPhone, AConnectUnderWayIsThisProcesssConnection) {
  Sim().Do("fault COM5 open delay=" + std::to_string(kAnswerDelayMs) + " times=1");
  SDSC_HANDLE first = nullptr;
  SDSC_HANDLE second = nullptr;
  BackgroundCall opening([&] { return SDSCConnectDev_SM(kSlowDevice, &first); });
  ASSERT_TRUE(WaitUntilSent("COM5", SDSC_CMD_OPEN_CARD));
  BackgroundCall joining([&] { return SDSCConnectDev_SM(kSlowDevice, &second); });

  std::vector<char> list(64);
  uint32_t length = uint32_t(list.size());
  uint32_t count = 0;
  EXPECT_EQ(SDSCListDevs_SM(list.data(), &length, &count, SDSC_SCAN_ALL_PORTS, 0), SDSC_SUCCESS);
  EXPECT_EQ(std::string(list.data(), length), std::string(kSlowDevice) + '\0' + '\0');
  EXPECT_EQ(count, 1u);

  ASSERT_TRUE(opening.WaitDone(std::chrono::seconds(60)));
  ASSERT_TRUE(joining.WaitDone(std::chrono::seconds(60)));
  EXPECT_EQ(opening.Result(), SDSC_SUCCESS);
  EXPECT_EQ(joining.Result(), SDSC_SUCCESS);
  EXPECT_EQ(second, first);
  uint32_t references = 0;
  EXPECT_EQ(GetConnectionRefCount(first, &references), SDSC_SUCCESS);
  EXPECT_EQ(references, 2u);
  size_t opens = 0;
  for (uint32_t command : Sent("COM5")) opens += command == SDSC_CMD_OPEN_CARD;
  EXPECT_EQ(opens, 1u);
}

// A connect of the device while its last disconnect waits for the card's
// close waits for that close, and then opens the device afresh.
TEST_F(SlowPhone, AConnectDuringALastDisconnectWaitsForIt) {
  SDSC_HANDLE closed = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM(kSlowDevice, &closed), SDSC_SUCCESS);
  Sim().Do("fault COM5 close delay=" + std::to_string(kAnswerDelayMs) + " times=1");
  Sim().ClearLog("COM5");
  BackgroundCall closing([&] { return SDSCDisconnectDev_SM(closed); });
  ASSERT_TRUE(WaitUntilSent("COM5", SDSC_CMD_CLOSE_CARD));

  SDSC_HANDLE opened = nullptr;
  EXPECT_EQ(SDSCConnectDev_SM(kSlowDevice, &opened), SDSC_SUCCESS);
  EXPECT_TRUE(closing.Done());
  EXPECT_EQ(closing.Result(), SDSC_SUCCESS);
  EXPECT_NE(opened, closed);
  uint32_t references = 0;
  EXPECT_EQ(GetConnectionRefCount(opened, &references), SDSC_SUCCESS);
  EXPECT_EQ(references, 1u);
  EXPECT_EQ(GetConnectionRefCount(closed, &references), SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(Sent("COM5"), (std::vector<uint32_t>{SDSC_CMD_CLOSE_CARD, SDSC_CMD_OPEN_CARD}));
  ASSERT_TRUE(closing.WaitDone());
}

}  // namespace
}  // namespace sdsc::test
