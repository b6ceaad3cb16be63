// Entry points of the APDU exchange and the two resets.
#include "brevoxa_sm.h"
#include "card/apdu_exchange.h"
#include "card/card_reset.h"

extern "C" {

uint32_t SDSC_API SDSCTransmitEx_SM(SDSC_HANDLE deviceHandle, const uint8_t* commandApdu, uint32_t commandLength,
                                    uint32_t transmitParam, uint8_t* response, uint32_t* responseLength) {
  return sdsc::TransmitApdu(deviceHandle, commandApdu, commandLength, transmitParam, response, responseLength);
}

uint32_t SDSC_API SDSCTransmit_SM(SDSC_HANDLE deviceHandle, const uint8_t* commandApdu, uint32_t commandLength,
                                  uint32_t transmitParam, uint8_t* response, uint32_t* responseLength,
                                  uint32_t* statusWord) {
  return sdsc::TransmitApduSplitStatus(deviceHandle, commandApdu, commandLength, transmitParam, response,
                                       responseLength, statusWord);
}

uint32_t SDSC_API SDSCResetCard_SM(SDSC_HANDLE deviceHandle, uint8_t* atr, uint32_t* atrLength) {
  return sdsc::ResetCard(deviceHandle, atr, atrLength);
}

uint32_t SDSC_API SDSCResetController_SM(SDSC_HANDLE deviceHandle, uint32_t resetParam) {
  return sdsc::ResetController(deviceHandle, resetParam);
}

}  // extern "C"
