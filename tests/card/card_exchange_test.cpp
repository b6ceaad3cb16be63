// The APDU exchange and the two resets, against the phone simulator and its
// card.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "brevoxa_sm.h"
#include "devices/connection_registry.h"
#include "link/protocol.h"
#include "tests/card/card_on_sim.h"

namespace sdsc::test {
namespace {

// The fifth byte, 06, counts the application name that follows, so each selection is 11 bytes
// long. The two names differ in their last byte, 02 for the file application and 01 for the echo
// application.
const std::vector<uint8_t> kSelectFileApp = Bytes("00A4040006F00102030402");
const std::vector<uint8_t> kSelectEchoApp = Bytes("00A4040006F00102030401");
// The last byte is the number of bytes wanted: 0x14 is 20, the length of kFileText, so a good
// answer is 22 bytes with its status word.
const std::vector<uint8_t> kReadFirst20 = Bytes("00B0000014");
const std::string kFileText = "BREVOXA SM DEMO FILE";

// Put into a status word cell before a call. A status word has two bytes, so no call can store
// this value, and finding it afterwards proves the cell was left alone.
constexpr uint32_t kSentinel = 0xA5A5A5A5u;

// The card's whole answer to one command APDU.
struct Exchanged {
  uint32_t result = 0;
  uint32_t length = 0;
  std::vector<uint8_t> response;
};

// The buffer really has 4096 bytes whatever capacity says, so a test can claim a small one and
// still see from the 0xEE filling whether anything was written. capacity must not be above 4096.
Exchanged TransmitEx(SDSC_HANDLE handle, const std::vector<uint8_t>& apdu, uint32_t capacity = 4096,
                     uint32_t transmitParam = 0) {
  Exchanged out;
  out.response.assign(4096, 0xEE);
  out.length = capacity;
  out.result =
      SDSCTransmitEx_SM(handle, apdu.data(), uint32_t(apdu.size()), transmitParam, out.response.data(), &out.length);
  // Only a success trims the buffer to the reported length. After a failure it keeps all its 4096
  // bytes, which the fault tests compare as a whole.
  if (out.result == SDSC_SUCCESS) out.response.resize(out.length);
  return out;
}

// An ECHO command with extended lengths: the card answers the data and 90 00.
std::vector<uint8_t> EchoApdu(const std::vector<uint8_t>& data) {
  // The fifth byte, 00, marks the extended form, and the length follows with its high byte first:
  // 4085 data bytes give 0F F5. Two bytes hold at most 65535.
  std::vector<uint8_t> apdu = {0x00, 0x10, 0x00, 0x00, 0x00, uint8_t(data.size() >> 8), uint8_t(data.size())};
  apdu.insert(apdu.end(), data.begin(), data.end());
  return apdu;
}

class CardExchangeTest : public CardOnSimTest {
 protected:
  // A failed ASSERT leaves only this helper and the test carries on, so later failures may stem
  // from a selection that did not work. The log is cleared at the end so that Sent() starts with
  // the test's own command.
  void Select(const std::vector<uint8_t>& select) {
    Exchanged selected = TransmitEx(handle_, select);
    ASSERT_EQ(selected.result, SDSC_SUCCESS);
    ASSERT_EQ(selected.response, Bytes("9000"));
    Sim().ClearLog(kPort);
  }
};

TEST_F(CardExchangeTest, AnExchangeIsAnnouncementBodyAndFetch) {
  Select(kSelectFileApp);
  const std::vector<uint8_t> apdu = Bytes("00B0000004");
  // The parameter 7 differs from the APDU length 5, so a swap of the two words would show.
  Exchanged read = TransmitEx(handle_, apdu, 4096, 7);
  ASSERT_EQ(read.result, SDSC_SUCCESS);
  EXPECT_EQ(read.response, Bytes("425245569000"));  // "BREV" 90 00
  const auto sent = Sent();
  ASSERT_EQ(sent.size(), 3u);
  // The caller's parameter comes before the length.
  EXPECT_EQ(Words(sent[0]), (std::vector<uint32_t>{SDSC_CMD_TRANSMIT, uint32_t(cardIndex_), 7, 5}));
  // The body frame is the command word followed by the APDU as it stands, 4 + 5 = 9 bytes. The
  // length is not repeated, as the announcement carried it.
  std::vector<uint8_t> body(4);
  StoreLe32(body.data(), SDSC_CMD_TRANSMIT);
  body.insert(body.end(), apdu.begin(), apdu.end());
  EXPECT_EQ(sent[1], body);
  EXPECT_EQ(Words(sent[2]), std::vector<uint32_t>{SDSC_CMD_TRANSMIT});
  EXPECT_EQ(sent[2].size(), 4u);
  const auto answers = Answers();
  ASSERT_EQ(answers.size(), 3u);
  // The announcement is answered with 8 bytes. The body's answer has 12, which include the length
  // of the response, and the fetch puts 12 such bytes before the 4 data bytes and the 2 of the
  // status word.
  EXPECT_EQ(answers[0].size(), 8u);
  EXPECT_EQ(answers[1].size(), 12u);
  EXPECT_EQ(answers[2].size(), 12u + 6u);
}

TEST_F(CardExchangeTest, CommandsOfUpTo4092BytesAreSent) {
  Select(kSelectEchoApp);
  // 7 header bytes and 4085 data bytes.
  std::vector<uint8_t> data(4085);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7);
  const std::vector<uint8_t> apdu = EchoApdu(data);
  ASSERT_EQ(apdu.size(), 4092u);
  Exchanged echoed = TransmitEx(handle_, apdu);
  ASSERT_EQ(echoed.result, SDSC_SUCCESS);
  std::vector<uint8_t> expected = data;
  expected.push_back(0x90);
  expected.push_back(0x00);
  EXPECT_EQ(echoed.response, expected);
  ASSERT_EQ(Sent().size(), 3u);
  // The 4-byte command word and 4092 bytes of APDU make a frame of exactly 4096 bytes.
  EXPECT_EQ(Sent()[1].size(), 4096u);

