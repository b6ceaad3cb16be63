#include "devices/connection_check.h"

#include "brevoxa_sm.h"
#include "core/device_name.h"
#include "core/sync_point.h"
#include "devices/connection_registry.h"
#include "devices/phone_registry.h"
#include "devices/port_probe.h"
#include "devices/port_table.h"
#include "link/card_request.h"
#include "link/protocol.h"
#include "link/serial_channel.h"

namespace sdsc {

void TestConnectionLiveness(const char* key) {
  SDSC_HANDLE handle = nullptr;
  if (key == nullptr || FindHandleByPort(key, &handle) != SDSC_SUCCESS) return;
  char deviceName[SDSC_MAX_DEVICE_NAME + 1] = {};
  uint32_t size = sizeof deviceName;
  if (GetDeviceNameByHandle(handle, deviceName, &size) != SDSC_SUCCESS) return;
  // A port that another thread passes (a card command, a connect, a last
  // disconnect, another test) is alive by that use and is not tested.
  PortPassage passage(PortNumberOf(PortNameOf(deviceName)), PortState::Testing, PortPassage::TryOnly{});
  if (!passage.Holds()) return;
  // Looked up again passing the port: the connection may have gone before.
  ChannelRef connection;
  if (FindChannelByHandle(handle, &connection) != SDSC_SUCCESS) return;
  int32_t cardIndex = -1;
  if (GetCardIndexByHandle(handle, &cardIndex) != SDSC_SUCCESS) return;
  // The firmware version exchange, answer checked as the query checks it and
  // discarded. No other process reaches the phone, whose port this
  // connection holds, so the device's COS mutex is not needed for it.
  DataResponse response;
  SDSC_SYNC_POINT("Liveness:Exchanging");
  if (cardIndex < 0 || ExchangeDataRequest(connection.get(), SDSC_CMD_GET_FIRMWARE_VER, cardIndex,
                                           SDSC_MAX_FIRMWARE_VERSION, response) != SDSC_SUCCESS)
    NoteFailedLivenessTest(handle);
  SDSC_SYNC_POINT("Liveness:Exchanged");
}

void TestAllConnectionsLiveness() {
  for (int portNumber = 1; portNumber <= SDSC_LAST_PORT; ++portNumber) {
    char portName[SDSC_PORT_NAME_BUFFER];
    FormatPortName(portNumber, portName);
    if (IsPortConnected(portName)) TestConnectionLiveness(portName);
  }
}

uint32_t VerifyConnection(SerialChannel* channel, const char* portName) {
  if (channel == nullptr || portName == nullptr || portName[0] == '\0') return SDSC_ERR_INVALID_PARAMETER;
  SDSC_HANDLE handle = nullptr;
  if (FindHandleByPort(portName, &handle) != SDSC_SUCCESS) return SDSC_ERR_NOT_FOUND;

  uint32_t result;
  const uint32_t opened = channel->Open(portName, SDSC_PROFILE_PROBE);
  if (opened == SDSC_OPEN_PORT_HELD) {
    // Held, normally by the connection's own channel: alive unless its
    // liveness test found its card not answering.
    if (!HasFailedLivenessTest(handle)) return SDSC_SUCCESS;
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
