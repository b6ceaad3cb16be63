// The card command frame and the four information queries, against the
// phone simulator.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "brevoxa_sm.h"
#include "core/device_name.h"
#include "devices/connection_registry.h"
#include "devices/port_table.h"
#include "link/protocol.h"
#include "link/serial_channel.h"
#include "tests/card/card_on_sim.h"
#include "tests/support/mutex_contender.h"

namespace sdsc::test {
namespace {

using Query = uint32_t(SDSC_API*)(SDSC_HANDLE, uint8_t*, uint32_t*);

// One row for each query that hands out bytes through a buffer and an in-out length. The scio
// query has no row, as it writes a single word and takes no capacity.
struct DataQuery {
  const char* name;
  Query query;
  uint32_t command;
  // Decides the expected request: two words, command and card index, or the command word alone.
  bool sendsCardIndex;
  std::vector<uint8_t> value;  // what the simulated phone answers by default
};

// The table is built on the first call and handed out by reference, so the queries and their
// default values stand in one place.
const std::vector<DataQuery>& DataQueries() {
  static const std::vector<DataQuery> queries = {
      {"firmware", SDSCGetFirmwareVer_SM, SDSC_CMD_GET_FIRMWARE_VER, true, {1, 2, 3, 4}},
      {"flash", SDSCGetFlashID_SM, SDSC_CMD_GET_FLASH_ID, true, {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
      {"sdk", SDSCGetSDKVersion_SM, SDSC_CMD_GET_SDK_VERSION, false, {1, 0, 2, 0}},
  };
  return queries;
}

class CardInfoTest : public CardOnSimTest {};

// On entry length is the buffer's capacity, on return the size of the value, even when the call is
// refused or has no buffer. For flash n is 16: a capacity of 15 is too small, 16 and 64 both get
// the 16 bytes, and length reads 16 in all four cases.
TEST_F(CardInfoTest, DataQueriesFollowTheOutputRule) {
  for (const DataQuery& q : DataQueries()) {
    const uint32_t n = static_cast<uint32_t>(q.value.size());
    struct {
      bool withBuffer;
      uint32_t capacity;
      uint32_t result;
      bool copied;
    } const cases[] = {
        {false, 0, SDSC_SUCCESS, false},
        {true, n - 1, SDSC_ERR_BUFFER_TOO_SMALL, false},
        {true, n, SDSC_SUCCESS, true},
        {true, 64, SDSC_SUCCESS, true},
    };
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(q.name) + " capacity " + std::to_string(c.capacity));
      // Emptied for each case, since the checks at the end look at every request in the log.
      Sim().ClearLog(kPort);
      std::vector<uint8_t> buffer(64, 0xEE);
      uint32_t length = c.capacity;
      EXPECT_EQ(q.query(handle_, c.withBuffer ? buffer.data() : nullptr, &length), c.result);
      EXPECT_EQ(length, n);
      if (c.copied) {
        EXPECT_EQ(std::vector<uint8_t>(buffer.begin(), buffer.begin() + n), q.value);
        // The longest value has 16 bytes, so index n stays inside the 64 bytes of the buffer.
        EXPECT_EQ(buffer[n], 0xEE) << "no terminator or more is written";
      } else {
        // The whole buffer is compared, so a partial copy made before the refusal would fail here
        // too.
        EXPECT_EQ(buffer, std::vector<uint8_t>(64, 0xEE));
      }
      // The whole command runs whatever the buffer.
      const auto sent = Sent();
      // Without this the loop below would pass on an empty log, having checked nothing.
      ASSERT_FALSE(sent.empty());
      for (const auto& request : sent) {
        if (q.sendsCardIndex) {
          EXPECT_EQ(Words(request), (std::vector<uint32_t>{q.command, uint32_t(cardIndex_)}));
        } else {
          EXPECT_EQ(Words(request), std::vector<uint32_t>{q.command});
        }
      }
    }
  }
}

// The sdk query takes two exchanges. The first answer is a bare header of 12 bytes that announces
// the size; the second carries the same 12 bytes of header and then the 4 bytes of the value. The
// request is the command word alone, 4 bytes, and goes out unchanged both times.
TEST_F(CardInfoTest, SdkVersionRepeatsItsRequestToFetchTheData) {
  uint8_t buffer[16];
  uint32_t length = sizeof(buffer);
  ASSERT_EQ(SDSCGetSDKVersion_SM(handle_, buffer, &length), SDSC_SUCCESS);
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(sent[0].size(), 4u);
  const auto answers = Answers();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].size(), 12u);
  EXPECT_EQ(answers[1].size(), 12u + 4u);
}

