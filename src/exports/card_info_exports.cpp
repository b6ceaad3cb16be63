// Entry points of the information queries.
#include "brevoxa_sm.h"
#include "card/information_queries.h"
#include "devices/library_state.h"
#include "link/wire_trace.h"

extern "C" {

uint32_t SDSC_API SDSCGetFirmwareVer_SM(SDSC_HANDLE deviceHandle, uint8_t* firmwareVersion,
                                        uint32_t* firmwareVersionLength) {
  const sdsc::WireTraceFlushAtReturn flush;
  const sdsc::LibraryCall call;
  if (!call.Admitted()) return SDSC_ERR_NOT_FOUND;
  return sdsc::GetFirmwareVersion(deviceHandle, firmwareVersion, firmwareVersionLength);
}

uint32_t SDSC_API SDSCGetFlashID_SM(SDSC_HANDLE deviceHandle, uint8_t* flashId, uint32_t* flashIdLength) {
  const sdsc::WireTraceFlushAtReturn flush;
  const sdsc::LibraryCall call;
  if (!call.Admitted()) return SDSC_ERR_NOT_FOUND;
  return sdsc::GetFlashId(deviceHandle, flashId, flashIdLength);
}

uint32_t SDSC_API SDSCGetSDKVersion_SM(SDSC_HANDLE deviceHandle, uint8_t* sdkVersion, uint32_t* sdkVersionLength) {
  const sdsc::WireTraceFlushAtReturn flush;
  const sdsc::LibraryCall call;
  if (!call.Admitted()) return SDSC_ERR_NOT_FOUND;
  return sdsc::GetSdkVersion(deviceHandle, sdkVersion, sdkVersionLength);
}

uint32_t SDSC_API SDSCGetSCIOType_SM(SDSC_HANDLE deviceHandle, uint32_t* scioType) {
  const sdsc::WireTraceFlushAtReturn flush;
  const sdsc::LibraryCall call;
  if (!call.Admitted()) return SDSC_ERR_NOT_FOUND;
  return sdsc::GetScioType(deviceHandle, scioType);
}

}  // extern "C"
