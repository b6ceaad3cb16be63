/*
 * Asks the phone agent for short identifying data, each query under its own CardCommand. Firmware
 * version and flash identifier share QueryData, which takes length and data from a single answer,
 * the SDK version goes through the two-phase fetch, and the I/O type is a fixed 32-bit value that
 * needs no length handling. A null output pointer is reported after Begin and Attach have
 * succeeded but before a request goes out.
 */
#include "card/information_queries.h"

#include "card/card_command.h"
#include "core/output_rule.h"
#include "link/protocol.h"

namespace sdsc {

namespace {

// The length comes from the answer itself, so a call with a null buffer, made only to learn the
// size, still costs a full exchange.
uint32_t QueryData(SDSC_HANDLE handle, uint32_t command, uint32_t maxData, uint8_t* buffer, uint32_t* lengthCell) {
  CardCommand card;
  uint32_t result = card.Begin(handle);
  if (result != SDSC_SUCCESS) return result;
  result = card.Attach();
  if (result != SDSC_SUCCESS) return result;
  if (lengthCell == nullptr) return SDSC_ERR_INVALID_PARAMETER;

  DataResponse response;
  result = ExchangeDataRequest(card.channel(), command, card.cardIndex(), maxData, response);
  if (result != SDSC_SUCCESS) return result;
  const uint32_t dataLength = LoadLe32(response + SDSC_RESPONSE_DATA_LENGTH_OFFSET);
  return DeliverOutput(response + SDSC_RESPONSE_DATA_OFFSET, dataLength, buffer, lengthCell);
}

}  // namespace

uint32_t GetFirmwareVersion(SDSC_HANDLE handle, uint8_t* firmwareVersion, uint32_t* firmwareVersionLength) {
  return QueryData(handle, SDSC_CMD_GET_FIRMWARE_VER, SDSC_MAX_FIRMWARE_VERSION, firmwareVersion,
                   firmwareVersionLength);
}

uint32_t GetFlashId(SDSC_HANDLE handle, uint8_t* flashId, uint32_t* flashIdLength) {
  return QueryData(handle, SDSC_CMD_GET_FLASH_ID, SDSC_MAX_FLASH_ID, flashId, flashIdLength);
}

uint32_t GetSdkVersion(SDSC_HANDLE handle, uint8_t* sdkVersion, uint32_t* sdkVersionLength) {
  CardCommand card;
  uint32_t result = card.Begin(handle);
  if (result != SDSC_SUCCESS) return result;
  // Needed for the channel even though this request carries no card index. As a side effect, a
  // handle with a negative card index is refused here too.
  result = card.Attach();
  if (result != SDSC_SUCCESS) return result;
  if (sdkVersionLength == nullptr) return SDSC_ERR_INVALID_PARAMETER;

  // The same request twice: the agent answers the first with the header
  // alone and the repeated one with header and data.
  uint8_t request[4];
  StoreLe32(request, SDSC_CMD_GET_SDK_VERSION);
  // An announcement above SDSC_MAX_SDK_VERSION is refused inside FetchData before the second
  // request is sent.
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

  uint8_t request[SDSC_CARD_REQUEST_SIZE];
  BuildCardRequest(SDSC_CMD_GET_SCIO_TYPE, card.cardIndex(), request);
  uint8_t response[SDSC_VALUE_RESPONSE_SIZE];
  result = card.Exchange(request, sizeof(request), response, sizeof(response), true);
  // The response array starts uninitialised, so the value may be read only once the exchange has
  // succeeded.
  if (result != SDSC_SUCCESS) return result;
  *scioType = LoadLe32(response + SDSC_RESPONSE_VALUE_OFFSET);
  return SDSC_SUCCESS;
}

}  // namespace sdsc
