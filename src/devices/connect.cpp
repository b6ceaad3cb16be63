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
#include "devices/port_probe.h"
#include "devices/port_table.h"
#include "link/protocol.h"
#include "link/serial_channel.h"
#include "link/transact.h"
#include "locks/named_mutex.h"
#include "locks/port_mutex.h"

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
};

// The already-connected path, passing the port: the remembered connection
// is tested and, if alive, handed out once more.
uint32_t ReuseConnection(const char* deviceName, ConnectAttempt& attempt, SDSC_HANDLE* deviceHandle) {
  SDSC_HANDLE handle = nullptr;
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

// A port that another thread passes with a card command or a liveness test
// of its connection: the connection is alive by that use and is handed out
// again under the list mutex, without waiting for the command. Its count
// cannot be 0 meanwhile (a last disconnect that has lowered it passes the
// port until the connection is gone), so a connection being closed is never
// handed out. *reused tells whether it was.
uint32_t ReuseBusyConnection(const char* deviceName, int portNumber, SDSC_HANDLE* deviceHandle, bool* reused) {
  NamedMutexHolder listMutex;
  const uint32_t result = listMutex.AcquireList();
  if (result != SDSC_SUCCESS) return result;
  const PortState state = PortStateOf(portNumber);
  if (state != PortState::Commanding && state != PortState::Testing) return SDSC_SUCCESS;
  SDSC_HANDLE handle = nullptr;
  uint32_t refCount = 0;
  if (FindHandleByPort(deviceName, &handle) != SDSC_SUCCESS) return SDSC_SUCCESS;
  if (GetConnectionRefCount(handle, &refCount) != SDSC_SUCCESS || refCount == 0) return SDSC_SUCCESS;
  char name[SDSC_MAX_DEVICE_NAME + 1] = {};
  uint32_t size = sizeof name;
  // Another name on the port (another drive) is not this device's.
  if (GetDeviceNameByHandle(handle, name, &size) != SDSC_SUCCESS || !EqualIgnoringCase(name, deviceName))
    return SDSC_SUCCESS;
  if (AddConnectionRef(deviceName) != SDSC_SUCCESS) return SDSC_SUCCESS;
  *deviceHandle = handle;
  *reused = true;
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
// thread of this process either (the caller passes the port). Only for a
// port that no connection of this process uses. A port held by someone
// else is probed again under the list mutex: the holder may be another
// process's listing.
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

// A new connection while its card is being opened: listed (card index -1),
// so that this process's listings count the port as its own meanwhile, and
// its channel referenced by the connect, which passes the port.
struct Opening {
  SDSC_HANDLE handle = nullptr;
  int32_t cardIndex = -1;
  ChannelRef connection;
};

// The card's open on the held port, without the list mutex: the port is
// held exclusively, so no other process reaches the phone, and the port's
// passage keeps this process's other threads away from it and from the
// listed connection.
uint32_t BeginOpening(const char* deviceName, ConnectAttempt& attempt, Opening& opening) {
  SerialChannel* channel = attempt.channel.get();
  if (attempt.probed && channel->UseProfile(SDSC_PROFILE_COMMAND) != SDSC_SUCCESS) return SDSC_ERR_COMMUNICATION;
  uint32_t result = AddOpeningConnection(channel, deviceName, &opening.handle, &opening.connection);
  if (result != SDSC_SUCCESS) return result;
  attempt.channel.release();  // the connection owns it now
  SDSC_SYNC_POINT("Connect:OpeningCard");
  return OpenCard(opening.connection.get(), attempt.drive, &opening.cardIndex);
}

// Under the list mutex: the connection completed and the phone's record
// noted, or, after any failure, the connection removed (its port closes
// when the connect's reference goes).
uint32_t FinishOpening(ConnectAttempt& attempt, Opening& opening, uint32_t result, SDSC_HANDLE* deviceHandle) {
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
uint32_t Connect(const char* deviceName, ConnectAttempt& attempt, SDSC_HANDLE* deviceHandle) {
  if (IsPortConnected(deviceName)) return ReuseConnection(deviceName, attempt, deviceHandle);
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

// The last disconnect, passing the port: the count lowered under the list
// mutex, then the card's close with the list mutex let go (no other thread
// of this process reaches the port, whose passage this holds, and no other
// process, as the connection's channel holds the port exclusively), then
// the list mutex again for the records. A connect of this process that
// raised the count while this waited for the port keeps the connection.
uint32_t CloseConnection(SDSC_HANDLE deviceHandle, const char* portName, NamedMutexHolder& listMutex) {
  uint32_t remaining = 0;
  uint32_t result = ReleaseConnectionRef(deviceHandle, &remaining);
  if (result != SDSC_SUCCESS || remaining != 0) return result;
  int32_t cardIndex = -1;
  result = GetCardIndexByHandle(deviceHandle, &cardIndex);
  if (result != SDSC_SUCCESS) return result;
  // A negative index names no card to close (connect refuses one).
  if (cardIndex >= 0) {
    ChannelRef channel;
    result = FindChannelByHandle(deviceHandle, &channel);
    if (result != SDSC_SUCCESS) return result;
    SDSC_SYNC_POINT("Disconnect:BeforeReleaseListMutex");
    listMutex.Release();
    result = CloseCard(channel.get(), cardIndex);
    SDSC_SYNC_POINT("Disconnect:BeforeRetakeListMutex");
    const uint32_t reacquired = listMutex.AcquireList();
    if (result == SDSC_SUCCESS) result = reacquired;
    if (result != SDSC_SUCCESS) return result;
  }
  // A phone record that has gone already (dropped by a check of another
  // name on the port) does not keep the connection registered.
  result = RemovePhoneRecord(portName);
  if (result != SDSC_SUCCESS && result != SDSC_ERR_NOT_FOUND) return result;
  return RemoveConnection(deviceHandle);
}

// Under the list mutex. A disconnect that leaves other references lowers
// the count and answers; the last one lets the list mutex go, waits for the
// port's passage (a card command or a liveness test of another thread ends
// first), and settles the connection passing the port.
uint32_t Disconnect(SDSC_HANDLE deviceHandle, NamedMutexHolder& listMutex) {
  if (IsNoHandle(deviceHandle)) return SDSC_ERR_INVALID_PARAMETER;
  uint32_t refCount = 0;
  uint32_t result = GetConnectionRefCount(deviceHandle, &refCount);
  if (result != SDSC_SUCCESS) return result;
  if (refCount == 0) return SDSC_ERR_NOT_FOUND;
  if (refCount > 1) {
    uint32_t remaining = 0;
    return ReleaseConnectionRef(deviceHandle, &remaining);
  }
  char deviceName[SDSC_MAX_DEVICE_NAME + 1] = {};
  uint32_t size = sizeof deviceName;
  result = GetDeviceNameByHandle(deviceHandle, deviceName, &size);
  if (result != SDSC_SUCCESS) return result;
  const char* portName = PortNameOf(deviceName);
  if (portName == nullptr) return SDSC_ERR_NOT_FOUND;
  char port[SDSC_PORT_NAME_BUFFER] = {};
  std::memcpy(port, portName, strnlen(portName, sizeof port - 1));

  // The port's passage and its machine-wide mutex, held until the port is
  // closed: another process's connect of the port waits for the close
  // instead of finding the port held. Mostly both are free and taken at
  // once; otherwise (a card command or liveness test of another thread, or
  // another process's connect that waits for the list mutex holding the
  // port's) the list mutex goes while this waits for them, and the count is
  // looked at again once it is held again.
  const int portNumber = PortNumberOf(port);
  PortPassage passage;
  NamedMutexHolder portMutex;
  if (!passage.TryPass(portNumber, PortState::Closing) || TryAcquirePortMutex(portNumber, &portMutex) != 0 ||
      !portMutex.Held()) {
    listMutex.Release();
    SDSC_SYNC_POINT("Disconnect:AwaitPort");
    if (!passage.Holds()) passage.Pass(portNumber, PortState::Closing);
    result = AcquirePortMutex(portNumber, &portMutex);
    if (result != SDSC_SUCCESS) return result;
    result = listMutex.AcquireList();
    if (result != SDSC_SUCCESS) return result;
  }
  return CloseConnection(deviceHandle, port, listMutex);
}

}  // namespace

uint32_t ConnectDevice(const char* deviceName, SDSC_HANDLE* deviceHandle) {
  // The liveness test of a remembered connection of the device waits for
  // its phone before the list mutex is taken; the check under it then
  // acts on the verdict.
  if (deviceName != nullptr && deviceHandle != nullptr) TestConnectionLiveness(deviceName);
  ConnectAttempt attempt;
  uint32_t result = PrepareAttempt(deviceName, attempt, deviceHandle);
  // The port's passage waits for this process's other exchanges on the
  // port (another connect, a listing's query, a card command, a last
  // disconnect's close) and holds off new ones until the connect ends.
  std::optional<PortPassage> passage;
  NamedMutexHolder portMutex;
  if (result == SDSC_SUCCESS) {
    const int portNumber = PortNumberOf(attempt.portName);
    SDSC_SYNC_POINT("Connect:PassPort");
    passage.emplace(portNumber, PortState::Probing, PortPassage::TryOnly{});
    if (!passage->Holds()) {
      bool reused = false;
      result = ReuseBusyConnection(deviceName, portNumber, deviceHandle, &reused);
      if (result != SDSC_SUCCESS || reused) return result;
      SDSC_SYNC_POINT("Connect:AwaitPort");
      passage.emplace(portNumber, PortState::Probing);
    }
    // Another process's exchange on the port (its listing's card query, its
    // connect, its last disconnect's close) ends before this probe.
    SDSC_SYNC_POINT("Connect:AwaitPortMutex");
    result = AcquirePortMutex(portNumber, &portMutex);
    if (result == SDSC_SUCCESS) result = ProbeHeldPort(attempt);
  }
  SDSC_SYNC_POINT("Connect:BeforeListMutex");
  NamedMutexHolder listMutex;
  if (result == SDSC_SUCCESS && !attempt.held) {
    result = listMutex.AcquireList();
    if (result == SDSC_SUCCESS) result = Connect(deviceName, attempt, deviceHandle);
    if (result == SDSC_SUCCESS && attempt.held) {
      SDSC_SYNC_POINT("Connect:BeforeReleaseListMutex");
      listMutex.Release();
    }
  }
  // The card's open waits for the phone with the list mutex let go; the
  // list mutex is taken (again) only for the registry changes.
  if (result == SDSC_SUCCESS && attempt.held) {
    passage->Become(PortState::Opening);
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
    // agent. The list mutex goes, then the port's passage.
    if (deviceHandle != nullptr) *deviceHandle = nullptr;
    attempt.channel.reset();
    // The record of a port that a live connection of this process uses
    // (under another name of the device) stays: that connection needs it.
    if (attempt.portName[0] != '\0' && !IsPortConnected(attempt.portName)) RemovePhoneRecord(attempt.portName);
  }
  return result;
}

uint32_t DisconnectDevice(SDSC_HANDLE deviceHandle) {
  NamedMutexHolder listMutex;
  const uint32_t result = listMutex.AcquireList();
  if (result != SDSC_SUCCESS) return result;
  return Disconnect(deviceHandle, listMutex);
}

}  // namespace sdsc
