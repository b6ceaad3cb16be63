// One request to the phone agent and its checked answer: the response
// shapes every card command shares, and the exchange that tests a
// response's echo, length and status. Used by the card commands and by the
// liveness check of a connection, which sends the firmware version request
// without being a card command.
#pragma once

#include <cstdint>

namespace sdsc {

// Response shapes: command echo and status; a data header adds dataLength,
// after which a data response carries its data; a value response carries
// one 32-bit value instead.
inline constexpr uint32_t SDSC_STATUS_RESPONSE_SIZE = 8;
inline constexpr uint32_t SDSC_DATA_HEADER_SIZE = 12;
inline constexpr uint32_t SDSC_VALUE_RESPONSE_SIZE = 12;
inline constexpr uint32_t SDSC_RESPONSE_STATUS_OFFSET = 4;
inline constexpr uint32_t SDSC_RESPONSE_DATA_LENGTH_OFFSET = 8;
inline constexpr uint32_t SDSC_RESPONSE_VALUE_OFFSET = 8;
inline constexpr uint32_t SDSC_RESPONSE_DATA_OFFSET = 12;

// The request of a command that names a card: command word, card index.
inline constexpr uint32_t SDSC_CARD_REQUEST_SIZE = 8;
// The largest fixed data area of a data response (the flash identifier's).
inline constexpr uint32_t SDSC_MAX_FIXED_DATA = 16;
using DataResponse = uint8_t[SDSC_DATA_HEADER_SIZE + SDSC_MAX_FIXED_DATA];

class ByteChannel;

void BuildCardRequest(uint32_t command, int32_t cardIndex, uint8_t request[SDSC_CARD_REQUEST_SIZE]);

// One exchange on a channel: Transact expecting exactly expectedLength bytes
// (at least a status response) into response, which holds that many; then a
// wrong echo of the request's command or a wrong received length is
// SDSC_ERR_COMMUNICATION; then, when testStatus, a nonzero status is the
// result.
uint32_t ExchangeCardRequest(ByteChannel* channel, const uint8_t* request, uint32_t requestLength, uint8_t* response,
                             uint32_t expectedLength, bool testStatus);

// The exchange of a data response with a fixed data area of maxData bytes
// (at most SDSC_MAX_FIXED_DATA), of which dataLength are the value; a
// dataLength above maxData is SDSC_ERR_COMMUNICATION.
uint32_t ExchangeDataRequest(ByteChannel* channel, uint32_t command, int32_t cardIndex, uint32_t maxData,
                             DataResponse response);

}  // namespace sdsc
