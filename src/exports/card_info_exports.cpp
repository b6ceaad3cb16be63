// Entry points of the information queries.
#include "brevoxa_sm.h"
#include "card/information_queries.h"

extern "C" {

uint32_t SDSC_API SDSCGetFirmwareVer_SM(SDSC_HANDLE deviceHandle, uint8_t* firmwareVersion,
                                        uint32_t* firmwareVersionLength) {
  return sdsc::GetFirmwareVersion(deviceHandle, firmwareVersion, firmwareVersionLength);
}

uint32_t SDSC_API SDSCGetFlashID_SM(SDSC_HANDLE deviceHandle, uint8_t* flashId, uint32_t* flashIdLength) {
  return sdsc::GetFlashId(deviceHandle, flashId, flashIdLength);
}

uint32_t SDSC_API SDSCGetSDKVersion_SM(SDSC_HANDLE deviceHandle, uint8_t* sdkVersion, uint32_t* sdkVersionLength) {
  return sdsc::GetSdkVersion(deviceHandle, sdkVersion, sdkVersionLength);
}

uint32_t SDSC_API SDSCGetSCIOType_SM(SDSC_HANDLE deviceHandle, uint32_t* scioType) {
  return sdsc::GetScioType(deviceHandle, scioType);
}

}  // extern "C"
