#include "devices/enumeration.h"

#include <cstring>
#include <memory>
#include <new>
#include <optional>

#include "brevoxa_sm.h"
#include "core/device_name.h"
#include "core/output_rule.h"
#include "core/sync_point.h"
#include "devices/connection_check.h"
#include "devices/connection_registry.h"
#include "devices/phone_registry.h"
#include "devices/port_scan.h"
#include "devices/port_table.h"
#include "devices/run_together.h"
#include "link/protocol.h"
#include "link/serial_channel.h"
#include "link/transact.h"
#include "locks/named_mutex.h"
#include "locks/port_mutex.h"

namespace sdsc {

namespace {

inline constexpr uint32_t SDSC_QUERY_CARD_REQUEST = 4;
inline constexpr uint32_t SDSC_QUERY_CARD_RESPONSE = 18;
// The response carries two drive bytes.
inline constexpr uint32_t SDSC_DRIVE_NAME_LENGTH = 2;
inline constexpr uint32_t SDSC_INITIAL_LIST_AREA = 3329;

// The device list being assembled: names at a running offset in a
// zero-filled area that grows as needed, so that no name is ever cut.
class DeviceListArea {
 public:
  DeviceListArea() = default;
  DeviceListArea(const DeviceListArea&) = delete;
  DeviceListArea& operator=(const DeviceListArea&) = delete;

  // Room for at least more bytes after the offset; false without memory.
  bool Reserve(uint32_t more) {
    if (capacity_ - offset_ >= more) return true;
    uint32_t capacity = capacity_ == 0 ? SDSC_INITIAL_LIST_AREA : capacity_;
    while (capacity - offset_ < more) capacity *= 2;
    std::unique_ptr<char[]> grown(new (std::nothrow) char[capacity]);
    if (!grown) return false;
    std::memset(grown.get(), 0, capacity);
    if (offset_ != 0) std::memcpy(grown.get(), area_.get(), offset_);
    area_ = std::move(grown);
    capacity_ = capacity;
    return true;
  }
  // The free space after the offset.
  char* Tail() { return area_.get() + offset_; }
  uint32_t Room() const { return capacity_ - offset_; }
  void Advance(uint32_t count) { offset_ += count; }
  const char* Data() const { return area_.get(); }
  uint32_t Length() const { return offset_; }