// These three queries get their data with the first answer. The firmware frame has 20 bytes
// although the default value has only 4, so the length handed out cannot be read off the frame's
// size.
TEST_F(CardInfoTest, SingleExchangeQueriesSendOneRequest) {
  uint8_t buffer[16];
  uint32_t length = sizeof(buffer);
  ASSERT_EQ(SDSCGetFirmwareVer_SM(handle_, buffer, &length), SDSC_SUCCESS);
  ASSERT_EQ(Answers().size(), 1u);
  EXPECT_EQ(Answers()[0].size(), 20u);
  Sim().ClearLog(kPort);
  // The firmware query has set length to 4. Left so, it would be taken as the capacity for the
  // 16-byte flash value and the call would be refused.
  length = sizeof(buffer);
  ASSERT_EQ(SDSCGetFlashID_SM(handle_, buffer, &length), SDSC_SUCCESS);
  ASSERT_EQ(Answers().size(), 1u);
  EXPECT_EQ(Answers()[0].size(), 28u);
  Sim().ClearLog(kPort);
  uint32_t scio = 0;
  ASSERT_EQ(SDSCGetSCIOType_SM(handle_, &scio), SDSC_SUCCESS);
  EXPECT_EQ(scio, 1u);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Words(Sent()[0]), (std::vector<uint32_t>{SDSC_CMD_GET_SCIO_TYPE, uint32_t(cardIndex_)}));
}

// A size of 0 in the first sdk answer completes the query: success, length 0, an untouched buffer
// and no second request.
TEST_F(CardInfoTest, AHeaderAnnouncingNothingEndsTheFetch) {
  Fault("sdk data-length=0 phase=1");
  for (bool withBuffer : {false, true}) {
    Sim().ClearLog(kPort);
    uint8_t buffer[16];
    std::memset(buffer, 0xEE, sizeof(buffer));
    // Without a buffer length starts at 16, so that the 0 written by the call can be told from the
    // value put in.
    uint32_t length = withBuffer ? 0 : 16;  // even a capacity of 0 is enough
    EXPECT_EQ(SDSCGetSDKVersion_SM(handle_, withBuffer ? buffer : nullptr, &length), SDSC_SUCCESS);
    EXPECT_EQ(length, 0u);
    EXPECT_EQ(buffer[0], 0xEE);
    EXPECT_EQ(Sent().size(), 1u);
  }
}

// A call of any of the four queries, with sentinel outputs.
struct Outcome {
  uint32_t result;
  // Capacity and returned size for the three data queries; for scio it is the output cell itself.
  uint32_t length;
  std::vector<uint8_t> buffer;
};
// Equals the buffer's real size, so it can serve as the capacity, and differs from the sizes 4 and
// 16 that a successful query writes.
constexpr uint32_t kSentinelLength = 64;

// Runs the query called which with fresh sentinels. A name that matches none of the four sends
// nothing and leaves result at 0, so the tables must spell the names exactly.
Outcome RunQuery(const std::string& which, SDSC_HANDLE handle) {
  Outcome outcome{0, kSentinelLength, std::vector<uint8_t>(64, 0xEE)};
  if (which == "firmware") outcome.result = SDSCGetFirmwareVer_SM(handle, outcome.buffer.data(), &outcome.length);
  if (which == "flash") outcome.result = SDSCGetFlashID_SM(handle, outcome.buffer.data(), &outcome.length);
  if (which == "sdk") outcome.result = SDSCGetSDKVersion_SM(handle, outcome.buffer.data(), &outcome.length);
  // Writing the type into length lets the callers' sentinel check cover this query as well.
  if (which == "scio") outcome.result = SDSCGetSCIOType_SM(handle, &outcome.length);
  return outcome;
}

