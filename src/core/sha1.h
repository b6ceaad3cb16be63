// SHA-1 (FIPS 180-1), the digest that protects every agent frame.
#pragma once

#include <cstdint>

namespace sdsc {

inline constexpr uint32_t SDSC_SHA1_DIGEST_SIZE = 20;

struct Sha1Context {
  uint32_t intermediateHash[5];
  uint32_t lengthLow;
  uint32_t lengthHigh;
  uint8_t messageBlock[64];
  int32_t blockIndex;
  uint32_t computed;
  uint32_t corrupted;
};

void Sha1Reset(Sha1Context* context);
void Sha1Input(Sha1Context* context, const uint8_t* bytes, uint32_t count);
// 1 with the digest in intermediateHash; 0 when the context is corrupted.
int Sha1Result(Sha1Context* context);
// The 20 digest bytes: H0 to H4, each most significant byte first.
void Sha1DigestBytes(const Sha1Context* context, uint8_t digest[SDSC_SHA1_DIGEST_SIZE]);

}  // namespace sdsc