 private:
  std::unique_ptr<char[]> area_;
  uint32_t capacity_ = 0;
  uint32_t offset_ = 0;
};

// A connected port's entry: the connection's device name as it was
// connected. False without memory; a port whose connection has gone in the
// meantime is left out.
bool AppendConnectedName(DeviceListArea& list, const char* portName, bool* listed) {
  *listed = false;
  uint32_t length = list.Room();
  uint32_t result = GetDeviceNameByPort(portName, list.Tail(), &length);
  if (result == SDSC_ERR_BUFFER_TOO_SMALL) {
    if (!list.Reserve(length + 1)) return false;
    length = list.Room();
    result = GetDeviceNameByPort(portName, list.Tail(), &length);
  }
  if (result != SDSC_SUCCESS) return true;
  list.Advance(length + 1);
  *listed = true;
  return true;
}

// "Symbian:", the drive, "-", the port name and a NUL.
bool AppendNewName(DeviceListArea& list, const char* drive, uint32_t driveLength, const char* portName) {
  const uint32_t prefixLength = uint32_t(sizeof SDSC_DEVICE_NAME_PREFIX - 1);
  const uint32_t portLength = uint32_t(std::strlen(portName));
  const uint32_t size = prefixLength + driveLength + 1 + portLength + 1;
  if (!list.Reserve(size)) return false;
  char* tail = list.Tail();
  std::memcpy(tail, SDSC_DEVICE_NAME_PREFIX, prefixLength);
  std::memcpy(tail + prefixLength, drive, driveLength);
  tail[prefixLength + driveLength] = '-';
  std::memcpy(tail + prefixLength + driveLength + 1, portName, portLength + 1);
  list.Advance(size);
  return true;
}

// A drive that makes a device name which connects: two printable characters,
// neither of them the "-" that ends the drive in the name. A NUL would end
// the list for every caller that walks it to the first empty name.
bool IsUsableDrive(const uint8_t* drive, uint32_t length) {
  if (length != SDSC_DRIVE_NAME_LENGTH) return false;
  for (uint32_t i = 0; i < length; ++i) {
    if (drive[i] < 0x20 || drive[i] > 0x7E || drive[i] == '-') return false;
  }
  return true;
}

// The list's card count stops at the largest value instead of wrapping.
void AddCards(uint32_t* count, uint32_t cards) { *count = cards > UINT32_MAX - *count ? UINT32_MAX : *count + cards; }

enum class QueryOutcome { Listed, LeftOut, Failed, Unanswered };

// One port of the scan table on its way into the list.
struct ListedPort {
  // Passed: another thread of this process passes the port (a connect that
  // probes it or opens its card); the listing waits for its outcome.
  enum class Kind : uint8_t { Connected, Queried, Passed, LeftOut };
  Kind kind = Kind::LeftOut;
  int portNumber = 0;
  char portName[SDSC_PORT_NAME_BUFFER] = {};
  // Queried: the drive bytes (NUL-terminated) and the card count.
  char drive[SDSC_DRIVE_NAME_LENGTH + 1] = {};
  uint32_t cardCount = 0;
  // The port's passage from before its query to the query's outcome in the
  // phone registry, so that a connect of this process waits for that
  // outcome.
  std::optional<PortPassage> passage;
  // The query's outcome, and the status of a failed one.
  QueryOutcome outcome = QueryOutcome::LeftOut;
  uint32_t failure = SDSC_SUCCESS;
};

// The card query's first attempt: the phone gets one request and one read
// with the probe's read time, and nothing more; a phone that has not
// answered in it is asked again with the command timeouts. A second write is
// refused.
class SingleAttemptChannel final : public ByteChannel {
 public:
  explicit SingleAttemptChannel(ByteChannel* channel) : channel_(channel) {}
  uint32_t Write(const uint8_t* bytes, uint32_t count) override {
    if (written_) return platform::SDSC_WIN_ERROR_INVALID_HANDLE;
    written_ = true;
    return channel_->Write(bytes, count);
  }
  uint32_t Read(uint8_t* area, uint32_t count, uint32_t* countRead) override {
    read_ = true;
    return channel_->Read(area, count, countRead);
  }
  WireTraceContext* TraceContext() override { return channel_->TraceContext(); }
  // Whether the request went out and a read was made.
  bool Attempted() const { return read_; }

