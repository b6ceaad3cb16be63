#include "link/frame.h"

#include <cstring>

#include "brevoxa_sm.h"
#include "core/sha1.h"
#include "link/protocol.h"

namespace sdsc {

namespace {

// Fills digest with the SHA-1 of n bytes; a fresh context given fewer than
// 2^32 bytes always yields one.
void DigestOf(const uint8_t* bytes, uint32_t n, uint8_t digest[SDSC_SHA1_DIGEST_SIZE]) {
  Sha1Context context;
  Sha1Reset(&context);
  Sha1Input(&context, bytes, n);
  Sha1Result(&context);
  Sha1DigestBytes(&context, digest);
}

}  // namespace

uint32_t BuildFrame(const uint8_t* payload, uint32_t n, uint8_t* frame, uint32_t* capacity) {
  if (capacity == nullptr || (payload == nullptr && n != 0)) return SDSC_ERR_INVALID_PARAMETER;
  // frameLength could not express a longer frame.
  if (n > SDSC_FRAME_MAX_PAYLOAD) return SDSC_ERR_INVALID_PARAMETER;
  uint8_t digest[SDSC_SHA1_DIGEST_SIZE];
  DigestOf(payload, n, digest);
  uint32_t needed = n + SDSC_FRAME_OVERHEAD;
  if (*capacity < needed) return SDSC_ERR_BUFFER_TOO_SMALL;
  if (frame == nullptr) return SDSC_ERR_INVALID_PARAMETER;
  *capacity = needed;
  StoreLe32(frame, SDSC_FRAME_MAGIC);
  StoreLe16(frame + 4, uint16_t(needed));
  if (n != 0) std::memcpy(frame + 6, payload, n);
  std::memcpy(frame + 6 + n, digest, SDSC_SHA1_DIGEST_SIZE);
  return SDSC_SUCCESS;
}

int VerifyFrame(const uint8_t* frame, uint32_t length) {
  // Fewer than four bytes hold no start word; nothing past them is read.
  if (frame == nullptr || length < 4) return 0;
  if (LoadLe32(frame) != SDSC_FRAME_MAGIC) return 0;
  if (length < SDSC_FRAME_OVERHEAD) return 0;
  uint8_t digest[SDSC_SHA1_DIGEST_SIZE];
  DigestOf(frame + 6, length - SDSC_FRAME_OVERHEAD, digest);
  return std::memcmp(digest, frame + length - SDSC_SHA1_DIGEST_SIZE, SDSC_SHA1_DIGEST_SIZE) == 0 ? 1 : 0;
}

}  // namespace sdsc
