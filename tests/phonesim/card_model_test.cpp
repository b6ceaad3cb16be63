/*
 * Drives the simulated card directly with APDUs written as hex and checks its answers byte by
 * byte. Send() turns the text into bytes through H() and passes them to Transmit(), and SwOf()
 * picks the status word off the end of the answer. The card keeps state between commands, so the
 * order within a test matters: an application or file has to be selected before the commands that
 * depend on it. The ATR test needs no card and parses the default ATR on its own.
 */
#include "tools/phonesim/card_model.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/phonesim/scenario_text.h"

namespace sdsc::phonesim {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes H(const std::string& hex) {
  Bytes b;
  EXPECT_TRUE(ParseHex(hex, &b)) << hex;
  return b;
}

// The status word is the last two bytes, high byte first, so 90 00 gives 0x9000. An answer too
// short to hold one gives 0, which matches none of the expected values.
uint16_t SwOf(const Bytes& r) { return r.size() < 2 ? 0 : uint16_t(r[r.size() - 2] << 8 | r.back()); }

class CardModelTest : public testing::Test {
 protected:
  Bytes Send(const std::string& hex) {
    Bytes c = H(hex);
    return card_->Transmit(c.data(), c.size());
  }
  // gtest builds a new fixture object for each test, so no selection or file content carries over
  // from another test.
  std::unique_ptr<CardModel> card_ = MakeSimulatedCard();
};

TEST(AtrTest, DefaultAtrDecodesWithCorrectCheckByte) {
  Bytes atr = DefaultAtr();
  ASSERT_GE(atr.size(), 3u);
  EXPECT_EQ(atr[0], 0x3B);  // direct convention
  // Walk the interface bytes as a reader would.
  size_t i = 1;
  uint8_t y = atr[i] >> 4;
  const size_t historical = atr[i] & 0x0F;
  bool tckPresent = false;
  ++i;
  while (true) {
    uint8_t td = 0;
    // The bits of y announce TA, TB, TC and TD in that order. Only TD (bit 3) carries the next y
    // in its high nibble, so a y without that bit ends the chain.
    for (int bit = 0; bit < 4; ++bit) {
      if (!(y & (1 << bit))) continue;
      ASSERT_LT(i, atr.size());
      if (bit == 3) td = atr[i];
      ++i;
    }
    if (!(y & 0x8)) break;
    // A protocol other than T=0 in any TD makes the check byte mandatory.
    if ((td & 0x0F) != 0) tckPresent = true;
    y = td >> 4;
  }
  ASSERT_TRUE(tckPresent);
  // i now stands at the first historical byte; the extra 1 is TCK.
  EXPECT_EQ(atr.size(), i + historical + 1);
  uint8_t x = 0;
  for (size_t k = 1; k < atr.size(); ++k) x ^= atr[k];
  EXPECT_EQ(x, 0) << "TCK makes the XOR of T0..TCK zero";
  EXPECT_EQ(std::string(atr.end() - 11, atr.end() - 1), "BREVOXA SM");
}

TEST_F(CardModelTest, ResetAnswersTheAtr) { EXPECT_EQ(card_->Reset(), DefaultAtr()); }

TEST_F(CardModelTest, StatusWordsOfCommandsItRefuses) {
  struct Case {
    const char* apdu;
    uint16_t sw;
  } cases[] = {
      {"00A4040006F00102030499", 0x6A82},  // unknown application
      {"00A4000002 0202", 0x6A82},         // unknown file
      {"00CA0000 00", 0x6D00},             // INS not supported
      {"00100000 02 AABB", 0x6D00},        // echo before the echo application is selected
      {"A0A4040006F00102030401", 0x6E00},  // CLA not supported
      {"00A40400", 0x6700},                // SELECT without data
      {"00A4040006F001", 0x6700},          // Lc larger than the data
      {"00B00000 10", 0x6986},             // READ BINARY with no current file
      {"008400 00 08 00", 0x6700},         // GET CHALLENGE with data
      {"00", 0x6700},                      // shorter than a header
  };
  // All cases run on one card in order. None of them selects anything successfully, which the echo
  // and READ BINARY cases rely on.
  for (const auto& c : cases) EXPECT_EQ(SwOf(Send(c.apdu)), c.sw) << c.apdu;
}

TEST_F(CardModelTest, EchoApplication) {
  EXPECT_EQ(Send("00A4040006F00102030401"), H("9000"));
  EXPECT_EQ(Send("0010000003 010203"), H("010203 9000"));
  // Extended length: 300 bytes of data come back.
  Bytes apdu = H("00100000 00012C");
  for (int i = 0; i < 300; ++i) apdu.push_back(uint8_t(i * 7));
  Bytes r = card_->Transmit(apdu.data(), apdu.size());
  ASSERT_EQ(r.size(), 302u);
  // The data starts at 7: four header bytes, then 00 01 2C, the three-byte extended Lc for 300.
  EXPECT_EQ(Bytes(r.begin(), r.end() - 2), Bytes(apdu.begin() + 7, apdu.end()));
  EXPECT_EQ(SwOf(r), 0x9000);
}

TEST_F(CardModelTest, PatternUpToAFullResponse) {
  Send("00A4040006F00102030401");
  // P1 P2 give the length, 0x0FFE = 4094, and the status word brings the answer to 4096 bytes. One
  // more, 0x0FFF, is refused below.
  Bytes r = Send("00120FFE");  // 4094 bytes
  ASSERT_EQ(r.size(), 4096u);
  for (size_t i = 0; i < 4094; ++i) ASSERT_EQ(r[i], uint8_t(i & 0xFF)) << i;
  EXPECT_EQ(SwOf(r), 0x9000);
  EXPECT_EQ(Send("00120000"), H("9000"));
  EXPECT_EQ(Send("00120FFF"), H("6700"));
}

TEST_F(CardModelTest, FileApplicationReadsAndUpdatesItsFile) {
  EXPECT_EQ(Send("00A4040006F00102030402"), H("9000"));
  Bytes r = Send("00B00000 14");
  EXPECT_EQ(std::string(r.begin(), r.end() - 2), kFileInitialText);
  EXPECT_EQ(SwOf(r), 0x9000);
  EXPECT_EQ(Send("00D60010 03 AABBCC"), H("9000"));
  // Offset 0x0F starts one byte before the update at 0x10 and ends one byte after it, so both
  // neighbours are shown to be untouched.
  EXPECT_EQ(Send("00B0000F 05"), H("20AABBCC45 9000"));  // " " AA BB CC "E"
  // Le 00 is 256 bytes.
  EXPECT_EQ(Send("00B00000 00").size(), 258u);
  // Reading past the end delivers what is there, with 62 82.
  r = Send("00B003FE 04");
  // Offset 0x3FE is 1022, two bytes before the end at 1024, so only two of the four requested
  // bytes come back.
  EXPECT_EQ(r, H("0000 6282"));
  EXPECT_EQ(Send("00B00400 01"), H("6B00"));
  EXPECT_EQ(Send("00D60400 01 00"), H("6B00"));
  // A write that starts inside the file but crosses its end is refused for its length, unlike a
  // read, which is cut short.
  EXPECT_EQ(Send("00D603FF 02 0000"), H("6700"));
}

TEST_F(CardModelTest, FileSelectableByIdentifier) {
  EXPECT_EQ(Send("00A4000C02 0101"), H("9000"));
  EXPECT_EQ(Send("00D60000 01 42"), H("9000"));
  EXPECT_EQ(Send("00A4000002 0101"), H("9000"));
  EXPECT_EQ(Send("00B00000 01"), H("42 9000"));
  // The file outlives a reset.
  card_->Reset();
  // Reset drops the current file but keeps its content, so the file must be selected again before
  // the 42 can be read.
  EXPECT_EQ(Send("00B00000 01"), H("6986"));
  Send("00A4040006F00102030402");
  EXPECT_EQ(Send("00B00000 01"), H("42 9000"));
}

TEST_F(CardModelTest, GetChallengeGivesFreshRandomBytes) {
  Bytes a = Send("0084000008"), b = Send("0084000008");
  ASSERT_EQ(a.size(), 10u);
  EXPECT_EQ(SwOf(a), 0x9000);
  EXPECT_NE(a, b);
}

}  // namespace
}  // namespace sdsc::phonesim
