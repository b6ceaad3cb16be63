// One request/response transaction with the phone agent: the request goes
// out in a frame, one verified response frame of a known size comes back,
// with resend requests in both directions and at most four attempts.
#pragma once

#include <cstdint>

#include "link/byte_channel.h"

namespace sdsc {

// responseLength: in, the exact expected payload length (at most
// SDSC_MAX_RESPONSE_PAYLOAD); out, on success only, the received payload
// length. Results: 0, SDSC_ERR_INVALID_PARAMETER (null channel or an
// expected length beyond the receive area, nothing sent), SDSC_ERR_NO_MEMORY,
// SDSC_ERR_COMMUNICATION.
uint32_t Transact(ByteChannel* channel, const uint8_t* request, uint32_t requestLength, uint8_t* response,
                  uint32_t* responseLength);

}  // namespace sdsc
