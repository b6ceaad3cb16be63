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
  // The channel holds the port, ready for the card's open.
  bool held = false;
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
  attempt.held = true;
  return SDSC_SUCCESS;
}

// The new-connection path under the list mutex, for a port that was held
// by someone else at the probe before it: the probe again and the port
// reopened with the command timeouts, ready for the card's open.
uint32_t ReopenConnection(ConnectAttempt& attempt) {
  SerialChannel* channel = attempt.channel.get();
  uint32_t result = ProbePort(channel, attempt.portName);
  if (result != SDSC_SUCCESS) return result;
  result = channel->Open(attempt.portName, SDSC_PROFILE_COMMAND);
  if (result == SDSC_OPEN_NO_SUCH_PORT || result == SDSC_OPEN_PORT_HELD) return result;
  if (result != SDSC_SUCCESS) return SDSC_ERR_COMMUNICATION;
  attempt.held = true;
  return SDSC_SUCCESS;
}

// A new connection while its card is being opened: listed as changing, its
// channel's use held, so that this process's listings count the port as
// its own meanwhile.
struct Opening {
  SDSC_HANDLE handle = nullptr;
  int32_t cardIndex = -1;
  ChannelRef connection;
  std::optional<ChannelUse> use;
};

// The card's open on the held port, without the list mutex: the port is
// held exclusively, so no other process reaches the phone, and the port's
// claim keeps this process's other connects of it away.
uint32_t BeginOpening(const char* deviceName, ConnectAttempt& attempt, Opening& opening) {
  SerialChannel* channel = attempt.channel.get();
  if (attempt.probed && channel->UseProfile(SDSC_PROFILE_COMMAND) != SDSC_SUCCESS) return SDSC_ERR_COMMUNICATION;
  uint32_t result = AddOpeningConnection(channel, deviceName, &opening.handle);
  if (result != SDSC_SUCCESS) return result;
  attempt.channel.release();  // the connection owns it now
  FindChannelByHandle(opening.handle, &opening.connection);
  opening.use.emplace(opening.connection);
  SDSC_SYNC_POINT("Connect:OpeningCard");
  return OpenCard(channel, attempt.drive, &opening.cardIndex);
}

// Under the list mutex: the connection completed and the phone's record
// noted, or, after any failure, the connection removed (its port closes
// when the last use of the channel lets it go).
uint32_t FinishOpening(ConnectAttempt& attempt, Opening& opening, uint32_t result, SDSC_HANDLE* deviceHandle) {
  // A listing that found the port gone meanwhile has dropped the record.
  if (result == SDSC_SUCCESS && CompleteOpening(opening.handle, opening.cardIndex) != SDSC_SUCCESS)
    result = SDSC_ERR_DEVICE_REMOVED;
  if (result == SDSC_SUCCESS && attempt.probed) result = SetPhoneRecord(attempt.phoneName, nullptr, attempt.portName);
  if (result == SDSC_SUCCESS) result = SetPhoneRecord(nullptr, attempt.drive, attempt.portName);
  if (result != SDSC_SUCCESS) {
    if (opening.handle != nullptr) RemoveConnection(opening.handle);
    return result;
  }
  *deviceHandle = opening.handle;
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

// Under the list mutex, for a port that was not probed before it: a
// remembered connection handed out again, or the port made ready for the
// card's open.
uint32_t Connect(const char* deviceName, ConnectAttempt& attempt, SDSC_HANDLE* deviceHandle,
                 NamedMutexHolder& listMutex) {
  if (IsPortConnected(deviceName)) return ReuseConnection(deviceName, attempt, deviceHandle, listMutex);
  return ReopenConnection(attempt);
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
    if (result == SDSC_SUCCESS && !attempt.held) {
      result = listMutex.AcquireList();
      if (result == SDSC_SUCCESS) result = Connect(deviceName, attempt, deviceHandle, listMutex);
      if (attempt.again) continue;
      if (result == SDSC_SUCCESS && attempt.held) {
        SDSC_SYNC_POINT("Connect:BeforeReleaseListMutex");
        listMutex.Release();
      }
    }
    // The card's open waits for the phone with the list mutex let go; the
    // list mutex is taken (again) only for the registry changes.
    if (result == SDSC_SUCCESS && attempt.held) {
      Opening opening;
      result = BeginOpening(deviceName, attempt, opening);
      SDSC_SYNC_POINT("Connect:BeforeTakeListMutex");
      const uint32_t acquired = listMutex.AcquireList();
      if (result == SDSC_SUCCESS) result = acquired;
      result = FinishOpening(attempt, opening, result, deviceHandle);
    }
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
