/*
 * Computes a SHA-1 digest incrementally over a context that the caller owns. Sha1Reset must come
 * first; Sha1Input then gathers bytes into a 64-byte block and hashes each block as it fills, and
 * Sha1Result pads and hashes what is left. Sha1DigestBytes only serialises the hash words, so it
 * gives the digest only after Sha1Result has returned 1.
 */
#include "link/sha1.h"

namespace sdsc {

namespace {

constexpr uint32_t kInitialHash[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
constexpr uint32_t kRoundConstants[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};

// Needs bits from 1 to 31: with 0, the right shift by 32 would be undefined.
uint32_t RotateLeft(uint32_t word, int bits) { return (word << bits) | (word >> (32 - bits)); }

// One 64-byte block: the full 80-word schedule first, then the four groups
// of twenty rounds.
void Sha1ProcessBlock(Sha1Context* context) {
  uint32_t w[80];
  for (int t = 0; t < 16; ++t) {
    const uint8_t* b = context->messageBlock + 4 * t;
    w[t] = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
  }
  for (int t = 16; t < 80; ++t) w[t] = RotateLeft(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);

  uint32_t a = context->intermediateHash[0];
  uint32_t b = context->intermediateHash[1];
  uint32_t c = context->intermediateHash[2];
  uint32_t d = context->intermediateHash[3];
  uint32_t e = context->intermediateHash[4];
  for (int t = 0; t < 80; ++t) {
    uint32_t f;
    if (t < 20) {
      f = (b & c) | (~b & d);
    } else if (t < 40 || t >= 60) {
      f = b ^ c ^ d;
    } else {
      f = (b & c) | (b & d) | (c & d);
    }
    // Sums wrap modulo 2^32, as SHA-1 requires; t / 20 picks the group's constant, so round 45
    // uses index 2.
    uint32_t temp = RotateLeft(a, 5) + f + e + w[t] + kRoundConstants[t / 20];
    e = d;
    d = c;
    c = RotateLeft(b, 30);
    b = a;
    a = temp;
  }
  context->intermediateHash[0] += a;
  context->intermediateHash[1] += b;
  context->intermediateHash[2] += c;
  context->intermediateHash[3] += d;
  context->intermediateHash[4] += e;
  // Both the input loop and the padding rely on this to start filling the next block at 0.
  context->blockIndex = 0;
}

// 0x80, zeros, and the 64-bit bit count, big-endian, in the last 8 bytes;
// a block holding more than 55 bytes needs a second block for the count.
void Sha1PadMessage(Sha1Context* context) {
  // There is always room for this byte, since Sha1Input processes a block as soon as it holds 64.
  // With 55 bytes held the index becomes 56 and the count still fits; with 56 it becomes 57 and a
  // second block follows.
  context->messageBlock[context->blockIndex++] = 0x80;
  if (context->blockIndex > 56) {
    while (context->blockIndex < 64) context->messageBlock[context->blockIndex++] = 0;
    Sha1ProcessBlock(context);
  }
  while (context->blockIndex < 56) context->messageBlock[context->blockIndex++] = 0;
  for (int i = 0; i < 4; ++i) {
    context->messageBlock[56 + i] = uint8_t(context->lengthHigh >> (24 - 8 * i));
    context->messageBlock[60 + i] = uint8_t(context->lengthLow >> (24 - 8 * i));
  }
  Sha1ProcessBlock(context);
}

}  // namespace

void Sha1Reset(Sha1Context* context) {
  for (int i = 0; i < 5; ++i) context->intermediateHash[i] = kInitialHash[i];
  context->lengthLow = 0;
  context->lengthHigh = 0;
  context->blockIndex = 0;
  context->computed = 0;
  context->corrupted = 0;
}

void Sha1Input(Sha1Context* context, const uint8_t* bytes, uint32_t count) {
  if (count == 0) return;
  // Input after the result was taken spoils the context until the next Sha1Reset, because the
  // padding is already hashed in.
  if (context->computed || context->corrupted) {
    context->corrupted = 1;
    return;
  }
  for (uint32_t i = 0; i < count && !context->corrupted; ++i) {
    context->messageBlock[context->blockIndex++] = bytes[i];
    context->lengthLow += 8;
    // The length counts bits in steps of 8, so the low word wraps to exactly 0, first after
    // 536,870,912 bytes.
    if (context->lengthLow == 0) {
      ++context->lengthHigh;
      if (context->lengthHigh == 0) context->corrupted = 1;
    }
    if (context->blockIndex == 64) Sha1ProcessBlock(context);
  }
}

int Sha1Result(Sha1Context* context) {
  if (context->corrupted) return 0;
  // Padding runs once; a repeated call leaves the finished hash unchanged.
  if (!context->computed) {
    Sha1PadMessage(context);
    context->computed = 1;
  }
  return 1;
}

void Sha1DigestBytes(const Sha1Context* context, uint8_t digest[20]) {
  // Big-endian within each word: byte 5 is word 1 shifted right by 16.
  for (int i = 0; i < 20; ++i) digest[i] = uint8_t(context->intermediateHash[i / 4] >> (24 - 8 * (i % 4)));
}

}  // namespace sdsc
