// Agent frames: magic, 16-bit frame length, payload, SHA-1 of the payload.
#pragma once

#include <cstdint>

namespace sdsc {

// Builds the frame of n payload bytes into frame; *capacity holds the
// area's size on entry and the frame's length on success. 0;
// SDSC_ERR_BUFFER_TOO_SMALL (nothing written); SDSC_ERR_INVALID_PARAMETER for
// a payload longer than a frame can carry.
uint32_t BuildFrame(const uint8_t* payload, uint32_t n, uint8_t* frame, uint32_t* capacity);
// 1 when the first length bytes are a frame with the right magic and a
// matching digest; frameLength itself is not consulted.
int VerifyFrame(const uint8_t* frame, uint32_t length);

}  // namespace sdsc
