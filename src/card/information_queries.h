// The four information queries: controller firmware version, flash
// identifier, the phone agent's SDK version and the card's I/O type. The
// library passes the agent's bytes through uninterpreted.
#pragma once

#include <cstdint>

#include "brevoxa_sm.h"

namespace sdsc {

// At most 8 bytes, by the output rule.
uint32_t GetFirmwareVersion(SDSC_HANDLE handle, uint8_t* firmwareVersion, uint32_t* firmwareVersionLength);
// At most 16 bytes, by the output rule.
uint32_t GetFlashId(SDSC_HANDLE handle, uint8_t* flashId, uint32_t* flashIdLength);
// At most 16 bytes in a two-phase fetch, by the output rule. The request
// names no card: it asks the agent about itself.
uint32_t GetSdkVersion(SDSC_HANDLE handle, uint8_t* sdkVersion, uint32_t* sdkVersionLength);
// One 32-bit value, stored only on success.
uint32_t GetScioType(SDSC_HANDLE handle, uint32_t* scioType);

}  // namespace sdsc
