// One APDU exchange with the card: the announcement (card index, the
// caller's transmit parameter, the command's length), the body (the command
// APDU), and the fetch of the response APDU, all under the device's COS
// mutex.
#pragma once

#include <cstdint>

#include "brevoxa_sm.h"

namespace sdsc {

// The whole response APDU, status bytes included, by the output rule.
// Command APDUs of 0 to 4092 bytes; responses of at most 4096.
uint32_t TransmitApdu(SDSC_HANDLE handle, const uint8_t* commandApdu, uint32_t commandLength, uint32_t transmitParam,
                      uint8_t* response, uint32_t* responseLength);

// TransmitApdu with the status bytes SW1 SW2 split off into *statusWord
// (SW1 * 256 + SW2), which is written whenever the exchange succeeded, also
// for a size query or SDSC_ERR_BUFFER_TOO_SMALL. A null statusWord or
// responseLength is refused before anything else. A response without a
// status word (under 2 bytes) is SDSC_ERR_COMMUNICATION, nothing written.
uint32_t TransmitApduSplitStatus(SDSC_HANDLE handle, const uint8_t* commandApdu, uint32_t commandLength,
                                 uint32_t transmitParam, uint8_t* response, uint32_t* responseLength,
                                 uint32_t* statusWord);

}  // namespace sdsc
