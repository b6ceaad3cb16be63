#include "devices/enumeration.h"

#include <cstring>
#include <memory>
#include <new>

#include "brevoxa_sm.h"
#include "core/device_name.h"
#include "core/output_rule.h"
#include "devices/connection_registry.h"
#include "devices/phone_registry.h"
#include "devices/port_scan.h"
#include "link/protocol.h"
#include "link/serial_channel.h"
#include "link/transact.h"
#include "locks/named_mutex.h"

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

enum class QueryOutcome { Listed, LeftOut, Failed };

// Asks the agent on a newly found port about its card and appends its
// device name. A port that cannot be opened or answers wrongly is left out
// and its phone record removed; a nonzero status ends the enumeration.
QueryOutcome QueryPort(SerialChannel* channel, const char* portName, DeviceListArea& list, uint32_t* count,
                       uint32_t* failure) {
  auto leaveOut = [&] {
    channel->Close();
    RemovePhoneRecord(portName);
    return QueryOutcome::LeftOut;
  };
  if (channel->Open(portName, SDSC_PROFILE_COMMAND) != SDSC_SUCCESS) return leaveOut();

  uint8_t request[SDSC_QUERY_CARD_REQUEST];
  StoreLe32(request, SDSC_CMD_QUERY_CARD);
  // Larger than the response, so the drive bytes end in a NUL.
  uint8_t response[SDSC_QUERY_CARD_RESPONSE + 2] = {};
  uint32_t responseLength = SDSC_QUERY_CARD_RESPONSE;
  if (Transact(channel, request, sizeof request, response, &responseLength) != SDSC_SUCCESS) return leaveOut();
  if (LoadLe32(response) != SDSC_CMD_QUERY_CARD || responseLength != SDSC_QUERY_CARD_RESPONSE) return leaveOut();
  const uint32_t status = LoadLe32(response + 4);
  if (status != SDSC_SUCCESS) {
    leaveOut();
    *failure = status;
    return QueryOutcome::Failed;
  }
  const uint32_t cardCount = LoadLe32(response + 8);
  const uint32_t driveNameLength = LoadLe32(response + 12);
  // Anything but two usable drive bytes is malformed, as is a length of 0.
  if (!IsUsableDrive(response + 16, driveNameLength)) return leaveOut();

  channel->Close();
  const char* drive = reinterpret_cast<const char*>(response + 16);
  SetPhoneRecord(nullptr, drive, portName);
  if (!AppendNewName(list, drive, driveNameLength, portName)) {
    *failure = SDSC_ERR_NO_MEMORY;
    return QueryOutcome::Failed;
  }
  AddCards(count, cardCount);
  return QueryOutcome::Listed;
}

uint32_t BuildDeviceList(uint32_t scanMode, DeviceListArea& list, uint32_t* count) {
  if (!list.Reserve(1)) return SDSC_ERR_NO_MEMORY;
  ClearScanTable();
  uint32_t result = ScanAllPorts(scanMode);
  if (result != SDSC_SUCCESS) return result;

  std::unique_ptr<SerialChannel> channel(new (std::nothrow) SerialChannel);
  if (!channel) return SDSC_ERR_NO_MEMORY;
  const ScanTable* table = GetScanTable();
  for (const ScanGroup& group : table->groups) {
    for (uint8_t entry = 0; entry < group.count && entry < SDSC_SCAN_GROUP_SIZE; ++entry) {
      char portName[SDSC_PORT_NAME_BUFFER];
      FormatPortName(group.ports[entry], portName);
      if (IsPortConnected(portName)) {
        bool listed = false;
        if (!AppendConnectedName(list, portName, &listed)) return SDSC_ERR_NO_MEMORY;
        if (listed) AddCards(count, 1);
        continue;
      }
      if (QueryPort(channel.get(), portName, list, count, &result) == QueryOutcome::Failed) return result;
    }
  }
  // The final NUL, already zero in the area.
  if (!list.Reserve(1)) return SDSC_ERR_NO_MEMORY;
  list.Advance(1);
  return SDSC_SUCCESS;
}

}  // namespace

uint32_t ListDevices(char* deviceList, uint32_t* deviceListLength, uint32_t* deviceCount, uint32_t scanMode) {
  NamedMutexHolder listMutex;
  uint32_t result = listMutex.Acquire(SDSC_LIST_MUTEX_NAME);
  if (result != SDSC_SUCCESS) return result;
  if (deviceListLength == nullptr || deviceCount == nullptr) return SDSC_ERR_INVALID_PARAMETER;

  DeviceListArea list;
  uint32_t count = 0;
  result = BuildDeviceList(scanMode, list, &count);
  if (result != SDSC_SUCCESS) return result;
  result = DeliverOutput(list.Data(), list.Length(), deviceList, deviceListLength);
  if (result == SDSC_SUCCESS && deviceList != nullptr) *deviceCount = count;
  return result;
}

uint32_t GetPhoneInfo(const char* deviceName, char* phoneName, uint32_t* phoneNameLength) {
  NamedMutexHolder listMutex;
  const uint32_t result = listMutex.Acquire(SDSC_LIST_MUTEX_NAME);
  if (result != SDSC_SUCCESS) return result;
  return GetPhoneName(deviceName, phoneName, phoneNameLength);
}

}  // namespace sdsc
