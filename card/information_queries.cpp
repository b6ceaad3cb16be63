/*
 * Answers queries for a card's firmware version, flash ID, SDK version and SCIO type. Each query
 * that takes a handle goes through a CardCommand, whose Begin and then Attach must succeed before
 * anything is sent. Firmware version and flash ID share one single-exchange path; the SDK version
 * takes a two-phase fetch, and the SCIO type is a fixed 32-bit value. CheckFirmwareVersionAnswers
 * runs the firmware exchange on a channel its caller supplies, without a CardCommand.
 */
#include "card/information_queries.h"

#include "api/output_rule.h"
#include "card/card_command.h"
#include "link/protocol.h"

namespace sdsc {

namespace {

constexpr uint32_t kCardRequestSize = 8;

// Bytes 0 to 3 hold the command and bytes 4 to 7 the index, little-endian: index 2 is sent as 02
// 00 00 00.
void BuildCardRequest(uint32_t command, int32_t cardIndex, uint8_t request[kCardRequestSize]) {
  StoreLe32(request, command);
  StoreLe32(request + 4, static_cast<uint32_t>(cardIndex));
}

using DataResponse = uint8_t[SDSC_DATA_HEADER_SIZE + SDSC_MAX_FLASH_ID];

// The exchange of a data response with a fixed data area of maxData bytes,
// of which dataLength are the value.
uint32_t ExchangeData(ByteChannel* channel, uint32_t command, int32_t cardIndex, uint32_t maxData,
                      DataResponse response) {
  uint8_t request[kCardRequestSize];
  BuildCardRequest(command, cardIndex, request);
  // The expected length is built from maxData because response is a plain pointer here, so sizeof
  // would give the pointer's size. maxData must not exceed SDSC_MAX_FLASH_ID, which sizes the
  // array.
  const uint32_t result =
      ExchangeCardRequest(channel, request, sizeof(request), response, SDSC_DATA_HEADER_SIZE + maxData, true);
  if (result != SDSC_SUCCESS) return result;
  // More than the data area holds: no answer the protocol allows.
  if (LoadLe32(response + SDSC_RESPONSE_DATA_LENGTH_OFFSET) > maxData) return SDSC_ERR_COMMUNICATION;
  return SDSC_SUCCESS;
}

uint32_t QueryData(SDSC_HANDLE handle, uint32_t command, uint32_t maxData, uint8_t* buffer, uint32_t* lengthCell) {
  CardCommand card;
  uint32_t result = card.Begin(handle);
  if (result != SDSC_SUCCESS) return result;
  result = card.Attach();
  if (result != SDSC_SUCCESS) return result;
  // Tested after Attach, so a bad handle or a lost connection is reported ahead of a null length
  // cell.
  if (lengthCell == nullptr) return SDSC_ERR_INVALID_PARAMETER;

  DataResponse response;
  result = ExchangeData(card.channel(), command, card.cardIndex(), maxData, response);
  if (result != SDSC_SUCCESS) return result;
  const uint32_t dataLength = LoadLe32(response + SDSC_RESPONSE_DATA_LENGTH_OFFSET);
  // ExchangeData has refused a dataLength above maxData, so the copy stays inside response.
  return DeliverOutput(response + SDSC_RESPONSE_DATA_OFFSET, dataLength, buffer, lengthCell);
}

}  // namespace

uint32_t GetFirmwareVersion(SDSC_HANDLE handle, uint8_t* firmwareVersion, uint32_t* firmwareVersionLength) {
  return QueryData(handle, SDSC_CMD_GET_FIRMWARE_VER, SDSC_MAX_FIRMWARE_VERSION, firmwareVersion,
                   firmwareVersionLength);
}

// The version itself is discarded; success means the exchange passed and the announced length
// fits.
uint32_t CheckFirmwareVersionAnswers(ByteChannel* channel, int32_t cardIndex) {
  DataResponse response;
  return ExchangeData(channel, SDSC_CMD_GET_FIRMWARE_VER, cardIndex, SDSC_MAX_FIRMWARE_VERSION, response);
}

uint32_t GetFlashId(SDSC_HANDLE handle, uint8_t* flashId, uint32_t* flashIdLength) {
  return QueryData(handle, SDSC_CMD_GET_FLASH_ID, SDSC_MAX_FLASH_ID, flashId, flashIdLength);
}

uint32_t GetSdkVersion(SDSC_HANDLE handle, uint8_t* sdkVersion, uint32_t* sdkVersionLength) {
  CardCommand card;
  uint32_t result = card.Begin(handle);
  if (result != SDSC_SUCCESS) return result;
  result = card.Attach();
  if (result != SDSC_SUCCESS) return result;
  if (sdkVersionLength == nullptr) return SDSC_ERR_INVALID_PARAMETER;

  // The same request twice: the agent answers the first with the header
  // alone and the repeated one with header and data.
  uint8_t request[4];
  // The command alone: this request carries no card index, although Attach has still tested it.
  StoreLe32(request, SDSC_CMD_GET_SDK_VERSION);
  return card.FetchData(request, sizeof(request), request, sizeof(request), SDSC_MAX_SDK_VERSION, sdkVersion,
                        sdkVersionLength);
}

uint32_t GetScioType(SDSC_HANDLE handle, uint32_t* scioType) {
  CardCommand card;
  uint32_t result = card.Begin(handle);
  if (result != SDSC_SUCCESS) return result;
  result = card.Attach();
  if (result != SDSC_SUCCESS) return result;
  if (scioType == nullptr) return SDSC_ERR_INVALID_PARAMETER;

  uint8_t request[kCardRequestSize];
  BuildCardRequest(SDSC_CMD_GET_SCIO_TYPE, card.cardIndex(), request);
  uint8_t response[SDSC_VALUE_RESPONSE_SIZE];
  result = card.Exchange(request, sizeof(request), response, sizeof(response), true);
  // On failure *scioType keeps the caller's value.
  if (result != SDSC_SUCCESS) return result;
  *scioType = LoadLe32(response + SDSC_RESPONSE_VALUE_OFFSET);
  return SDSC_SUCCESS;
}

}  // namespace sdsc
