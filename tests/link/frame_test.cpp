/*
 * Checks how a payload is wrapped into a frame and how a received frame is verified. BuildFrame
 * lays down a 4-byte start word, a 2-byte little-endian length of the whole frame, the payload and
 * a 20-byte SHA-1 digest of the payload alone, so a frame is 26 bytes longer than its payload.
 * VerifyFrame gets the length from its caller and checks start word and digest. The verify tests
 * build a good frame first and then change single bytes of it.
 */
#include "link/frame.h"

#include <gtest/gtest.h>

#include <vector>

#include "brevoxa_sm.h"
#include "link/protocol.h"
#include "tests/link/hex.h"

namespace sdsc {
namespace {

using test::FromHex;
using test::ToHex;
using Bytes = std::vector<uint8_t>;

constexpr char kEmptyDigest[] = "da39a3ee5e6b4b0d3255bfef95601890afd80709";

// The frame of payload, built into an area of exactly the needed size.
Bytes Frame(const Bytes& payload) {
  // BuildFrame takes the room through capacity and returns the frame's length there; with exactly
  // enough room the two are equal.
  Bytes frame(payload.size() + SDSC_FRAME_OVERHEAD);
  uint32_t capacity = uint32_t(frame.size());
  EXPECT_EQ(BuildFrame(payload.data(), uint32_t(payload.size()), frame.data(), &capacity), SDSC_SUCCESS);
  EXPECT_EQ(capacity, frame.size());
  return frame;
}

TEST(BuildFrame, LaysOutMagicLengthPayloadAndDigest) {
  Bytes frame = Frame({0x03, 0x00, 0x01, 0x00});
  ASSERT_EQ(frame.size(), 30u);
  // The length bytes 1e 00 are 30, low byte first: 6 of header, 4 of payload and 20 of digest.
  EXPECT_EQ(ToHex(frame.data(), frame.size()),
            "c38afc6a1e0003000100"
            "1f0ba45d038ebb1305a4d1cf734b3e3e4d5a960a");
}

TEST(BuildFrame, EmptyPayloadGivesTheDigestOfTheEmptyMessage) {
  Bytes frame = Frame({});
  ASSERT_EQ(frame.size(), 26u);
  EXPECT_EQ(ToHex(frame.data(), 6), "c38afc6a1a00");
  EXPECT_EQ(ToHex(frame.data() + 6, 20), kEmptyDigest);
}

TEST(BuildFrame, CapacityOfExactlyTheFrameSuffices) {
  Bytes payload(100, 0x5A);
  Bytes area(200, 0xEE);
  // 100 payload bytes plus 26 make 126; the area is larger so that byte 126 can show an overrun.
  uint32_t capacity = 126;
  ASSERT_EQ(BuildFrame(payload.data(), 100, area.data(), &capacity), SDSC_SUCCESS);
  EXPECT_EQ(capacity, 126u);
  EXPECT_EQ(area[126], 0xEE) << "nothing written past the frame";
}

TEST(BuildFrame, CapacityOneShortIsRefusedWithNothingWritten) {
  Bytes payload(100, 0x5A);
  Bytes area(200, 0xEE);
  // One less than the 126 needed. The refusal leaves this value as it was instead of reporting the
  // size required.
  uint32_t capacity = 125;
  EXPECT_EQ(BuildFrame(payload.data(), 100, area.data(), &capacity), SDSC_ERR_BUFFER_TOO_SMALL);
  EXPECT_EQ(capacity, 125u);
  EXPECT_EQ(area, Bytes(200, 0xEE));
}

TEST(BuildFrame, LargestPayloadFitsTheLengthField) {
  Bytes payload(SDSC_FRAME_MAX_PAYLOAD, 0x11);
  Bytes frame = Frame(payload);
  // The 16-bit field counts the whole frame, so the payload can have at most 65535 - 26 = 65509
  // bytes.
  EXPECT_EQ(LoadLe16(frame.data() + 4), 65535);
  EXPECT_EQ(VerifyFrame(frame.data(), uint32_t(frame.size())), 1);
}

TEST(BuildFrame, PayloadBeyondTheLengthFieldIsRefusedWithNothingWritten) {
  Bytes payload(SDSC_FRAME_MAX_PAYLOAD + 1, 0x11);
  Bytes area(payload.size() + SDSC_FRAME_OVERHEAD, 0xEE);
  uint32_t capacity = uint32_t(area.size());
  EXPECT_EQ(BuildFrame(payload.data(), uint32_t(payload.size()), area.data(), &capacity), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(capacity, area.size());
  EXPECT_EQ(area, Bytes(area.size(), 0xEE));
}

TEST(VerifyFrame, AcceptsABuiltFrameAtItsOwnLength) {
  Bytes frame = Frame(FromHex("0c000100 00000000 deadbeef"));
  EXPECT_EQ(VerifyFrame(frame.data(), uint32_t(frame.size())), 1);
}

TEST(VerifyFrame, AnyFlippedPayloadOrDigestBitFails) {
  const Bytes good = Frame(FromHex("0c000100 00000000 deadbeef"));
  // Starts at 6, behind the header: the digest does not cover the length field in bytes 4 and 5,
  // and the start word has its own test.
  for (size_t at = 6; at < good.size(); ++at) {
    for (int bit = 0; bit < 8; ++bit) {
      Bytes frame = good;
      frame[at] ^= uint8_t(1 << bit);
      EXPECT_EQ(VerifyFrame(frame.data(), uint32_t(frame.size())), 0) << "byte " << at << " bit " << bit;
    }
  }
}

TEST(VerifyFrame, LengthFieldIsNotConsulted) {
  Bytes frame = Frame(FromHex("03000100"));
  // The real length is 30. The claims lie below, just beside and far above it, and none changes
  // the outcome.
  for (uint16_t claimed : {0, 26, 29, 31, 65535}) {
    StoreLe16(frame.data() + 4, claimed);
    EXPECT_EQ(VerifyFrame(frame.data(), uint32_t(frame.size())), 1) << claimed;
  }
}

TEST(VerifyFrame, LengthGivenByTheCallerDecides) {
  // The empty-payload digest right behind the header: valid at 26 bytes,
  // invalid at 25 and below however the bytes look.
  Bytes frame = FromHex(std::string("c38afc6a1a00") + kEmptyDigest);
  EXPECT_EQ(VerifyFrame(frame.data(), 26), 1);
  // 25 is one short of the smallest frame, 6 leaves no digest, and at 3 and 0 not even the start
  // word is whole.
  for (uint32_t length : {25u, 24u, 6u, 4u, 3u, 0u}) EXPECT_EQ(VerifyFrame(frame.data(), length), 0) << length;
}

TEST(VerifyFrame, WrongStartWordFails) {
  const Bytes good = Frame({});
  for (size_t at = 0; at < 4; ++at) {
    Bytes frame = good;
    frame[at] ^= 0x01;
    EXPECT_EQ(VerifyFrame(frame.data(), uint32_t(frame.size())), 0) << "byte " << at;
  }
}

}  // namespace
}  // namespace sdsc
