#include "devices/connect.h"

#include <cstdint>
#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "core/device_name.h"
#include "core/sync_point.h"
#include "devices/connection_check.h"
#include "devices/connection_registry.h"
#include "devices/phone_registry.h"
#include "devices/port_claim.h"
#include "devices/port_probe.h"
#include "link/protocol.h"
#include "link/serial_channel.h"
#include "link/transact.h"
#include "locks/named_mutex.h"

namespace sdsc {

namespace {

inline constexpr uint32_t SDSC_OPEN_CARD_REQUEST = 10;
inline constexpr uint32_t SDSC_OPEN_CARD_RESPONSE = 12;
inline constexpr uint32_t SDSC_CLOSE_CARD_REQUEST = 8;
inline constexpr uint32_t SDSC_CLOSE_CARD_RESPONSE = 8;
inline constexpr uint32_t SDSC_DRIVE_NAME_LENGTH = 2;

bool IsNoHandle(SDSC_HANDLE handle) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  return value == 0 || value == 0xFFFFFFFFu || value == UINTPTR_MAX;
}

// What a connect has taken apart and created so far; its failure exit
// disposes of it.
struct ConnectAttempt {
  char drive[3] = {};
  char portName[SDSC_PORT_NAME_BUFFER] = {};
  std::unique_ptr<SerialChannel> channel;
  // The phone answered the probe before the list mutex was taken, and the
  // channel holds its port open since (with the probe's time-outs).
  bool probed = false;
  char phoneName[SDSC_PROBE_NAME_SIZE + 1] = {};
  // The device's record was changing and its operation has ended since:
  // the connect starts again.
  bool again = false;
};

// Waits, with the list mutex let go, until the changing record's operation
// has settled it, then has the connect start again.
uint32_t AwaitChange(SDSC_HANDLE handle, ConnectAttempt& attempt, NamedMutexHolder& listMutex) {
  attempt.again = true;
  ChannelRef channel;
  if (FindChannelByHandle(handle, &channel) != SDSC_SUCCESS) return SDSC_SUCCESS;
  listMutex.Release();
  { ChannelUse settled(channel); }
  return SDSC_SUCCESS;
}

// The already-connected path: the remembered connection is tested and, if
// alive, handed out once more.
uint32_t ReuseConnection(const char* deviceName, ConnectAttempt& attempt, SDSC_HANDLE* deviceHandle,
                         NamedMutexHolder& listMutex) {
  SDSC_HANDLE handle = nullptr;
  if (FindHandleByPort(deviceName, &handle) == SDSC_SUCCESS && IsConnectionChanging(handle))
    return AwaitChange(handle, attempt, listMutex);
  const uint32_t verified = VerifyConnection(attempt.channel.get(), attempt.portName);
  if (verified != SDSC_SUCCESS) return verified;
  uint32_t result = FindHandleByPort(deviceName, &handle);
  if (result == SDSC_SUCCESS) result = AddConnectionRef(deviceName);
  if (result != SDSC_SUCCESS) {
    // The verified connection lives on under another name; its phone
    // record stays.
    attempt.portName[0] = '\0';
    return result;
  }
  *deviceHandle = handle;
  return SDSC_SUCCESS;
}

// OPEN_CARD on the new connection's channel and its checked answer: the card
// index.
uint32_t OpenCard(ByteChannel* channel, const char drive[3], int32_t* cardIndex) {
  uint8_t request[SDSC_OPEN_CARD_REQUEST];
  StoreLe32(request, SDSC_CMD_OPEN_CARD);
  StoreLe32(request + 4, SDSC_DRIVE_NAME_LENGTH);
  request[8] = uint8_t(drive[0]);
  request[9] = uint8_t(drive[1]);
  uint8_t response[SDSC_OPEN_CARD_RESPONSE] = {};
  uint32_t responseLength = sizeof response;
  const uint32_t result = Transact(channel, request, sizeof request, response, &responseLength);
  if (result != SDSC_SUCCESS) return result;
  if (LoadLe32(response) != SDSC_CMD_OPEN_CARD || responseLength != SDSC_OPEN_CARD_RESPONSE)
    return SDSC_ERR_COMMUNICATION;
  const uint32_t status = LoadLe32(response + 4);
  if (status != SDSC_SUCCESS) return status;
  *cardIndex = int32_t(LoadLe32(response + 8));
  // No command, not even the card's close, can name a negative index: such
  // a connection could never be used or given back.
  if (*cardIndex < 0) return SDSC_ERR_COMMUNICATION;
  return SDSC_SUCCESS;
}

// The probe before the list mutex, on the port held open exclusively from
// then on: no other process can reach the phone meanwhile, and no other
// thread of this process either (the caller holds the port's claim). Only
// for a port that no connection of this process uses. A port held by
// someone else is probed again under the list mutex: the holder may be this
// process's listing, which lets the port go when it cannot claim it.
uint32_t ProbeHeldPort(ConnectAttempt& attempt) {
  if (IsPortConnected(attempt.portName)) return SDSC_SUCCESS;
  SerialChannel* channel = attempt.channel.get();
  const uint32_t opened = channel->Open(attempt.portName, SDSC_PROFILE_PROBE);
  if (opened == SDSC_OPEN_PORT_HELD) return SDSC_SUCCESS;
  if (opened == SDSC_OPEN_NO_SUCH_PORT) return opened;
  if (opened != SDSC_SUCCESS) return SDSC_ERR_COMMUNICATION;
  if (!ExchangeProbeWords(channel, attempt.phoneName)) {
    channel->Close();
    return SDSC_ERR_COMMUNICATION;
  }
  attempt.probed = true;
  return SDSC_SUCCESS;
}

// The new-connection path: the probe (unless made before the list mutex),
// the command timeouts, the card's open on the agent, the drive noted and
// the connection registered. The card's open waits for the phone with the
// list mutex let go: the port is held exclusively, and the connection is
// listed as changing meanwhile, with its channel's use held, so that this
// process's listings count the port as its own.
uint32_t OpenConnection(const char* deviceName, ConnectAttempt& attempt, SDSC_HANDLE* deviceHandle,
                        NamedMutexHolder& listMutex) {
  SerialChannel* channel = attempt.channel.get();
  uint32_t result;
  if (attempt.probed) {
    result = SetPhoneRecord(attempt.phoneName, nullptr, attempt.portName);
    if (result != SDSC_SUCCESS) return result;
    if (channel->UseProfile(SDSC_PROFILE_COMMAND) != SDSC_SUCCESS) return SDSC_ERR_COMMUNICATION;
  } else {
    result = ProbePort(channel, attempt.portName);
    if (result != SDSC_SUCCESS) return result;
    result = channel->Open(attempt.portName, SDSC_PROFILE_COMMAND);
    if (result == SDSC_OPEN_NO_SUCH_PORT || result == SDSC_OPEN_PORT_HELD) return result;
    if (result != SDSC_SUCCESS) return SDSC_ERR_COMMUNICATION;
  }

  SDSC_HANDLE handle = nullptr;
  result = AddOpeningConnection(channel, deviceName, &handle);
  if (result != SDSC_SUCCESS) return result;
  attempt.channel.release();  // the connection owns it now
  ChannelRef connection;
  FindChannelByHandle(handle, &connection);
  ChannelUse use(connection);

  SDSC_SYNC_POINT("Connect:BeforeReleaseListMutex");
  listMutex.Release();
  SDSC_SYNC_POINT("Connect:AfterReleaseListMutex");
  int32_t cardIndex = -1;
  result = OpenCard(channel, attempt.drive, &cardIndex);
  SDSC_SYNC_POINT("Connect:BeforeRetakeListMutex");
  const uint32_t reacquired = listMutex.AcquireList();
  if (result == SDSC_SUCCESS) result = reacquired;

  // A listing that found the port gone meanwhile has dropped the record.
  if (result == SDSC_SUCCESS && CompleteOpening(handle, cardIndex) != SDSC_SUCCESS) result = SDSC_ERR_DEVICE_REMOVED;
  if (result == SDSC_SUCCESS) result = SetPhoneRecord(nullptr, attempt.drive, attempt.portName);
  if (result != SDSC_SUCCESS) {
    // The port closes when the last use of the channel lets it go.
    RemoveConnection(handle);
    return result;
  }
  *deviceHandle = handle;
  return SDSC_SUCCESS;
}

// The device name taken apart and the channel made, before any lock.
uint32_t PrepareAttempt(const char* deviceName, ConnectAttempt& attempt, SDSC_HANDLE* deviceHandle) {
  if (deviceName == nullptr || deviceHandle == nullptr) return SDSC_ERR_INVALID_PARAMETER;
  *deviceHandle = nullptr;
  // The connection registry takes names of at most 127 characters; a longer
  // one is refused before any port or card is opened.
  if (strnlen(deviceName, SDSC_MAX_DEVICE_NAME + 1) > SDSC_MAX_DEVICE_NAME) return SDSC_ERR_INVALID_PARAMETER;
  if (!DriveOf(deviceName, attempt.drive)) return SDSC_ERR_INVALID_PARAMETER;
  const char* portName = PortNameOf(deviceName);
  if (portName == nullptr) return SDSC_ERR_INVALID_PARAMETER;
  // The port name selects what is opened: only COM1 to COM255 ever are.
  if (PortNumberOf(portName) == 0) return SDSC_ERR_INVALID_PARAMETER;
  std::memcpy(attempt.portName, portName, std::strlen(portName) + 1);

  attempt.channel.reset(new (std::nothrow) SerialChannel);
  if (!attempt.channel) return SDSC_ERR_NO_MEMORY;
  return SDSC_SUCCESS;
}

// Under the list mutex.
uint32_t Connect(const char* deviceName, ConnectAttempt& attempt, SDSC_HANDLE* deviceHandle,
                 NamedMutexHolder& listMutex) {
  if (IsPortConnected(deviceName)) {
    attempt.channel->Close();
    attempt.probed = false;
    return ReuseConnection(deviceName, attempt, deviceHandle, listMutex);
  }
  return OpenConnection(deviceName, attempt, deviceHandle, listMutex);
}

// The close exchange on the connection's channel, then the port's close.
uint32_t CloseCard(SerialChannel* channel, int32_t cardIndex) {
  uint8_t request[SDSC_CLOSE_CARD_REQUEST];
  StoreLe32(request, SDSC_CMD_CLOSE_CARD);
  StoreLe32(request + 4, uint32_t(cardIndex));
  uint8_t response[SDSC_CLOSE_CARD_RESPONSE] = {};
  uint32_t responseLength = sizeof response;
  const uint32_t result = Transact(channel, request, sizeof request, response, &responseLength);
  if (result != SDSC_SUCCESS) return result;
  if (LoadLe32(response) != SDSC_CMD_CLOSE_CARD || responseLength != SDSC_CLOSE_CARD_RESPONSE)
    return SDSC_ERR_COMMUNICATION;
  const uint32_t status = LoadLe32(response + 4);
  if (status != SDSC_SUCCESS) return status;
  channel->Close();
  return SDSC_SUCCESS;
}

// The last disconnect's close, while no card command of this process uses
// the channel. It never waits for a card command: a channel busy with one is
// left to it, without the close exchange, and its port closes when that
// command lets the channel go. A liveness test (another thread's listing or
// connect) is waited for, and the card closed after it. The wait and the
// exchange run with the list mutex let go, the record listed as changing,
// so that a connect of the device meanwhile waits for the outcome.
uint32_t CloseConnection(SDSC_HANDLE deviceHandle, const ChannelRef& channel, int32_t cardIndex,
                         NamedMutexHolder& listMutex) {
  std::optional<ChannelUse> use;
  use.emplace(channel, ChannelUse::IfIdle{});
  if (!use->Holds()) {
    if (!IsLivenessTestRunning(deviceHandle)) {
      // The holder may have been a test that has ended since.
      use.emplace(channel, ChannelUse::IfIdle{});
      if (!use->Holds()) return SDSC_SUCCESS;
    } else {
      use.reset();
    }
  }
  uint32_t result = SetConnectionChanging(deviceHandle, true);
  if (result != SDSC_SUCCESS) return result;
  SDSC_SYNC_POINT("Disconnect:BeforeReleaseListMutex");
  listMutex.Release();
  if (!use) {
    SDSC_SYNC_POINT("Disconnect:AwaitLivenessTest");
    use.emplace(channel);
  }
  result = CloseCard(channel.get(), cardIndex);
  SDSC_SYNC_POINT("Disconnect:BeforeRetakeListMutex");
  const uint32_t reacquired = listMutex.AcquireList();
  SetConnectionChanging(deviceHandle, false);
  return result != SDSC_SUCCESS ? result : reacquired;
}

uint32_t Disconnect(SDSC_HANDLE deviceHandle, NamedMutexHolder& listMutex) {
  if (IsNoHandle(deviceHandle)) return SDSC_ERR_INVALID_PARAMETER;
  ChannelRef channel;
  uint32_t result = FindChannelByHandle(deviceHandle, &channel);
  if (result != SDSC_SUCCESS) return result;
  int32_t cardIndex = -1;
  result = GetCardIndexByHandle(deviceHandle, &cardIndex);
  if (result != SDSC_SUCCESS) return result;
  uint32_t remaining = 0;
  result = ReleaseConnectionRef(deviceHandle, &remaining);
  if (result != SDSC_SUCCESS) return result;
  if (remaining != 0) return SDSC_SUCCESS;

  // A negative index names no card to close (connect refuses one).
  if (cardIndex >= 0) {
    result = CloseConnection(deviceHandle, channel, cardIndex, listMutex);
    if (result != SDSC_SUCCESS) return result;
  }

  char deviceName[SDSC_MAX_DEVICE_NAME + 1] = {};
  uint32_t size = sizeof deviceName;
  result = GetDeviceNameByHandle(deviceHandle, deviceName, &size);
  if (result != SDSC_SUCCESS) return result;
  const char* portName = PortNameOf(deviceName);
  if (portName == nullptr) return SDSC_ERR_NOT_FOUND;
  // A phone record that has gone already (dropped by a check of another
  // name on the port) does not keep the connection registered.
  result = RemovePhoneRecord(portName);
  if (result != SDSC_SUCCESS && result != SDSC_ERR_NOT_FOUND) return result;
  return RemoveConnection(deviceHandle);
}

}  // namespace

