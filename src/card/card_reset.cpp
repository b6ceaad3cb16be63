/*
 * Resets the card or its controller, each through one CardCommand that must pass Begin and Attach
 * before a request is built. The card reset uses the two-phase fetch to bring back data, while the
 * controller reset is a single exchange with only a status to report.
 */
#include "card/card_reset.h"

#include "card/card_command.h"
#include "link/protocol.h"

namespace sdsc {

uint32_t ResetCard(SDSC_HANDLE handle, uint8_t* atr, uint32_t* atrLength) {
  CardCommand card;
  uint32_t result = card.Begin(handle);
  if (result != SDSC_SUCCESS) return result;
  result = card.Attach();
  if (result != SDSC_SUCCESS) return result;
  // FetchData writes through this pointer without testing it, so the test must stand before the
  // call; nothing has been exchanged yet.
  if (atrLength == nullptr) return SDSC_ERR_INVALID_PARAMETER;

  uint8_t request[8];
  StoreLe32(request, SDSC_CMD_RESET_CARD);
  StoreLe32(request + 4, static_cast<uint32_t>(card.cardIndex()));
  // The agent answers the first request with the header alone and the same
  // request again with header and answer to reset.
  return card.FetchData(request, sizeof(request), request, sizeof(request), SDSC_MAX_ATR, atr, atrLength);
}

uint32_t ResetController(SDSC_HANDLE handle, uint32_t resetParam) {
  CardCommand card;
  uint32_t result = card.Begin(handle);
  if (result != SDSC_SUCCESS) return result;
  result = card.Attach();
  if (result != SDSC_SUCCESS) return result;

  uint8_t request[12];
  StoreLe32(request, SDSC_CMD_RESET_CONTROLLER);
  // Attach has refused negative indexes, so the cast keeps the value.
  StoreLe32(request + 4, static_cast<uint32_t>(card.cardIndex()));
  StoreLe32(request + 8, resetParam);
  uint8_t response[SDSC_STATUS_RESPONSE_SIZE];
  return card.Exchange(request, sizeof(request), response, sizeof(response), true);
}

}  // namespace sdsc
