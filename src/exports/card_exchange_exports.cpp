// Entry points of the APDU exchange and the two resets.
#include "brevoxa_sm.h"
#include "card/apdu_exchange.h"
#include "card/card_reset.h"
#include "devices/library_state.h"
#include "link/wire_trace.h"

extern "C" {

uint32_t SDSC_API SDSCTransmitEx_SM(SDSC_HANDLE deviceHandle, const uint8_t* commandApdu, uint32_t commandLength,
                                    uint32_t transmitParam, uint8_t* response, uint32_t* responseLength) {
  const sdsc::WireTraceFlushAtReturn flush;
  const sdsc::LibraryCall call;
  if (!call.Admitted()) return SDSC_ERR_NOT_FOUND;
  return sdsc::TransmitApdu(deviceHandle, commandApdu, commandLength, transmitParam, response, responseLength);
}

uint32_t SDSC_API SDSCTransmit_SM(SDSC_HANDLE deviceHandle, const uint8_t* commandApdu, uint32_t commandLength,
                                  uint32_t transmitParam, uint8_t* response, uint32_t* responseLength,
                                  uint32_t* statusWord) {
  const sdsc::WireTraceFlushAtReturn flush;
  const sdsc::LibraryCall call;
  if (!call.Admitted()) return SDSC_ERR_NOT_FOUND;
  return sdsc::TransmitApduSplitStatus(deviceHandle, commandApdu, commandLength, transmitParam, response,
                                       responseLength, statusWord);
}

uint32_t SDSC_API SDSCResetCard_SM(SDSC_HANDLE deviceHandle, uint8_t* atr, uint32_t* atrLength) {
  const sdsc::WireTraceFlushAtReturn flush;
  const sdsc::LibraryCall call;
  if (!call.Admitted()) return SDSC_ERR_NOT_FOUND;
  return sdsc::ResetCard(deviceHandle, atr, atrLength);
}

uint32_t SDSC_API SDSCResetController_SM(SDSC_HANDLE deviceHandle, uint32_t resetParam) {
  const sdsc::WireTraceFlushAtReturn flush;
  const sdsc::LibraryCall call;
  if (!call.Admitted()) return SDSC_ERR_NOT_FOUND;
  return sdsc::ResetController(deviceHandle, resetParam);
}

}  // extern "C"
