// Entry points of connect and disconnect.
#include "brevoxa_sm.h"
#include "devices/connect.h"

extern "C" {

SDSC_EXPORT uint32_t SDSC_API SDSCConnectDev_SM(const char* deviceName, SDSC_HANDLE* deviceHandle) {
  return sdsc::ConnectDevice(deviceName, deviceHandle);
}

SDSC_EXPORT uint32_t SDSC_API SDSCDisconnectDev_SM(SDSC_HANDLE deviceHandle) {
  return sdsc::DisconnectDevice(deviceHandle);
}

}  // extern "C"