// One row of a fault table: the fault to set, the query to run under it, and what must come of it.
struct FaultCase {
  const char* fault;  // after "fault COM5 "
  const char* query;
  uint32_t result;
  size_t requests;  // sent in all
};

// A nonzero status becomes the query's result as it stands, and the outputs keep their sentinels.
// The second sdk exchange is the exception: 0x1234 in phase 1 ends the query after one request,
// while in phase 2 the query still succeeds after two.
TEST_F(CardInfoTest, StatusesAreTestedExceptInTheFetch) {
  const FaultCase cases[] = {
      {"firmware status=0x6A82", "firmware", 0x6A82, 1},
      {"flash status=0x80000001", "flash", 0x80000001, 1},
      {"sdk status=0x1234 phase=1", "sdk", 0x1234, 1},
      {"scio status=0x55", "scio", 0x55, 1},  // the caller's cell stays as it was
      {"sdk status=0x1234 phase=2", "sdk", SDSC_SUCCESS, 2},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.fault);
    // Clears the previous row's fault and log first; otherwise that fault could still act and its
    // requests would be counted here.
    OnlyFault(c.fault);
    const Outcome outcome = RunQuery(c.query, handle_);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(Sent().size(), c.requests);
    if (c.result != SDSC_SUCCESS) {
      EXPECT_EQ(outcome.length, kSentinelLength);
      EXPECT_EQ(outcome.buffer, std::vector<uint8_t>(64, 0xEE));
    } else {
      // The one successful row is an sdk query, whose default value has 4 bytes.
      EXPECT_EQ(outcome.length, 4u);
    }
  }
}

// Wrong frame sizes, wrong echoes and impossible data lengths all give the communication error.
// Firmware refuses 9 data bytes, flash and sdk refuse 17. In the second sdk exchange a size of 3
// is refused where the first had announced 4; the phase 2 rows count two requests because their
// first exchange went well.
TEST_F(CardInfoTest, MalformedAnswersAreCommunicationErrors) {
  const FaultCase cases[] = {
      {"firmware length=19", "firmware", SDSC_ERR_COMMUNICATION, 1},
      {"firmware length=21", "firmware", SDSC_ERR_COMMUNICATION, 1},
      {"firmware echo=0x00010009", "firmware", SDSC_ERR_COMMUNICATION, 1},
      {"firmware data-length=9", "firmware", SDSC_ERR_COMMUNICATION, 1},
      {"firmware data-length=0xFFFFFFFF", "firmware", SDSC_ERR_COMMUNICATION, 1},
      {"flash data-length=17", "flash", SDSC_ERR_COMMUNICATION, 1},
      {"flash length=20", "flash", SDSC_ERR_COMMUNICATION, 1},
      {"sdk data-length=17 phase=1", "sdk", SDSC_ERR_COMMUNICATION, 1},
      {"sdk length=16 phase=1", "sdk", SDSC_ERR_COMMUNICATION, 1},
      {"sdk data-length=3 phase=2", "sdk", SDSC_ERR_COMMUNICATION, 2},
      {"sdk echo=0x0001000E phase=2", "sdk", SDSC_ERR_COMMUNICATION, 2},
      {"scio length=8", "scio", SDSC_ERR_COMMUNICATION, 1},
      {"scio echo=0x00010008", "scio", SDSC_ERR_COMMUNICATION, 1},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.fault);
    OnlyFault(c.fault);
    const Outcome outcome = RunQuery(c.query, handle_);
    EXPECT_EQ(outcome.result, c.result);
    EXPECT_EQ(Sent().size(), c.requests);
    // Holds for the phase 2 rows too: the size learned from the first header must not reach the
    // caller before the second answer has passed its checks.
    EXPECT_EQ(outcome.length, kSentinelLength);
    EXPECT_EQ(outcome.buffer, std::vector<uint8_t>(64, 0xEE));
  }
  // A failed command changes nothing: the next one succeeds.
  Sim().Do("clear COM5");
  // Uses the same handle, so the failures above must not have dropped the connection.
  EXPECT_EQ(RunQuery("firmware", handle_).result, SDSC_SUCCESS);
}

