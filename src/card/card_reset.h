// Resetting the card (its answer to reset comes back, up to 64 bytes) and
// resetting the card's controller with a value of the caller's.
#pragma once

#include <cstdint>

#include "brevoxa_sm.h"

namespace sdsc {

// Two identical requests, the second fetching the answer to reset; by the
// output rule.
uint32_t ResetCard(SDSC_HANDLE handle, uint8_t* atr, uint32_t* atrLength);
// resetParam goes to the phone agent unchanged; the agent's status is the
// result.
uint32_t ResetController(SDSC_HANDLE handle, uint32_t resetParam);

}  // namespace sdsc
