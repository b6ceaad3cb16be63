/*
 * Builds a request from a command and card index, sends it through Transact and checks the answer
 * in order: transfer result, exact length, echoed command, then status if asked.
 * ExchangeDataRequest adds a check of the answer's own data length.
 */
#include "link/card_request.h"

#include "brevoxa_sm.h"
#include "link/protocol.h"
#include "link/transact.h"

namespace sdsc {

// Lets requests for the longest flash ID or firmware version pass the maxData limit in
// ExchangeDataRequest.
static_assert(SDSC_MAX_FIXED_DATA >= SDSC_MAX_FLASH_ID && SDSC_MAX_FIXED_DATA >= SDSC_MAX_FIRMWARE_VERSION);

void BuildCardRequest(uint32_t command, int32_t cardIndex, uint8_t request[SDSC_CARD_REQUEST_SIZE]) {
  StoreLe32(request, command);
  // A negative index keeps its bit pattern: -1 is stored as FF FF FF FF.
  StoreLe32(request + 4, static_cast<uint32_t>(cardIndex));
}

uint32_t ExchangeCardRequest(ByteChannel* channel, const uint8_t* request, uint32_t requestLength, uint8_t* response,
                             uint32_t expectedLength, bool testStatus) {
  uint32_t received = expectedLength;
  const uint32_t result = Transact(channel, request, requestLength, response, &received);
  if (result != SDSC_SUCCESS) return result;
  // The length is compared first, so the echo is read only from a complete answer.
  if (received != expectedLength || LoadLe32(response) != LoadLe32(request)) return SDSC_ERR_COMMUNICATION;
  if (testStatus) {
    const uint32_t status = LoadLe32(response + SDSC_RESPONSE_STATUS_OFFSET);
    if (status != SDSC_SUCCESS) return status;
  }
  return SDSC_SUCCESS;
}

uint32_t ExchangeDataRequest(ByteChannel* channel, uint32_t command, int32_t cardIndex, uint32_t maxData,
                             DataResponse response) {
  // Refused before anything is sent.
  if (maxData > SDSC_MAX_FIXED_DATA) return SDSC_ERR_INVALID_PARAMETER;
  uint8_t request[SDSC_CARD_REQUEST_SIZE];
  BuildCardRequest(command, cardIndex, request);
  const uint32_t result =
      ExchangeCardRequest(channel, request, sizeof(request), response, SDSC_DATA_HEADER_SIZE + maxData, true);
  if (result != SDSC_SUCCESS) return result;
  // More than the data area holds: no answer the protocol allows.
  if (LoadLe32(response + SDSC_RESPONSE_DATA_LENGTH_OFFSET) > maxData) return SDSC_ERR_COMMUNICATION;
  return SDSC_SUCCESS;
}

}  // namespace sdsc
