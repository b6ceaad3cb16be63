#include "core/sha1.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace sdsc {

namespace {

constexpr uint32_t kInitialHash[5] = {0x67452301u, 0xEFCDAB89u, 0x98BADCFEu, 0x10325476u, 0xC3D2E1F0u};
constexpr uint32_t kRoundConstants[4] = {0x5A827999u, 0x6ED9EBA1u, 0x8F1BBCDCu, 0xCA62C1D6u};

uint32_t RotateLeft(uint32_t word, int bits) { return (word << bits) | (word >> (32 - bits)); }

uint32_t LoadBe32(const uint8_t* b) {
  return uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | uint32_t(b[3]);
}

// Twenty rounds with one round function; w is the 16-word window of the
// message schedule, extended in place from round 16 on.
template <typename RoundFunction>
inline void Rounds(int first, uint32_t constant, RoundFunction f, uint32_t w[16], uint32_t v[5]) {
  for (int t = first; t < first + 20; ++t) {
    uint32_t word;
    if (t < 16) {
      word = w[t];
    } else {
      word = RotateLeft(w[(t - 3) & 15] ^ w[(t - 8) & 15] ^ w[(t - 14) & 15] ^ w[t & 15], 1);
      w[t & 15] = word;
    }
    const uint32_t temp = RotateLeft(v[0], 5) + f(v[1], v[2], v[3]) + v[4] + word + constant;
    v[4] = v[3];
    v[3] = v[2];
    v[2] = RotateLeft(v[1], 30);
    v[1] = v[0];
    v[0] = temp;
  }
}

// One 64-byte block into the hash: the four groups of twenty rounds.
void Sha1Compress(uint32_t hash[5], const uint8_t* block) {
  uint32_t w[16];
  for (int t = 0; t < 16; ++t) w[t] = LoadBe32(block + 4 * t);
  uint32_t v[5] = {hash[0], hash[1], hash[2], hash[3], hash[4]};
  Rounds(
      0, kRoundConstants[0], [](uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (~b & d); }, w, v);
  Rounds(
      20, kRoundConstants[1], [](uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }, w, v);
  Rounds(
      40, kRoundConstants[2], [](uint32_t b, uint32_t c, uint32_t d) { return (b & c) | (b & d) | (c & d); }, w, v);
  Rounds(
      60, kRoundConstants[3], [](uint32_t b, uint32_t c, uint32_t d) { return b ^ c ^ d; }, w, v);
  for (int i = 0; i < 5; ++i) hash[i] += v[i];
}

// The collected block.
void Sha1ProcessBlock(Sha1Context* context) {
  Sha1Compress(context->intermediateHash, context->messageBlock);
  context->blockIndex = 0;
}

// 0x80, zeros, and the 64-bit bit count, big-endian, in the last 8 bytes;
// a block holding more than 55 bytes needs a second block for the count.
void Sha1PadMessage(Sha1Context* context) {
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
  if (context->computed || context->corrupted) {
    context->corrupted = 1;
    return;
  }
  // The 64-bit bit count: the byte that makes it wrap is still taken, and
  // input stops there with the context corrupted.
  const uint64_t bits = uint64_t(context->lengthHigh) << 32 | context->lengthLow;
  const uint64_t room = bits == 0 ? UINT64_MAX : (0 - bits) / 8;
  const bool overflows = room <= count;
  uint32_t left = overflows ? uint32_t(room) : count;
  const uint64_t counted = bits + uint64_t(left) * 8;
  context->lengthHigh = uint32_t(counted >> 32);
  context->lengthLow = uint32_t(counted);

  // Whole blocks straight from the input; the rest through the block area.
  while (left > 0) {
    if (context->blockIndex == 0 && left >= 64) {
      Sha1Compress(context->intermediateHash, bytes);
      bytes += 64;
      left -= 64;
      continue;
    }
    const uint32_t n = std::min<uint32_t>(left, 64 - uint32_t(context->blockIndex));
    std::memcpy(context->messageBlock + context->blockIndex, bytes, n);
    context->blockIndex += int32_t(n);
    bytes += n;
    left -= n;
    if (context->blockIndex == 64) Sha1ProcessBlock(context);
  }
  if (overflows) context->corrupted = 1;
}

int Sha1Result(Sha1Context* context) {
  if (context->corrupted) return 0;
  if (!context->computed) {
    Sha1PadMessage(context);
    context->computed = 1;
  }
  return 1;
}

void Sha1DigestBytes(const Sha1Context* context, uint8_t digest[SDSC_SHA1_DIGEST_SIZE]) {
  for (int i = 0; i < 20; ++i) digest[i] = uint8_t(context->intermediateHash[i / 4] >> (24 - 8 * (i % 4)));
}

}  // namespace sdsc