 private:
  ByteChannel* channel_;
  bool written_ = false;
  bool read_ = false;
};

// Sends SDSC_CMD_QUERY_CARD and checks the answer. A nonzero status is
// stored in *failure.
QueryOutcome QueryCard(ByteChannel* channel, ListedPort& port, uint32_t* failure) {
  uint8_t request[SDSC_QUERY_CARD_REQUEST];
  StoreLe32(request, SDSC_CMD_QUERY_CARD);
  // Larger than the response, so the drive bytes end in a NUL.
  uint8_t response[SDSC_QUERY_CARD_RESPONSE + 2] = {};
  uint32_t responseLength = SDSC_QUERY_CARD_RESPONSE;
  if (Transact(channel, request, sizeof request, response, &responseLength) != SDSC_SUCCESS)
    return QueryOutcome::Unanswered;
  if (LoadLe32(response) != SDSC_CMD_QUERY_CARD || responseLength != SDSC_QUERY_CARD_RESPONSE)
    return QueryOutcome::LeftOut;
  const uint32_t status = LoadLe32(response + 4);
  if (status != SDSC_SUCCESS) {
    *failure = status;
    return QueryOutcome::Failed;
  }
  const uint32_t driveNameLength = LoadLe32(response + 12);
  // Anything but two usable drive bytes is malformed, as is a length of 0.
  if (!IsUsableDrive(response + 16, driveNameLength)) return QueryOutcome::LeftOut;
  port.cardCount = LoadLe32(response + 8);
  std::memcpy(port.drive, response + 16, SDSC_DRIVE_NAME_LENGTH);
  return QueryOutcome::Listed;
}

// Under the list mutex: the query's outcome into the phone registry. A port
// that answered wrongly is left out and its phone record removed, unless a
// connection of this process has taken the port meanwhile. Then a connect
// of this process that waits for the outcome goes on.
void SettleQuery(ListedPort& port) {
  if (port.outcome == QueryOutcome::Listed) {
    port.kind = ListedPort::Kind::Queried;
    SetPhoneRecord(nullptr, port.drive, port.portName);
  } else {
    port.kind = ListedPort::Kind::LeftOut;
    if (!IsPortConnected(port.portName)) RemovePhoneRecord(port.portName);
  }
  port.passage.reset();
}

// Asks the agent on a newly found port about its card, without the list
// mutex, passing the port and holding its machine-wide mutex, awaited for a
// bounded time while another process exchanges on the port (a port still
// held then is left to it): one attempt with the probe's read time, then,
// for a phone that has not answered in it, the query with the command
// timeouts on the port kept open (only its time-outs change, so no other
// process can take it in between).
QueryOutcome QueryPort(ListedPort& port, uint32_t* failure) {
  NamedMutexHolder portMutex;
  if (TryAcquirePortMutexFor(port.portNumber, &portMutex, SDSC_PORT_MUTEX_WAIT_MS) != SDSC_SUCCESS || !portMutex.Held())
    return QueryOutcome::LeftOut;
  std::unique_ptr<SerialChannel> channel(new (std::nothrow) SerialChannel);
  if (!channel) {
    *failure = SDSC_ERR_NO_MEMORY;
    return QueryOutcome::Failed;
  }
  if (channel->Open(port.portName, SDSC_PROFILE_PROBE) != SDSC_SUCCESS) return QueryOutcome::LeftOut;
  SingleAttemptChannel attempt(channel.get());
  const QueryOutcome outcome = QueryCard(&attempt, port, failure);
  if (outcome != QueryOutcome::Unanswered) return outcome;
  if (!attempt.Attempted()) return QueryOutcome::LeftOut;
  if (channel->UseProfile(SDSC_PROFILE_COMMAND) != SDSC_SUCCESS) return QueryOutcome::LeftOut;
  SDSC_SYNC_POINT_OF("Enumeration:QueryingAgain", port.portName);
  return QueryCard(channel.get(), port, failure);
}

void QueryListedPort(ListedPort*& port) {
  SDSC_SYNC_POINT_OF("Enumeration:Querying", port->portName);
  port->outcome = QueryPort(*port, &port->failure);
}

// A connect of this process passes the port: it probes the phone or opens
// the card, and its connection is not settled until it ends. (A card
// command or a liveness test shows the connection alive by that use.)
bool IsConnectUnderWay(int portNumber) {
  const PortState state = PortStateOf(portNumber);
  return state == PortState::Probing || state == PortState::Opening;
}

// Without the list mutex: the ports of the scan table in the order
// recorded, each connected or queried, the queries together, each passing
// its port, which it keeps until its outcome is settled. A port that
// another thread of this process passes (a connect) is settled once that
// thread is done with it.
uint32_t QueryScannedPorts(const ScanTable& table, ListedPort* ports, uint32_t* portCount, ListedPort** queried,
                           uint32_t* queriedCount) {
  *portCount = 0;
  *queriedCount = 0;
  for (const ScanGroup& group : table.groups) {
    for (uint8_t entry = 0; entry < group.count && entry < SDSC_SCAN_GROUP_SIZE; ++entry) {
      ListedPort& port = ports[(*portCount)++];
      port.portNumber = group.ports[entry];
      FormatPortName(port.portNumber, port.portName);
      // Whether the port has a connection is looked at passing it, so that
      // no connect of this process settles it in between.
      port.passage.emplace(port.portNumber, PortState::Querying, PortPassage::TryOnly{});
      if (!port.passage->Holds()) {
        // Another thread of this process passes the port: a connection's
        // card command or liveness test shows it alive by that use; a
        // connect or a last disconnect is listed as it leaves the port.
        port.passage.reset();
        port.kind = IsPortConnected(port.portName) && !IsConnectUnderWay(port.portNumber) ? ListedPort::Kind::Connected
                                                                                          : ListedPort::Kind::Passed;
        continue;
      }
      if (IsPortConnected(port.portName)) {
        port.passage.reset();
        port.kind = ListedPort::Kind::Connected;
        continue;
      }
      queried[(*queriedCount)++] = &port;
    }
  }
  RunTogether<ListedPort*, QueryListedPort>(queried, *queriedCount);
  return SDSC_SUCCESS;
}

// Under the list mutex: the queries' outcomes in the order of the list. A
// nonzero status ends the enumeration there: the ports after it are not
// settled.
uint32_t SettleQueries(ListedPort** queried, uint32_t queriedCount) {
  for (uint32_t i = 0; i < queriedCount; ++i) {
    ListedPort& port = *queried[i];
    if (port.outcome == QueryOutcome::Unanswered) port.outcome = QueryOutcome::LeftOut;
    SettleQuery(port);
    if (port.outcome == QueryOutcome::Failed) return port.failure;
  }
  return SDSC_SUCCESS;
}

// A port that another thread of this process passed at the scan or the
// query (a connect probing it or opening its card, a last disconnect
// closing it): the listing lets the list mutex go, waits for that passage
// to end, holding no other passage, and takes the list mutex again. Then
// the port is listed as that thread left it: its connection, checked as the
// scan checks one, or, when there is none, the card that the phone answers
// a query with, asked without the list mutex. The wait is bounded by the
// other thread's own exchanges and their time-outs.
uint32_t SettlePassedPort(ListedPort& port, NamedMutexHolder& listMutex) {
  SDSC_SYNC_POINT("Enumeration:BeforeAwaitOpening");
  listMutex.Release();
  SDSC_SYNC_POINT_OF("Enumeration:AwaitOpening", port.portName);
  port.passage.emplace(port.portNumber, PortState::Querying);
  // Passing the port, nobody else of this process adds or drops its
  // connection.
  const bool connected = IsPortConnected(port.portName);
  if (!connected) port.outcome = QueryPort(port, &port.failure);
  const uint32_t reacquired = listMutex.AcquireList();
  if (reacquired != SDSC_SUCCESS) {
    port.kind = ListedPort::Kind::LeftOut;
    port.passage.reset();
    return reacquired;
  }
  if (connected) {
    SerialChannel check;
    port.kind = VerifyConnection(&check, port.portName) == SDSC_SUCCESS ? ListedPort::Kind::Connected
                                                                        : ListedPort::Kind::LeftOut;
    port.passage.reset();
    return SDSC_SUCCESS;
  }
  if (port.outcome == QueryOutcome::Unanswered) port.outcome = QueryOutcome::LeftOut;
  SettleQuery(port);
  return port.outcome == QueryOutcome::Failed ? port.failure : SDSC_SUCCESS;
}

// How often a listing goes back for connections that have gone between its
// scan and its answer (a last disconnect of another thread of this
// process) before it leaves them out.
constexpr int kSettleRounds = 4;

// Under the list mutex: the ports that other threads of this process passed
// settled, then the list. A connected port whose connection has gone since
// the scan (a last disconnect that ran beside the queries) is settled as a
// passed one: the phone is asked what it has now.
uint32_t AnswerList(ListedPort* ports, uint32_t portCount, DeviceListArea& list, uint32_t* count,
                    NamedMutexHolder& listMutex) {
  for (int round = 0; round < kSettleRounds; ++round) {
    bool settled = true;
    for (uint32_t i = 0; i < portCount; ++i) {
      ListedPort& port = ports[i];
      if (port.kind == ListedPort::Kind::Connected && !IsPortConnected(port.portName))
        port.kind = ListedPort::Kind::Passed;
      if (port.kind != ListedPort::Kind::Passed) continue;
      settled = false;
      const uint32_t result = SettlePassedPort(port, listMutex);
      if (result != SDSC_SUCCESS) return result;
    }
    if (settled) break;
  }

  for (uint32_t i = 0; i < portCount; ++i) {
    const ListedPort& port = ports[i];
    if (port.kind == ListedPort::Kind::Connected) {
      bool listed = false;
      if (!AppendConnectedName(list, port.portName, &listed)) return SDSC_ERR_NO_MEMORY;
      if (listed) AddCards(count, 1);
    } else if (port.kind == ListedPort::Kind::Queried) {
      if (!AppendNewName(list, port.drive, SDSC_DRIVE_NAME_LENGTH, port.portName)) return SDSC_ERR_NO_MEMORY;
      AddCards(count, port.cardCount);
    }
  }
  // The final NUL, already zero in the area.
  if (!list.Reserve(1)) return SDSC_ERR_NO_MEMORY;
  list.Advance(1);
  return SDSC_SUCCESS;
}

// The scan and the card queries run without the list mutex, each exchange
// passing its port and holding the port's machine-wide mutex; the list
// mutex is taken once they are done, for the outcomes and the answer.
uint32_t BuildDeviceList(uint32_t scanMode, DeviceListArea& list, uint32_t* count, NamedMutexHolder& listMutex) {
  if (!list.Reserve(1)) return SDSC_ERR_NO_MEMORY;
  std::unique_ptr<ScanTable> table(new (std::nothrow) ScanTable{});
  if (!table) return SDSC_ERR_NO_MEMORY;
  SDSC_SYNC_POINT("Enumeration:Scanning");
  uint32_t result = ScanAllPorts(scanMode, table.get());
  if (result != SDSC_SUCCESS) return result;

  constexpr uint32_t kMostPorts = SDSC_SCAN_GROUPS * SDSC_SCAN_GROUP_SIZE;
  std::unique_ptr<ListedPort[]> ports(new (std::nothrow) ListedPort[kMostPorts]);
  std::unique_ptr<ListedPort*[]> queried(new (std::nothrow) ListedPort*[kMostPorts]);
  if (!ports || !queried) return SDSC_ERR_NO_MEMORY;
  uint32_t portCount = 0;
  uint32_t queriedCount = 0;
  result = QueryScannedPorts(*table, ports.get(), &portCount, queried.get(), &queriedCount);
  if (result != SDSC_SUCCESS) return result;

  SDSC_SYNC_POINT("Enumeration:BeforeListMutex");
  result = listMutex.AcquireList();
  if (result != SDSC_SUCCESS) return result;
  result = SettleQueries(queried.get(), queriedCount);
  if (result != SDSC_SUCCESS) return result;
  return AnswerList(ports.get(), portCount, list, count, listMutex);
}

}  // namespace

uint32_t ListDevices(char* deviceList, uint32_t* deviceListLength, uint32_t* deviceCount, uint32_t scanMode) {
  if (deviceListLength == nullptr || deviceCount == nullptr) return SDSC_ERR_INVALID_PARAMETER;
  // The liveness tests of this process's connections wait for their phones
  // first; the scan acts on the verdicts.
  if (scanMode == SDSC_SCAN_ALL_PORTS) TestAllConnectionsLiveness();
  // The list mutex is held only once the ports have been scanned and
  // queried, for this process's outcomes and the answer.
  NamedMutexHolder listMutex;
  DeviceListArea list;
  uint32_t count = 0;
  uint32_t result = BuildDeviceList(scanMode, list, &count, listMutex);
  if (result != SDSC_SUCCESS) return result;
  result = DeliverOutput(list.Data(), list.Length(), deviceList, deviceListLength);
  if (result == SDSC_SUCCESS && deviceList != nullptr) *deviceCount = count;
  return result;
}

uint32_t GetPhoneInfo(const char* deviceName, char* phoneName, uint32_t* phoneNameLength) {
  NamedMutexHolder listMutex;
  const uint32_t result = listMutex.AcquireList();
  if (result != SDSC_SUCCESS) return result;
  return GetPhoneName(deviceName, phoneName, phoneNameLength);
}

}  // namespace sdsc
