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
  enum class Kind : uint8_t { Connected, Queried, Waiting, Passed, LeftOut };
  Kind kind = Kind::LeftOut;
  char portName[SDSC_PORT_NAME_BUFFER] = {};
  // Queried: the drive bytes (NUL-terminated) and the card count.
  char drive[SDSC_DRIVE_NAME_LENGTH + 1] = {};
  uint32_t cardCount = 0;
  // The port's passage from before its query to the query's outcome, so
  // that a connect of this process waits for that outcome. Waiting: the
  // port, held with the command timeouts for the query that runs once the
  // list mutex is let go.
  std::unique_ptr<SerialChannel> channel;
  std::optional<PortPassage> passage;
  // The port's machine-wide mutex, with the passage.
  NamedMutexHolder portMutex;
  // The query's outcome, and the status of a failed one.
  QueryOutcome outcome = QueryOutcome::LeftOut;
  uint32_t failure = SDSC_SUCCESS;
};

// The card query while the list mutex is held: the phone gets one request
// and one read with the probe's read time, and nothing more. Whatever else
// the query needs (a resend, another attempt, a slow phone's answer) comes
// after the list mutex is let go; a second write is refused.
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

// Notes the query's outcome for the port. A port that answered wrongly is
// left out and its phone record removed, unless a connection of this
// process has taken the port meanwhile.
void SettleQuery(ListedPort& port, QueryOutcome outcome) {
  port.channel.reset();
  port.portMutex.Release();
  if (outcome == QueryOutcome::Listed) {
    port.kind = ListedPort::Kind::Queried;
    SetPhoneRecord(nullptr, port.drive, port.portName);
  } else {
    port.kind = ListedPort::Kind::LeftOut;
    if (!IsPortConnected(port.portName)) RemovePhoneRecord(port.portName);
  }
  // A connect of this process that waits for the outcome goes on.
  port.passage.reset();
}

// Asks the agent on a newly found port about its card, under the list
// mutex: one attempt with the probe's read time. A phone that has not
// answered in it keeps its port, now held with the command timeouts, and is
// asked again once the list mutex is let go.
QueryOutcome QueryPortUnderListMutex(ListedPort& port, uint32_t* failure) {
  port.channel.reset(new (std::nothrow) SerialChannel);
  if (!port.channel) {
    *failure = SDSC_ERR_NO_MEMORY;
    return QueryOutcome::Failed;
  }
  if (port.channel->Open(port.portName, SDSC_PROFILE_PROBE) != SDSC_SUCCESS) return QueryOutcome::LeftOut;
  SingleAttemptChannel attempt(port.channel.get());
  const QueryOutcome outcome = QueryCard(&attempt, port, failure);
  if (outcome != QueryOutcome::Unanswered) return outcome;
  if (!attempt.Attempted()) return QueryOutcome::LeftOut;
  // The port stays open, only its time-outs change: no other process can
  // take it between the two attempts.
  if (port.channel->UseProfile(SDSC_PROFILE_COMMAND) != SDSC_SUCCESS) return QueryOutcome::LeftOut;
  port.kind = ListedPort::Kind::Waiting;
  return QueryOutcome::Unanswered;
}

// A connect of this process passes the port: it probes the phone or opens
// the card, and its connection is not settled until it ends. (A card
// command or a liveness test shows the connection alive by that use.)
bool IsConnectUnderWay(int portNumber) {
  const PortState state = PortStateOf(portNumber);
  return state == PortState::Probing || state == PortState::Opening;
}

void QueryUnderListMutex(ListedPort*& port) {
  SDSC_SYNC_POINT_OF("Enumeration:Querying", port->portName);
  port->outcome = QueryPortUnderListMutex(*port, &port->failure);
}