  Sim().ClearLog(kPort);
  // With 4093 bytes the call must fail on its arguments alone: no frame goes out and the length
  // cell keeps the capacity put into it.
  std::vector<uint8_t> tooLong = apdu;
  tooLong.push_back(0);
  Exchanged refused = TransmitEx(handle_, tooLong);
  EXPECT_EQ(refused.result, SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(refused.length, 4096u);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(CardExchangeTest, ResponsesOfUpTo4096BytesArrive) {
  Select(kSelectEchoApp);
  // The echo application's pattern command: P1 P2 bytes of 00 01 02 ...
  Exchanged pattern = TransmitEx(handle_, Bytes("00120FFE"));
  ASSERT_EQ(pattern.result, SDSC_SUCCESS);
  // P1 P2 are 0x0FFE, which is 4094, and the status word brings the response to 4096, the whole
  // default capacity of TransmitEx.
  ASSERT_EQ(pattern.length, 4096u);
  for (size_t i = 0; i < 4094; ++i) ASSERT_EQ(pattern.response[i], uint8_t(i)) << i;
  EXPECT_EQ(pattern.response[4094], 0x90);
  EXPECT_EQ(pattern.response[4095], 0x00);

  std::vector<uint8_t> data(4096, 0xEE);
  uint32_t length = 4096;
  uint32_t statusWord = 0;
  const std::vector<uint8_t> apdu = Bytes("00120FFE");
  ASSERT_EQ(SDSCTransmit_SM(handle_, apdu.data(), 4, 0, data.data(), &length, &statusWord), SDSC_SUCCESS);
  EXPECT_EQ(length, 4094u);
  EXPECT_EQ(statusWord, 0x9000u);
  EXPECT_EQ(data[4093], uint8_t(4093));
  // The byte after the data still has its filling, so the status word is not written to the
  // caller's buffer even where there is room for it.
  EXPECT_EQ(data[4094], 0xEE);
}

TEST_F(CardExchangeTest, TheCardsFileCanBeReadAndWritten) {
  Select(kSelectFileApp);
  Exchanged read = TransmitEx(handle_, kReadFirst20);
  ASSERT_EQ(read.result, SDSC_SUCCESS);
  EXPECT_EQ(std::string(read.response.begin(), read.response.end() - 2), kFileText);

  // Writes 4 bytes at offset 0x000A. "BREVOXA SM" fills offsets 0 to 9, so TEST replaces the space
  // and DEM and leaves the O.
  std::vector<uint8_t> update = Bytes("00D6000A04");
  for (char c : std::string("TEST")) update.push_back(uint8_t(c));
  Exchanged written = TransmitEx(handle_, update);
  ASSERT_EQ(written.result, SDSC_SUCCESS);
  EXPECT_EQ(written.response, Bytes("9000"));

  read = TransmitEx(handle_, kReadFirst20);
  ASSERT_EQ(read.result, SDSC_SUCCESS);
  EXPECT_EQ(std::string(read.response.begin(), read.response.end() - 2), "BREVOXA SMTESTO FILE");
  // Past the end of the 1024-byte file.
  Exchanged beyond = TransmitEx(handle_, Bytes("00B0040001"));
  // The offset 0x0400 is 1024, the first one outside the file. The card's refusal comes back as an
  // ordinary 2-byte response, because the result only says whether the exchange itself worked.
  ASSERT_EQ(beyond.result, SDSC_SUCCESS);
  EXPECT_EQ(beyond.response, Bytes("6B00"));
}

// One injected fault and what the call must make of it, for the APDU exchange and for both resets.
// The phase in the text is the number of the request whose answer is altered. A failing answer
// ends the command, so requests equals that phase.
struct PhaseCase {
  const char* fault;  // after "fault COM5 "
  uint32_t result;
  size_t requests;
};

TEST_F(CardExchangeTest, AnnouncementAndBodyStatusesAreTestedTheFetchsIsNot) {
  Select(kSelectFileApp);
  const PhaseCase cases[] = {
      {"transmit status=0x6F00 phase=1", 0x6F00, 1},  // the body is never sent
      {"transmit status=0x6F01 phase=2", 0x6F01, 2},  // no fetch
      {"transmit status=0x6F02 phase=3", SDSC_SUCCESS, 3},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(c.fault);
    OnlyFault(c.fault);
    Exchanged out = TransmitEx(handle_, kReadFirst20, 64);
    EXPECT_EQ(out.result, c.result);
    // The count is for one case alone, so it depends on OnlyFault starting the log afresh.
    EXPECT_EQ(Sent().size(), c.requests);
    if (c.result == SDSC_SUCCESS) {
      EXPECT_EQ(out.length, 22u);
    } else {
      EXPECT_EQ(out.length, 64u);
      EXPECT_EQ(out.response, std::vector<uint8_t>(4096, 0xEE));
    }
  }
}

TEST_F(CardExchangeTest, MalformedAnswersAreCommunicationErrors) {
  Select(kSelectFileApp);
  // The good sizes are 8 bytes for the first answer, 12 for the second and 12 + 22 = 34 for the
  // third. The announced length 0xFFFFFFF4 plus 12 wraps to 0 in 32 bits, so a size test made on
  // the sum would let it through.
  const PhaseCase cases[] = {
      {"transmit length=12 phase=1", SDSC_ERR_COMMUNICATION, 1},
      {"transmit echo=0x0001000B phase=1", SDSC_ERR_COMMUNICATION, 1},
      {"transmit length=8 phase=2", SDSC_ERR_COMMUNICATION, 2},
      {"transmit echo=0x0001000B phase=2", SDSC_ERR_COMMUNICATION, 2},
      // More than a response APDU can be: nothing is fetched.
      {"transmit data-length=4097 phase=2", SDSC_ERR_COMMUNICATION, 2},
      {"transmit data-length=0xFFFFFFF4 phase=2", SDSC_ERR_COMMUNICATION, 2},
      // The fetch must carry what the body announced.
      {"transmit data-length=21 phase=3", SDSC_ERR_COMMUNICATION, 3},
      {"transmit data-length=4096 phase=3", SDSC_ERR_COMMUNICATION, 3},
      {"transmit length=20 phase=3", SDSC_ERR_COMMUNICATION, 3},
      {"transmit echo=0x0001000D phase=3", SDSC_ERR_COMMUNICATION, 3},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(c.fault);
    OnlyFault(c.fault);
    // The capacity of 64 is ample for the 22-byte response, so no failure here can come from the
    // buffer.
    Exchanged out = TransmitEx(handle_, kReadFirst20, 64);
    EXPECT_EQ(out.result, c.result);
    EXPECT_EQ(Sent().size(), c.requests);
    EXPECT_EQ(out.length, 64u);
    EXPECT_EQ(out.response, std::vector<uint8_t>(4096, 0xEE));

    uint8_t response[64];
    std::memset(response, 0xEE, sizeof(response));
    uint32_t length = sizeof(response);
    uint32_t statusWord = kSentinel;
    // The fault is still in force, so the splitting call meets the same bad answer and must leave
    // its three outputs alone. The frames were counted before this call.
    EXPECT_EQ(SDSCTransmit_SM(handle_, kReadFirst20.data(), 5, 0, response, &length, &statusWord), c.result);
    EXPECT_EQ(statusWord, kSentinel);
    EXPECT_EQ(length, 64u);
    EXPECT_EQ(response[0], 0xEE);
  }
  Sim().Do("clear COM5");
  EXPECT_EQ(TransmitEx(handle_, kReadFirst20).result, SDSC_SUCCESS);
}

TEST_F(CardExchangeTest, ABodyAnnouncingNothingEndsTheExchange) {
  Fault("transmit data-length=0 phase=2");
  // Capacity 0 is enough because there is nothing to copy, and an announced length of 0 leaves
  // nothing to fetch, hence two requests instead of three.
  Exchanged out = TransmitEx(handle_, kSelectFileApp, 0);
  EXPECT_EQ(out.result, SDSC_SUCCESS);
  EXPECT_EQ(out.length, 0u);
  EXPECT_EQ(Sent().size(), 2u);
  uint32_t length = 0;
  EXPECT_EQ(SDSCTransmitEx_SM(handle_, kSelectFileApp.data(), 11, 0, nullptr, &length), SDSC_SUCCESS);
  EXPECT_EQ(length, 0u);

  // Without its status word there is nothing to split.
  uint8_t response[16];
  std::memset(response, 0xEE, sizeof(response));
  length = sizeof(response);
  uint32_t statusWord = kSentinel;
  // This call needs at least the two bytes of the status word. The empty response that TransmitEx
  // accepts is therefore an error here, found before any output is written.
  EXPECT_EQ(SDSCTransmit_SM(handle_, kSelectFileApp.data(), 11, 0, response, &length, &statusWord),
            SDSC_ERR_COMMUNICATION);
  EXPECT_EQ(statusWord, kSentinel);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(response[0], 0xEE);
}

TEST_F(CardExchangeTest, AnEmptyCommandSendsTheBareCommandWord) {
  Exchanged out = TransmitEx(handle_, {});
  ASSERT_EQ(out.result, SDSC_SUCCESS);
  ASSERT_EQ(Sent().size(), 3u);
  // Without APDU bytes the body frame is just the 4-byte command word, the same as the fetch, so
  // only their order tells the two apart.
  EXPECT_EQ(Sent()[1], Sent()[2]);
  EXPECT_EQ(Sent()[1].size(), 4u);
  uint32_t length = 16;
  uint8_t response[16];
  // A null APDU pointer is accepted as long as the length is 0.
  EXPECT_EQ(SDSCTransmitEx_SM(handle_, nullptr, 0, 0, response, &length), SDSC_SUCCESS);
  EXPECT_EQ(SDSCTransmitEx_SM(handle_, nullptr, 1, 0, response, &length), SDSC_ERR_INVALID_PARAMETER);
}

TEST_F(CardExchangeTest, TheStatusWordIsSplitOff) {
  uint8_t response[32];
  uint32_t statusWord = kSentinel;
  uint32_t length = sizeof(response);
  ASSERT_EQ(SDSCTransmit_SM(handle_, kSelectFileApp.data(), 11, 0, response, &length, &statusWord), SDSC_SUCCESS);
  EXPECT_EQ(statusWord, 0x00009000u);
  EXPECT_EQ(length, 0u);

  // The capacity counts data bytes only: 20 is enough for the 22-byte response because the status
  // word goes to its own cell. With 19 nothing is copied, not even a part. A null buffer asks for
  // the size.
  struct {
    bool withBuffer;
    uint32_t capacity;
    uint32_t result;
    bool copied;
  } const cases[] = {
      {false, 0, SDSC_SUCCESS, false},
      {true, 19, SDSC_ERR_BUFFER_TOO_SMALL, false},
      {true, 20, SDSC_SUCCESS, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    std::memset(response, 0xEE, sizeof(response));
    statusWord = kSentinel;
    length = c.capacity;
    EXPECT_EQ(
        SDSCTransmit_SM(handle_, kReadFirst20.data(), 5, 0, c.withBuffer ? response : nullptr, &length, &statusWord),
        c.result);
    // Delivered whenever the exchange itself succeeded.
    EXPECT_EQ(statusWord, 0x9000u);
    EXPECT_EQ(length, 20u);
    if (c.copied) {
      EXPECT_EQ(std::string(response, response + 20), kFileText);
      EXPECT_EQ(response[20], 0xEE);
    } else {
      EXPECT_EQ(response[0], 0xEE);
    }
  }
  // The whole response, status word included, with TransmitEx.
  length = 21;
  // Here the status word counts as well, so 21 bytes are one too few, and the length cell reports
  // the 22 needed.
  EXPECT_EQ(SDSCTransmitEx_SM(handle_, kReadFirst20.data(), 5, 0, response, &length), SDSC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 22u);
  length = 0;
  EXPECT_EQ(SDSCTransmitEx_SM(handle_, kReadFirst20.data(), 5, 0, nullptr, &length), SDSC_SUCCESS);
  EXPECT_EQ(length, 22u);
}

TEST_F(CardExchangeTest, ArgumentsAreTestedInTheirOrder) {
  const SDSC_HANDLE unknown = reinterpret_cast<SDSC_HANDLE>(uintptr_t{0x7777});
  uint8_t response[16];
  uint32_t length = sizeof(response);
  uint32_t statusWord = kSentinel;
  const uint8_t* apdu = kReadFirst20.data();
  // Transmit refuses missing cells before it looks at the handle.
  EXPECT_EQ(SDSCTransmit_SM(unknown, apdu, 5, 0, response, &length, nullptr), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SDSCTransmit_SM(unknown, apdu, 5, 0, response, nullptr, &statusWord), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SDSCTransmit_SM(handle_, apdu, 5, 0, response, &length, nullptr), SDSC_ERR_INVALID_PARAMETER);
  // TransmitEx looks up the handle first.
  EXPECT_EQ(SDSCTransmitEx_SM(unknown, apdu, 5, 0, response, nullptr), SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(SDSCTransmitEx_SM(nullptr, apdu, 5, 0, response, &length), SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(SDSCTransmit_SM(unknown, apdu, 5, 0, response, &length, &statusWord), SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(SDSCTransmitEx_SM(handle_, apdu, 5, 0, response, nullptr), SDSC_ERR_INVALID_PARAMETER);
  // The APDU really has 5 bytes, so this length must be refused before the bytes are read, or the
  // call would run past their end.
  EXPECT_EQ(SDSCTransmitEx_SM(handle_, apdu, 4093, 0, response, &length), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SDSCTransmitEx_SM(handle_, nullptr, 5, 0, response, &length), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SDSCResetCard_SM(unknown, response, &length), SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(SDSCResetCard_SM(handle_, response, nullptr), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SDSCResetController_SM(unknown, 1), SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(statusWord, kSentinel);
  EXPECT_EQ(length, sizeof(response));
  EXPECT_TRUE(Sent().empty());
}

TEST_F(CardExchangeTest, ANegativeCardIndexIsRefusedBeforeAnythingIsSent) {
  Sim().Do("phone COM6");
  // The index comes from the phone's answer to the open-card command, and ConnectDirectly
  // registers it without testing its sign. That gives a live connection whose index the card calls
  // must refuse.
  Sim().Do("fault COM6 open card-index=-1");
  SDSC_HANDLE negative = ConnectDirectly("COM6", "Symbian:E:-COM6");
  ASSERT_NE(negative, nullptr);
  Sim().ClearLog("COM6");
  uint8_t response[16];
  uint32_t length = sizeof(response);
  uint32_t statusWord = 0;
  EXPECT_EQ(SDSCTransmitEx_SM(negative, kReadFirst20.data(), 5, 0, response, &length), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SDSCTransmit_SM(negative, kReadFirst20.data(), 5, 0, response, &length, &statusWord),
            SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SDSCResetCard_SM(negative, response, &length), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(SDSCResetController_SM(negative, 1), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(Sim().Requests("COM6").empty());
}

TEST_F(CardExchangeTest, ThreadsSharingAHandleEachGetTheirOwnResponse) {
  Select(kSelectEchoApp);
  constexpr int kThreads = 4;
  constexpr int kRounds = 20;
  std::vector<std::thread> threads;
  std::vector<int> mismatches(kThreads, 0);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &mismatches] {
      for (int round = 0; round < kRounds; ++round) {
        // The data is 1 to 200 bytes long, so a response with its status word has at most 202
        // bytes and fits into 256.
        std::vector<uint8_t> data(1 + (t * 37 + round * 11) % 200, uint8_t(t * 16 + round));
        // The fill value alone is not unique: thread 0 in round 16 and thread 1 in round 0 both
        // use 16. The first byte names the thread, so a response delivered to the wrong one is
        // noticed.
        data[0] = uint8_t(t);
        const std::vector<uint8_t> apdu = EchoApdu(data);
        std::vector<uint8_t> response(256);
        uint32_t length = uint32_t(response.size());
        uint32_t statusWord = 0;
        const uint32_t result = SDSCTransmit_SM(handle_, apdu.data(), uint32_t(apdu.size()), uint32_t(t),
                                                response.data(), &length, &statusWord);
        response.resize(length);
        // Each thread writes only its own element, so the counters need no lock. They are read
        // after the joins.
        if (result != SDSC_SUCCESS || statusWord != 0x9000 || response != data) ++mismatches[t];
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(mismatches, std::vector<int>(kThreads, 0));
  EXPECT_EQ(Sent().size(), size_t(kThreads * kRounds * 3));
}

TEST_F(CardExchangeTest, ResetCardFetchesTheAnswerToResetWithTheSameRequest) {
  // An answer to reset of 19 bytes.
  const std::string atrHex = "3B9C13813180FE455A0102030405060708090A";
  Sim().Do("phone COM6 atr=" + atrHex);
  SDSC_HANDLE other = ConnectDirectly("COM6", "Symbian:E:-COM6");
  ASSERT_NE(other, nullptr);
  int32_t index = -1;
  ASSERT_EQ(GetCardIndexByHandle(other, &index), SDSC_SUCCESS);
  Sim().ClearLog("COM6");

  uint32_t length = 0;
  // Without a buffer the call just reports the size, yet it still sends both requests.
  ASSERT_EQ(SDSCResetCard_SM(other, nullptr, &length), SDSC_SUCCESS);
  EXPECT_EQ(length, 19u);
  auto sent = Sim().Requests("COM6");
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], sent[1]);
  EXPECT_EQ(Words(sent[0]), (std::vector<uint32_t>{SDSC_CMD_RESET_CARD, uint32_t(index)}));

  uint8_t atr[64];
  std::memset(atr, 0xEE, sizeof(atr));
  length = 18;
  EXPECT_EQ(SDSCResetCard_SM(other, atr, &length), SDSC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 19u);
  EXPECT_EQ(atr[0], 0xEE);
  Sim().ClearLog("COM6");
  length = 19;
  ASSERT_EQ(SDSCResetCard_SM(other, atr, &length), SDSC_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(atr, atr + 19), Bytes(atrHex));
  EXPECT_EQ(atr[19], 0xEE);
  ASSERT_EQ(Sim().Requests("COM6").size(), 2u);
}

TEST_F(CardExchangeTest, ResetCardPhases) {
  // As in the APDU exchange, a bad status in the first answer ends the command and one in the
  // fetch is ignored. More than 64 bytes are refused, and so is a fetch whose length differs from
  // the one announced first.
  const PhaseCase cases[] = {
      {"reset-card status=0x77 phase=1", 0x77, 1},
      {"reset-card status=0x77 phase=2", SDSC_SUCCESS, 2},
      {"reset-card data-length=65 phase=1", SDSC_ERR_COMMUNICATION, 1},
      {"reset-card data-length=5 phase=2", SDSC_ERR_COMMUNICATION, 2},
      {"reset-card length=13 phase=1", SDSC_ERR_COMMUNICATION, 1},
      {"reset-card echo=0x0001000B phase=2", SDSC_ERR_COMMUNICATION, 2},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(c.fault);
    OnlyFault(c.fault);
    uint8_t atr[64];
    std::memset(atr, 0xEE, sizeof(atr));
    uint32_t length = sizeof(atr);
    EXPECT_EQ(SDSCResetCard_SM(handle_, atr, &length), c.result);
    EXPECT_EQ(Sent().size(), c.requests);
    if (c.result != SDSC_SUCCESS) {
      EXPECT_EQ(length, 64u);
      EXPECT_EQ(atr[0], 0xEE);
    } else {
      EXPECT_GT(length, 0u);
      EXPECT_EQ(atr[0], 0x3B);
    }
    // An agent left waiting for the fetch starts afresh with another
    // two-phase command.
    Sim().Do("clear COM5");
    // The two requests of a reset are identical, so after a case that stopped in its first phase
    // the next reset could be taken for the missing fetch. The result of this query does not
    // matter.
    uint8_t sdk[16];
    uint32_t sdkLength = sizeof(sdk);
    SDSCGetSDKVersion_SM(handle_, sdk, &sdkLength);
  }

  // A header announcing nothing: one request, and the buffer stays as it was.
  OnlyFault("reset-card data-length=0 phase=1");
  uint8_t atr[4] = {0xEE, 0xEE, 0xEE, 0xEE};
  uint32_t length = sizeof(atr);
  EXPECT_EQ(SDSCResetCard_SM(handle_, atr, &length), SDSC_SUCCESS);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(atr[0], 0xEE);
  EXPECT_EQ(Sent().size(), 1u);
}

TEST_F(CardExchangeTest, ResetControllerForwardsTheCallersValue) {
  EXPECT_EQ(SDSCResetController_SM(handle_, 1), SDSC_SUCCESS);
  ASSERT_EQ(Sent().size(), 1u);
  EXPECT_EQ(Words(Sent()[0]), (std::vector<uint32_t>{SDSC_CMD_RESET_CONTROLLER, uint32_t(cardIndex_), 1}));
  const PhaseCase cases[] = {
      {"reset-controller status=0x1234", 0x1234, 1},
      {"reset-controller length=12", SDSC_ERR_COMMUNICATION, 1},
      {"reset-controller echo=0x0001000A", SDSC_ERR_COMMUNICATION, 1},
  };
  for (const PhaseCase& c : cases) {
    SCOPED_TRACE(c.fault);
    OnlyFault(c.fault);
    // The value is sent as it is, without a range test. The third word is checked in the failing
    // cases too.
    EXPECT_EQ(SDSCResetController_SM(handle_, 0xDEADBEEF), c.result);
    ASSERT_EQ(Sent().size(), c.requests);
    EXPECT_EQ(Words(Sent()[0])[2], 0xDEADBEEFu);
  }
}

}  // namespace
}  // namespace sdsc::test
