// Entry points of the device list and the phone information.
#include "brevoxa_sm.h"
#include "devices/enumeration.h"
#include "devices/library_state.h"
#include "link/wire_trace.h"

extern "C" {

SDSC_EXPORT uint32_t SDSC_API SDSCListDevs_SM(char* deviceList, uint32_t* deviceListLength, uint32_t* deviceCount,
                                              uint32_t scanMode, uint32_t /*reserved: never read*/) {
  const sdsc::WireTraceFlushAtReturn flush;
  const sdsc::LibraryCall call;
  if (!call.Admitted()) return SDSC_ERR_NOT_FOUND;
  return sdsc::ListDevices(deviceList, deviceListLength, deviceCount, scanMode);
}

SDSC_EXPORT uint32_t SDSC_API SDSCGetPhoneInfo_SM(const char* deviceName, char* phoneName, uint32_t* phoneNameLength) {
  const sdsc::WireTraceFlushAtReturn flush;
  const sdsc::LibraryCall call;
  if (!call.Admitted()) return SDSC_ERR_NOT_FOUND;
  return sdsc::GetPhoneInfo(deviceName, phoneName, phoneNameLength);
}

}  // extern "C"