// The ports of the scan table in the order recorded, each connected or
// queried, the queries together, each passing its port; ports still
// waiting for their phone's answer keep their channel and their passage. A
// port that another thread of this process passes (a connect) is settled
// once that thread is done with it. A nonzero status ends the
// enumeration there: the ports after it are not settled.
uint32_t QueryScannedPorts(ListedPort* ports, uint32_t* portCount, bool* waiting) {
  const ScanTable* table = GetScanTable();
  *portCount = 0;
  *waiting = false;
  std::unique_ptr<ListedPort*[]> queried(new (std::nothrow) ListedPort*[SDSC_SCAN_GROUPS * SDSC_SCAN_GROUP_SIZE]);
  if (!queried) return SDSC_ERR_NO_MEMORY;
  uint32_t queriedCount = 0;
  for (const ScanGroup& group : table->groups) {
    for (uint8_t entry = 0; entry < group.count && entry < SDSC_SCAN_GROUP_SIZE; ++entry) {
      ListedPort& port = ports[(*portCount)++];
      FormatPortName(group.ports[entry], port.portName);
      if (IsPortConnected(port.portName)) {
        port.kind = IsConnectUnderWay(group.ports[entry]) ? ListedPort::Kind::Passed : ListedPort::Kind::Connected;
        continue;
      }
      // A port that another thread of this process has passed since the
      // scan (a connect) is listed as that thread leaves it.
      port.passage.emplace(group.ports[entry], PortState::Querying, PortPassage::TryOnly{});
      if (!port.passage->Holds()) {
        port.passage.reset();
        port.kind = ListedPort::Kind::Passed;
        continue;
      }
      // Another process that holds the port's mutex exchanges with the
      // phone (its connect opens the card); the port is left to it.
      if (TryAcquirePortMutex(group.ports[entry], &port.portMutex) == SDSC_SUCCESS && port.portMutex.Held()) {
        queried[queriedCount++] = &port;
        continue;
      }
      port.portMutex.Release();
      port.passage.reset();
    }
  }
  RunTogether<ListedPort*, QueryUnderListMutex>(queried.get(), queriedCount);

  for (uint32_t i = 0; i < queriedCount; ++i) {
    ListedPort& port = *queried[i];
    if (port.outcome == QueryOutcome::Unanswered) {
      *waiting = true;
      continue;
    }
    SettleQuery(port, port.outcome);
    if (port.outcome == QueryOutcome::Failed) return port.failure;
  }
  return SDSC_SUCCESS;
}

void QueryWaitingPort(ListedPort*& port) {
  port->outcome = QueryCard(port->channel.get(), *port, &port->failure);
  port->channel->Close();
}

// The queries of the phones that did not answer under the list mutex, with
// the command timeouts, together, the list mutex let go; then the list
// mutex again and the outcomes into the phone registry, in the order of the
// list. A nonzero status ends the enumeration there; the ports after it
// keep their phone records, as the ports after a failed one under the list
// mutex do.
uint32_t QueryWaitingPorts(ListedPort* ports, uint32_t portCount, NamedMutexHolder& listMutex) {
  std::unique_ptr<ListedPort*[]> waiting(new (std::nothrow) ListedPort*[SDSC_SCAN_GROUPS * SDSC_SCAN_GROUP_SIZE]);
  if (!waiting) return SDSC_ERR_NO_MEMORY;
  uint32_t waitingCount = 0;
  for (uint32_t i = 0; i < portCount; ++i) {
    if (ports[i].kind == ListedPort::Kind::Waiting) waiting[waitingCount++] = &ports[i];
  }
  SDSC_SYNC_POINT("Enumeration:BeforeReleaseListMutex");
  listMutex.Release();
  SDSC_SYNC_POINT("Enumeration:AfterReleaseListMutex");
  RunTogether<ListedPort*, QueryWaitingPort>(waiting.get(), waitingCount);
  SDSC_SYNC_POINT("Enumeration:BeforeRetakeListMutex");
  const uint32_t reacquired = listMutex.AcquireList();
  if (reacquired != SDSC_SUCCESS) return reacquired;
  uint32_t failure = SDSC_SUCCESS;
  for (uint32_t i = 0; i < waitingCount; ++i) {
    ListedPort& port = *waiting[i];
    if (failure != SDSC_SUCCESS) {
      port.kind = ListedPort::Kind::LeftOut;
      continue;
    }
    if (port.outcome == QueryOutcome::Failed) failure = port.failure;
    SettleQuery(port, port.outcome == QueryOutcome::Unanswered ? QueryOutcome::LeftOut : port.outcome);
  }
  return failure;
}

