// Entry points of connect and disconnect.
#include "brevoxa_sm.h"
#include "devices/connect.h"
#include "devices/library_state.h"
#include "link/wire_trace.h"

extern "C" {

SDSC_EXPORT uint32_t SDSC_API SDSCConnectDev_SM(const char* deviceName, SDSC_HANDLE* deviceHandle) {
  const sdsc::WireTraceFlushAtReturn flush;
  const sdsc::LibraryCall call;
  if (!call.Admitted()) return SDSC_ERR_NOT_FOUND;
  return sdsc::ConnectDevice(deviceName, deviceHandle);
}

SDSC_EXPORT uint32_t SDSC_API SDSCDisconnectDev_SM(SDSC_HANDLE deviceHandle) {
  const sdsc::WireTraceFlushAtReturn flush;
  const sdsc::LibraryCall call;
  if (!call.Admitted()) return SDSC_ERR_NOT_FOUND;
  return sdsc::DisconnectDevice(deviceHandle);
}

}  // extern "C"
