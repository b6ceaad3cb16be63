/*
 * Checks a SHA-1 whose state lives in a context the caller owns. The order of calls is Sha1Reset,
 * any number of Sha1Input, Sha1Result to finish, then Sha1DigestBytes to take out the 20 bytes.
 * One group compares known digests for messages fed whole and in pieces; the other checks the
 * context's rules: more input after the result, or too long a message, sets a corrupted flag that
 * stays until the next reset.
 */
#include "core/sha1.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "tests/link/hex.h"

namespace sdsc {
namespace {

using test::ToHex;

// Expects a context on which Sha1Result has already succeeded; it only reads the digest out and
// does not finish the computation.
std::string DigestHex(Sha1Context* context) {
  uint8_t digest[20];
  Sha1DigestBytes(context, digest);
  return ToHex(digest, sizeof digest);
}

// The digest of `text` repeated `repeat` times, fed in pieces of `piece`
// bytes (the whole message at once when 0).
std::string Sha1Hex(const std::string& text, size_t repeat, size_t piece) {
  std::string message;
  for (size_t i = 0; i < repeat; ++i) message += text;
  Sha1Context context;
  Sha1Reset(&context);
  const auto* bytes = reinterpret_cast<const uint8_t*>(message.data());
  // For the empty message with piece 0 the step is 0 too, but the loop is then never entered, so
  // it cannot hang.
  size_t step = piece == 0 ? message.size() : piece;
  for (size_t at = 0; at < message.size(); at += step) {
    // The last piece may be shorter: a million bytes in steps of 7 leave 1 byte after 142857 full
    // pieces.
    size_t n = std::min(step, message.size() - at);
    Sha1Input(&context, bytes + at, uint32_t(n));
  }
  EXPECT_EQ(Sha1Result(&context), 1);
  return DigestHex(&context);
}

// The message is text written repeat times. The edge at 55 comes from the padding: 55 + 1 marker
// byte + 8 length bytes fill a 64-byte block exactly, while 56 would need 65.
struct Sha1Case {
  const char* name;
  std::string text;
  size_t repeat;
  std::string digest;
};

// FIPS 180 examples, the empty message, and the lengths around the point
// where the padding needs a second block (55 fits, 56 does not).
const Sha1Case kSha1Cases[] = {
    {"Empty", "", 1, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {"Abc", "abc", 1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {"Fips448Bit", "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", 1,
     "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {"MillionA", "a", 1000000, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
    {"Bytes55", "a", 55, "c1c8bbdc22796e28c0e15163d20899b65621d65a"},
    {"Bytes56", "a", 56, "c2db330f6083854c99d4b5bfb6e8f29f201be699"},
    {"Bytes63", "a", 63, "03f09f5b158a7a8cdad920bddc29b81c18a551f5"},
    {"Bytes64", "a", 64, "0098ba824b5c16427bd7a1122a5a442a25ec644d"},
    {"Bytes65", "a", 65, "11655326c708d70319be2610e8a57d9a5b959d3b"},
};

class Sha1Digest : public testing::TestWithParam<Sha1Case> {};

// Piece 0 hands over the message in a single Sha1Input call, or in none when it is empty.
TEST_P(Sha1Digest, WholeMessageGivesTheStandardDigest) {
  EXPECT_EQ(Sha1Hex(GetParam().text, GetParam().repeat, 0), GetParam().digest);
}

TEST_P(Sha1Digest, PiecewiseInputGivesTheSameDigest) {
  // 100: a partial block, then whole blocks straight from the input.
  for (size_t piece : {1, 7, 64, 100}) EXPECT_EQ(Sha1Hex(GetParam().text, GetParam().repeat, piece), GetParam().digest);
}

INSTANTIATE_TEST_SUITE_P(Messages, Sha1Digest, testing::ValuesIn(kSha1Cases),
                         [](const testing::TestParamInfo<Sha1Case>& info) { return std::string(info.param.name); });

// Starts each test with "abc" hashed and the result taken, the state in which further input is no
// longer allowed.
class Sha1ContextRules : public testing::Test {
 protected:
  void SetUp() override {
    Sha1Reset(&context_);
    Sha1Input(&context_, reinterpret_cast<const uint8_t*>("abc"), 3);
    ASSERT_EQ(Sha1Result(&context_), 1);
  }
  Sha1Context context_;
};

// Asking again must not pad and hash a second time, which would change the digest.
TEST_F(Sha1ContextRules, SecondResultGivesTheSameDigest) {
  EXPECT_EQ(Sha1Result(&context_), 1);
  EXPECT_EQ(DigestHex(&context_), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(Sha1ContextRules, EmptyInputAfterTheResultLeavesTheContextIntact) {
  // The pointer is valid but the length is 0, so nothing is added and the finished digest stands.
  Sha1Input(&context_, reinterpret_cast<const uint8_t*>("x"), 0);
  EXPECT_EQ(context_.corrupted, 0u);
  EXPECT_EQ(Sha1Result(&context_), 1);
  EXPECT_EQ(DigestHex(&context_), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

TEST_F(Sha1ContextRules, InputAfterTheResultCorruptsTheContext) {
  Sha1Input(&context_, reinterpret_cast<const uint8_t*>("x"), 1);
  EXPECT_EQ(context_.corrupted, 1u);
  // The digest computed in SetUp is no longer offered: the result call reports failure from here
  // on.
  EXPECT_EQ(Sha1Result(&context_), 0);
  // Once corrupted, even empty input keeps it so.
  Sha1Input(&context_, nullptr, 0);
  EXPECT_EQ(Sha1Result(&context_), 0);
}

TEST(Sha1Length, MessageBeyondTheLargestBitCountCorruptsTheContext) {
  Sha1Context context;
  Sha1Reset(&context);
  // As if 2^64 - 8 bits had been hashed: one more byte passes the count.
  context.lengthHigh = 0xFFFFFFFFu;
  context.lengthLow = 0xFFFFFFF8u;
  // The first byte adds 8 bits and wraps the 64-bit count to 0; the second must not be processed.
  Sha1Input(&context, reinterpret_cast<const uint8_t*>("ab"), 2);
  EXPECT_EQ(context.corrupted, 1u);
  EXPECT_EQ(context.blockIndex, 1) << "input stops at the byte that overflowed the count";
  EXPECT_EQ(Sha1Result(&context), 0);
}

TEST(Sha1Reset, StartsAFreshComputation) {
  Sha1Context context;
  Sha1Reset(&context);
  Sha1Input(&context, reinterpret_cast<const uint8_t*>("x"), 1);
  Sha1Result(&context);
  // Input after the result corrupts the context on purpose, so the reset has both flags and a used
  // block to clear.
  Sha1Input(&context, reinterpret_cast<const uint8_t*>("x"), 1);
  Sha1Reset(&context);
  EXPECT_EQ(context.corrupted, 0u);
  EXPECT_EQ(context.computed, 0u);
  Sha1Input(&context, reinterpret_cast<const uint8_t*>("abc"), 3);
  ASSERT_EQ(Sha1Result(&context), 1);
  EXPECT_EQ(DigestHex(&context), "a9993e364706816aba3e25717850c26c9cd0d89d");
}

}  // namespace
}  // namespace sdsc
