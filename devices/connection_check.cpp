#include "devices/connection_check.h"

#include "brevoxa_sm.h"
#include "devices/connection_registry.h"
#include "devices/phone_registry.h"
#include "devices/port_probe.h"
#include "link/protocol.h"
#include "link/serial_channel.h"

namespace sdsc {

uint32_t VerifyConnection(SerialChannel* channel, const char* portName) {
  if (channel == nullptr || portName == nullptr || portName[0] == '\0') return SDSC_ERR_INVALID_PARAMETER;
  SDSC_HANDLE handle = nullptr;
  if (FindHandleByPort(portName, &handle) != SDSC_SUCCESS) return SDSC_ERR_NOT_FOUND;

  uint32_t result;
  const uint32_t opened = channel->Open(portName, SDSC_PROFILE_PROBE);
  if (opened == SDSC_OPEN_PORT_HELD) {
    // Held, normally by the connection's own channel: a whole firmware
    // version command on that connection tells whether its card answers.
    uint8_t firmware[SDSC_MAX_FIRMWARE_VERSION];
    uint32_t firmwareLength = sizeof firmware;
    if (SDSCGetFirmwareVer_SM(handle, firmware, &firmwareLength) == SDSC_SUCCESS) return SDSC_SUCCESS;
    result = SDSC_ERR_DEVICE_REMOVED;
  } else if (opened == SDSC_OPEN_NO_SUCH_PORT) {
    result = SDSC_ERR_DEVICE_REMOVED;
  } else {
    // The port opened, so nobody holds it any more, or it failed otherwise.
    result = SDSC_ERR_COMMUNICATION;
  }
  channel->Close();
  RemovePhoneRecord(portName);
  RemoveConnection(handle);
  return result;
}

}  // namespace sdsc
