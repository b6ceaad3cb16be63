// What an exchange costs on the line: the bytes of its messages and their
// time on a 115200-baud 8N1 line, the least time a real phone can take.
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

// The probe: the link word and its echo, the name word and its echo with
// five bytes of phone name.
inline constexpr uint32_t kProbeWireBytes = 4 * SDSC_PROBE_WORD_SIZE + SDSC_PROBE_NAME_SIZE;
// One framed request and its response, by payload sizes: open card (10, 12),
// close card (8, 8), query card (4, 18).
inline constexpr uint32_t ExchangeWireBytes(uint32_t request, uint32_t response) {
  return 2 * SDSC_FRAME_OVERHEAD + request + response;
}
inline constexpr uint32_t kOpenCardWireBytes = ExchangeWireBytes(10, 12);
inline constexpr uint32_t kCloseCardWireBytes = ExchangeWireBytes(8, 8);
inline constexpr uint32_t kQueryCardWireBytes = ExchangeWireBytes(4, 18);

inline constexpr double WireSeconds(uint32_t bytes) { return bytes * kBitsPerByte / kLineBaud; }

}  // namespace sdsc::bench
