// What a transmit costs on the line: the bytes of its six agent frames and
// their time on a 115200-baud 8N1 line, the least time a real phone can take.
#pragma once

#include <cstdint>

#include "link/protocol.h"

namespace sdsc::bench {

// Payloads of one transmit besides the APDUs themselves: the announcement
// (16) and its status response (8); the body's command word (4) and its
// data header response (12); the fetch request (4) and its data header
// (12), which the response APDU follows.
inline constexpr uint32_t kTransmitFixedPayload = 16 + 8 + 4 + 12 + 4 + 12;
inline constexpr uint32_t kTransmitFrames = 6;
inline constexpr double kLineBaud = 115200;
// Start bit, 8 data bits, stop bit.
inline constexpr double kBitsPerByte = 10;

inline constexpr uint32_t TransmitWireBytes(uint32_t commandLength, uint32_t responseLength) {
  return kTransmitFrames * SDSC_FRAME_OVERHEAD + kTransmitFixedPayload + commandLength + responseLength;
}

inline constexpr double WireSeconds(uint32_t bytes) { return bytes * kBitsPerByte / kLineBaud; }

}  // namespace sdsc::bench