// The handle and the buffer are good, so the missing cell alone is the reason for the refusal.
TEST_F(CardInfoTest, NullOutputCellsAreRefusedBeforeAnythingIsSent) {
  uint8_t buffer[16];
  EXPECT_EQ(SDSCGetFirmwareVer_SM(handle_, buffer, nullptr), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SDSCGetFlashID_SM(handle_, buffer, nullptr), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SDSCGetSDKVersion_SM(handle_, buffer, nullptr), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SDSCGetSCIOType_SM(handle_, nullptr), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(CardInfoTest, UnknownHandlesAreNotFoundWithoutLockOrTraffic) {
  Sim().Do("phone COM6");
  // Gives a handle that was valid once, beside the three values that never came from a connect.
  SDSC_HANDLE removed = ConnectDirectly("COM6", "Symbian:E:-COM6");
  ASSERT_EQ(RemoveConnection(removed), SDSC_SUCCESS);
  const SDSC_HANDLE handles[] = {nullptr, reinterpret_cast<SDSC_HANDLE>(uintptr_t{0xFFFFFFFFu}),
                                 reinterpret_cast<SDSC_HANDLE>(uintptr_t{0x7777}), removed};
  // Another thread holds the device's mutex: none of these waits for it.
  MutexContender holder(kCosMutexOfDevice);
  ASSERT_TRUE(holder.WaitAcquired());
  for (SDSC_HANDLE handle : handles) {
    for (const char* query : {"firmware", "flash", "sdk", "scio"}) {
      SCOPED_TRACE(std::string(query) + " " + std::to_string(reinterpret_cast<uintptr_t>(handle)));
      const Outcome outcome = RunQuery(query, handle);
      EXPECT_EQ(outcome.result, SDSC_ERR_NOT_FOUND);
      EXPECT_EQ(outcome.length, kSentinelLength);
    }
    // Both arguments are bad here, and NOT_FOUND must win; with a live handle the same null cell
    // gives INVALID_PARAMETER.
    EXPECT_EQ(SDSCGetSCIOType_SM(handle, nullptr), SDSC_ERR_NOT_FOUND) << "the handle is looked up first";
  }
  EXPECT_TRUE(Sent().empty());
}

// The holder's name differs from the device's in letter case only, in the prefix as well as in the
// device part, and must still be the same mutex.
TEST_F(CardInfoTest, ACommandWaitsForTheDevicesMutexInAnyLetterCase) {
  MutexContender holder("sdsc_cos_mutex_ab6b823ca0bc97d7SYMBIAN:e:-com5");
  ASSERT_TRUE(holder.WaitAcquired());
  BackgroundCall query([this] { return RunQuery("firmware", handle_).result; });
  // Leaves a query that ignored the mutex enough time to send or finish, which the next two checks
  // would show.
  std::this_thread::sleep_for(kBlockedFor);
  EXPECT_FALSE(query.Done());
  EXPECT_TRUE(Sent().empty());
  holder.Release();
  ASSERT_TRUE(query.WaitDone());
  EXPECT_EQ(query.Result(), SDSC_SUCCESS);
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(CardInfoTest, ANegativeCardIndexIsRefusedUnderTheMutex) {
  Sim().Do("phone COM6");
  Sim().Do("fault COM6 open card-index=-1");
  SDSC_HANDLE negative = ConnectDirectly("COM6", "Symbian:E:-COM6");
  ASSERT_NE(negative, nullptr);
  // Opening the card has already sent a request to COM6; the last check of the test wants none
  // from the queries.
  Sim().ClearLog("COM6");
  for (const char* query : {"firmware", "flash", "sdk", "scio"}) {
    SCOPED_TRACE(query);
    // The command takes the device's mutex before it looks at the card
    // index, and gives it back.
    auto holder = std::make_unique<MutexContender>("SDSC_COS_MUTEX_AB6B823CA0BC97D7Symbian:E:-COM6");
    ASSERT_TRUE(holder->WaitAcquired());
    BackgroundCall call([negative, query] { return RunQuery(query, negative).result; });
    std::this_thread::sleep_for(kBlockedFor);
    EXPECT_FALSE(call.Done());
    // Destroying the holder lets the mutex go, and only then may the call come to its refusal.
    holder.reset();
    ASSERT_TRUE(call.WaitDone());
    EXPECT_EQ(call.Result(), SDSC_ERR_INVALID_PARAMETER);
    // Can be acquired only if the refused call has released the mutex on its way out.
    MutexContender after("SDSC_COS_MUTEX_AB6B823CA0BC97D7Symbian:E:-COM6");
    EXPECT_TRUE(after.WaitAcquired());
  }
  EXPECT_TRUE(Sim().Requests("COM6").empty());
}

// Removal takes the connection out of the registry at once, but the port closes with the last
// ChannelRef. The reference taken here stands for a command still running: a second open gives 5
// while it lives and 0 after its reset.
TEST_F(CardInfoTest, ARemovedConnectionsPortStaysOpenUntilTheLastUserLetsGo) {
  ChannelRef inUse;
  ASSERT_EQ(FindChannelByHandle(handle_, &inUse), SDSC_SUCCESS);
  ASSERT_EQ(RemoveConnection(handle_), SDSC_SUCCESS);
  EXPECT_EQ(RunQuery("firmware", handle_).result, SDSC_ERR_NOT_FOUND);
  SerialChannel other;
  EXPECT_EQ(other.Open(kPort, SDSC_PROFILE_PROBE), 5u) << "the command's reference still holds the port";
  inUse.reset();
  EXPECT_EQ(other.Open(kPort, SDSC_PROFILE_PROBE), 0u) << "the last reference closed the port";
}

TEST_F(CardInfoTest, ACommandWaitsWhileAnotherThreadPassesThePort) {
  // As disconnect passes the port across its close exchange.
  auto use = std::make_unique<PortPassage>(PortNumberOf(kPort), PortState::Closing);
  BackgroundCall query([this] { return RunQuery("firmware", handle_).result; });
  std::this_thread::sleep_for(kBlockedFor);
  EXPECT_FALSE(query.Done());
  EXPECT_TRUE(Sent().empty());
  // Ends the passage, after which the waiting query goes through without being called again.
  use.reset();
  ASSERT_TRUE(query.WaitDone());
  EXPECT_EQ(query.Result(), SDSC_SUCCESS);
}

// Four threads, one per query, use the handle while it is removed. Each result must be success or
// NOT_FOUND; anything else is counted.
TEST_F(CardInfoTest, QueriesRaceTheRemovalOfTheirConnection) {
  std::atomic<bool> stop{false};
  std::atomic<int> unexpected{0};
  std::vector<std::thread> users;
  for (int i = 0; i < 4; ++i) {
    users.emplace_back([this, i, &stop, &unexpected] {
      static const char* const kQueries[] = {"firmware", "flash", "sdk", "scio"};
      while (!stop) {
        const uint32_t result = RunQuery(kQueries[i], handle_).result;
        // The way out while stop is still false, so the joins below return only after every thread
        // has seen the removal.
        if (result == SDSC_ERR_NOT_FOUND) return;
        if (result != SDSC_SUCCESS) ++unexpected;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(RemoveConnection(handle_), SDSC_SUCCESS);
  for (std::thread& user : users) user.join();
  stop = true;
  EXPECT_EQ(unexpected, 0);
  // All users are joined by now, so no reference can still hold the port.
  SerialChannel other;
  EXPECT_EQ(other.Open(kPort, SDSC_PROFILE_PROBE), 0u) << "the port was closed with the last user";
}

}  // namespace
}  // namespace sdsc::test
