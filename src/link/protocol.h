// Constants of the wire protocol between the library and the phone agent.
// The phone simulator includes this header too, so both sides share one
// definition of every word.
#pragma once

#include <cstdint>

#include "core/sha1.h"

namespace sdsc {

// Start word of every agent frame; on the wire C3 8A FC 6A.
inline constexpr uint32_t SDSC_FRAME_MAGIC = 0x6AFC8AC3u;
// The bare 4-byte word either side sends to have the other's last
// transmission repeated; on the wire 01 00 FD 00.
inline constexpr uint32_t SDSC_FRAME_RESEND = 0x00FD0001u;
// magic (4) + frameLength (2) + digest (20).
inline constexpr uint32_t SDSC_FRAME_OVERHEAD = 26;
// frameLength has 16 bits.
inline constexpr uint32_t SDSC_FRAME_MAX_PAYLOAD = 65535 - SDSC_FRAME_OVERHEAD;

// The two unframed probe words, 19 printable bytes each, no terminator on
// the wire. The agent echoes the link word; it answers the name word with
// the echo and five NUL-padded bytes of phone name.
inline constexpr uint32_t SDSC_PROBE_WORD_SIZE = 19;
inline constexpr uint32_t SDSC_PROBE_NAME_SIZE = 5;
inline constexpr char SDSC_PROBE_LINK_WORD[SDSC_PROBE_WORD_SIZE + 1] = "SDSC-PROBE-LINK-V01";
inline constexpr char SDSC_PROBE_NAME_WORD[SDSC_PROBE_WORD_SIZE + 1] = "SDSC-PROBE-NAME-V01";
static_assert(sizeof(SDSC_PROBE_LINK_WORD) == SDSC_PROBE_WORD_SIZE + 1);
static_assert(sizeof(SDSC_PROBE_NAME_WORD) == SDSC_PROBE_WORD_SIZE + 1);

// Command codes, the first word of every request payload.
inline constexpr uint32_t SDSC_CMD_QUERY_CARD = 0x00010003u;
inline constexpr uint32_t SDSC_CMD_OPEN_CARD = 0x00010004u;
inline constexpr uint32_t SDSC_CMD_CLOSE_CARD = 0x00010005u;
inline constexpr uint32_t SDSC_CMD_GET_FIRMWARE_VER = 0x00010008u;
inline constexpr uint32_t SDSC_CMD_GET_FLASH_ID = 0x00010009u;
inline constexpr uint32_t SDSC_CMD_RESET_CARD = 0x0001000Au;
inline constexpr uint32_t SDSC_CMD_RESET_CONTROLLER = 0x0001000Bu;
inline constexpr uint32_t SDSC_CMD_TRANSMIT = 0x0001000Cu;
inline constexpr uint32_t SDSC_CMD_GET_SDK_VERSION = 0x0001000Du;
inline constexpr uint32_t SDSC_CMD_GET_SCIO_TYPE = 0x0001000Eu;

// Limits of the library's data model.
inline constexpr uint32_t SDSC_MAX_COMMAND_APDU = 4092;
inline constexpr uint32_t SDSC_MAX_RESPONSE_APDU = 4096;
inline constexpr uint32_t SDSC_MAX_ATR = 64;
inline constexpr uint32_t SDSC_MAX_FIRMWARE_VERSION = 8;
inline constexpr uint32_t SDSC_MAX_FLASH_ID = 16;
inline constexpr uint32_t SDSC_MAX_SDK_VERSION = 16;
// Largest response payload a transaction may expect: the receive area of
// 4200 bytes less the frame overhead.
inline constexpr uint32_t SDSC_MAX_RESPONSE_PAYLOAD = 4200 - SDSC_FRAME_OVERHEAD;

// Timeout profiles of a serial channel.
inline constexpr uint8_t SDSC_PROFILE_PROBE = 1;
inline constexpr uint8_t SDSC_PROFILE_COMMAND = 2;

// Port range COM1 to COM255.
inline constexpr int SDSC_FIRST_PORT = 1;
inline constexpr int SDSC_LAST_PORT = 255;

// Little-endian word access for payloads.
inline uint32_t LoadLe32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void StoreLe32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
  p[2] = uint8_t(v >> 16);
  p[3] = uint8_t(v >> 24);
}
inline uint16_t LoadLe16(const uint8_t* p) { return uint16_t(p[0] | p[1] << 8); }
inline void StoreLe16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v);
  p[1] = uint8_t(v >> 8);
}

}  // namespace sdsc