uint32_t ConnectDevice(const char* deviceName, SDSC_HANDLE* deviceHandle) {
  for (;;) {
    // The liveness test of a remembered connection of the device waits for
    // its phone before the list mutex is taken; the check under it then
    // acts on the verdict.
    if (deviceName != nullptr && deviceHandle != nullptr) TestConnectionLiveness(deviceName);
    ConnectAttempt attempt;
    uint32_t result = PrepareAttempt(deviceName, attempt, deviceHandle);
    // The port's claim waits for this process's other connect of the port,
    // or its listing's card query there, and holds off new ones.
    std::optional<PortClaim> claim;
    if (result == SDSC_SUCCESS) {
      SDSC_SYNC_POINT("Connect:AwaitPortClaim");
      claim.emplace(attempt.portName);
      result = ProbeHeldPort(attempt);
    }
    SDSC_SYNC_POINT("Connect:BeforeListMutex");
    NamedMutexHolder listMutex;
    if (result == SDSC_SUCCESS) result = listMutex.AcquireList();
    if (result == SDSC_SUCCESS) result = Connect(deviceName, attempt, deviceHandle, listMutex);
    if (attempt.again) continue;
    if (result != SDSC_SUCCESS) {
      // Failure exit: null for the caller, the new channel closed and
      // deleted, the port's phone record removed; no close is sent to the
      // agent. The list mutex goes last.
      if (deviceHandle != nullptr) *deviceHandle = nullptr;
      attempt.channel.reset();
      // The record of a port that a live connection of this process uses
      // (under another name of the device) stays: that connection needs it.
      if (attempt.portName[0] != '\0' && !IsPortConnected(attempt.portName)) RemovePhoneRecord(attempt.portName);
    }
    return result;
  }
}

uint32_t DisconnectDevice(SDSC_HANDLE deviceHandle) {
  NamedMutexHolder listMutex;
  const uint32_t result = listMutex.AcquireList();
  if (result != SDSC_SUCCESS) return result;
  return Disconnect(deviceHandle, listMutex);
}

}  // namespace sdsc