// A port that another thread of this process passed at the scan or the
// query (a connect probing it or opening its card): the listing lets the
// list mutex go (the connect takes it for its outcome), waits for that
// passage to end, holding no other passage, and takes the list mutex
// again. Then the port is listed as the connect left it: its connection,
// checked as the scan checks one, or, when the connect failed, the card
// that the phone answers a query with. The wait is bounded by the
// connect's own exchanges and their time-outs.
uint32_t SettlePassedPort(ListedPort& port, NamedMutexHolder& listMutex) {
  const int portNumber = PortNumberOf(port.portName);
  SDSC_SYNC_POINT("Enumeration:BeforeAwaitOpening");
  listMutex.Release();
  SDSC_SYNC_POINT_OF("Enumeration:AwaitOpening", port.portName);
  port.passage.emplace(portNumber, PortState::Querying);
  const uint32_t reacquired = listMutex.AcquireList();
  if (reacquired != SDSC_SUCCESS) {
    port.kind = ListedPort::Kind::LeftOut;
    port.passage.reset();
    return reacquired;
  }
  if (IsPortConnected(port.portName)) {
    SerialChannel check;
    port.kind = VerifyConnection(&check, port.portName) == SDSC_SUCCESS ? ListedPort::Kind::Connected
                                                                        : ListedPort::Kind::LeftOut;
    port.passage.reset();
    return SDSC_SUCCESS;
  }
  // The connect failed: the phone is asked about its card as a newly found
  // one is, with one attempt, unless another process exchanges on the port.
  if (TryAcquirePortMutex(portNumber, &port.portMutex) != SDSC_SUCCESS || !port.portMutex.Held()) {
    port.kind = ListedPort::Kind::LeftOut;
    port.portMutex.Release();
    port.passage.reset();
    return SDSC_SUCCESS;
  }
  uint32_t failure = SDSC_SUCCESS;
  const QueryOutcome outcome = QueryPortUnderListMutex(port, &failure);
  SettleQuery(port, outcome == QueryOutcome::Unanswered ? QueryOutcome::LeftOut : outcome);
  return outcome == QueryOutcome::Failed ? failure : SDSC_SUCCESS;
}

uint32_t BuildDeviceList(uint32_t scanMode, DeviceListArea& list, uint32_t* count, NamedMutexHolder& listMutex) {
  if (!list.Reserve(1)) return SDSC_ERR_NO_MEMORY;
  ClearScanTable();
  uint32_t result = ScanAllPorts(scanMode);
  if (result != SDSC_SUCCESS) return result;

  std::unique_ptr<ListedPort[]> ports(new (std::nothrow) ListedPort[SDSC_SCAN_GROUPS * SDSC_SCAN_GROUP_SIZE]);
  if (!ports) return SDSC_ERR_NO_MEMORY;
  uint32_t portCount = 0;
  bool waiting = false;
  result = QueryScannedPorts(ports.get(), &portCount, &waiting);
  if (result != SDSC_SUCCESS) return result;
  if (waiting) result = QueryWaitingPorts(ports.get(), portCount, listMutex);
  if (result != SDSC_SUCCESS) return result;
  for (uint32_t i = 0; i < portCount; ++i) {
    if (ports[i].kind != ListedPort::Kind::Passed) continue;
    result = SettlePassedPort(ports[i], listMutex);
    if (result != SDSC_SUCCESS) return result;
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

}  // namespace

uint32_t ListDevices(char* deviceList, uint32_t* deviceListLength, uint32_t* deviceCount, uint32_t scanMode) {
  // The liveness tests of this process's connections wait for their phones
  // before the list mutex is taken; the scan under it acts on the verdicts.
  // A call that will be refused tests nothing.
  if (deviceListLength != nullptr && deviceCount != nullptr && scanMode == SDSC_SCAN_ALL_PORTS)
    TestAllConnectionsLiveness();
  SDSC_SYNC_POINT("Enumeration:BeforeListMutex");
  NamedMutexHolder listMutex;
  uint32_t result = listMutex.AcquireList();
  if (result != SDSC_SUCCESS) return result;
  if (deviceListLength == nullptr || deviceCount == nullptr) return SDSC_ERR_INVALID_PARAMETER;

  DeviceListArea list;
  uint32_t count = 0;
  result = BuildDeviceList(scanMode, list, &count, listMutex);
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
