#include "devices/connection_check.h"

#include "brevoxa_sm.h"
#include "devices/connection_registry.h"
#include "devices/phone_registry.h"
#include "devices/port_probe.h"
#include "link/card_request.h"
#include "link/protocol.h"
#include "link/serial_channel.h"

namespace sdsc {

namespace {

// Whether the connection is alive. Its callers hold the list mutex, so this
// never waits for a card command: a channel that a command of this process
// is using is alive by that very use and is not checked. Otherwise the
// exchange runs under the channel's use, which keeps this process's commands
// out meanwhile; no other process reaches the phone, whose port this
// connection holds, so the device's COS mutex is not needed for it.
bool ConnectionAnswers(SDSC_HANDLE handle) {
  ChannelRef connection;
  int32_t cardIndex = -1;
  if (FindChannelByHandle(handle, &connection) != SDSC_SUCCESS) return false;
  if (GetCardIndexByHandle(handle, &cardIndex) != SDSC_SUCCESS || cardIndex < 0) return false;
  ChannelUse use(connection, ChannelUse::IfIdle{});
  if (!use.Holds()) return true;
  // The firmware version exchange, answer checked as the query checks it and
  // discarded.
  DataResponse response;
  return ExchangeDataRequest(connection.get(), SDSC_CMD_GET_FIRMWARE_VER, cardIndex, SDSC_MAX_FIRMWARE_VERSION,
                             response) == SDSC_SUCCESS;
}

}  // namespace

uint32_t VerifyConnection(SerialChannel* channel, const char* portName) {
  if (channel == nullptr || portName == nullptr || portName[0] == '\0') return SDSC_ERR_INVALID_PARAMETER;
  SDSC_HANDLE handle = nullptr;
  if (FindHandleByPort(portName, &handle) != SDSC_SUCCESS) return SDSC_ERR_NOT_FOUND;

  uint32_t result;
  const uint32_t opened = channel->Open(portName, SDSC_PROFILE_PROBE);
  if (opened == SDSC_OPEN_PORT_HELD) {
    // Held, normally by the connection's own channel: a firmware version
    // exchange on that channel tells whether its card answers.
    if (ConnectionAnswers(handle)) return SDSC_SUCCESS;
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
