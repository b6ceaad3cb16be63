#include "devices/connection_registry.h"

#include <atomic>
#include <cstring>
#include <new>

#include "core/device_name.h"
#include "devices/library_state.h"
#include "link/serial_channel.h"
#include "locks/ranked_lock.h"
#include "platform/random.h"

namespace sdsc {

struct SharedChannel {
  SerialChannel* channel = nullptr;
  std::atomic<uint32_t> references{1};
};

namespace {

// Room for the device name as a connect may pass it; at most 127 characters
// are accepted.
constexpr uint32_t SDSC_DEVICE_NAME_FIELD = 3328;

struct ConnectionRecord {
  SharedChannel* channel;
  char deviceName[SDSC_DEVICE_NAME_FIELD];
  uint32_t handle;
  // The handle cell: the card index under which the phone agent knows the
  // opened card.
  int32_t cardIndex;
  uint32_t refCount;
  // The last liveness test got no good answer.
  bool failedLivenessTest;
  ConnectionRecord* next;
};

// Guarded by the connection registry lock.
ConnectionRecord* head = nullptr;
uint32_t lastHandle = 0;
bool counterStarted = false;

SDSC_HANDLE AsHandle(uint32_t value) { return reinterpret_cast<SDSC_HANDLE>(static_cast<uintptr_t>(value)); }

// A handle that no counter value can be (0xFFFFFFFF and beyond on 64-bit
// systems, 0) matches nothing.
ConnectionRecord* FindByHandle(SDSC_HANDLE handle) {
  const uintptr_t value = reinterpret_cast<uintptr_t>(handle);
  for (ConnectionRecord* record = head; record != nullptr; record = record->next) {
    if (static_cast<uintptr_t>(record->handle) == value) return record;
  }
  return nullptr;
}

ConnectionRecord* FindByTail(const char* key) {
  for (ConnectionRecord* record = head; record != nullptr; record = record->next) {
    if (TailMatchesIgnoringCase(record->deviceName, key)) return record;
  }
  return nullptr;
}

bool HandleInUse(uint32_t value) {
  for (ConnectionRecord* record = head; record != nullptr; record = record->next) {
    if (record->handle == value) return true;
  }
  return false;
}

// The next counter value that is neither 0, 0xFFFFFFFF nor in use. There
// are never anywhere near 2^32 records, so this ends.
uint32_t NextHandle() {
  // A random start: a handle kept from an earlier load of the library in
  // this process reaches no connection of this load.
  if (!counterStarted) {
    lastHandle = platform::SystemRandom32();
    counterStarted = true;
  }
  do {
    ++lastHandle;
  } while (lastHandle == 0 || lastHandle == 0xFFFFFFFFu || HandleInUse(lastHandle));
  return lastHandle;
}

void ReleaseShared(SharedChannel* shared) {
  if (shared == nullptr) return;
  if (shared->references.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  // The last reference: nobody uses the channel any more.
  if (shared->channel != nullptr) {
    shared->channel->Close();
    delete shared->channel;
  }
  delete shared;
}

// Frees an unlinked record, outside the registry lock: dropping the last
// reference closes the port.
void DisposeRecord(ConnectionRecord* record) {
  ReleaseShared(record->channel);
  delete record;
}

class RegistryLock {
 public:
  RegistryLock() : lock_(ConnectionRegistryLock(), LockRank::ConnectionRegistry, "connection registry") {}

 private:
  RankedLock lock_;
};

}  // namespace

ChannelRef AdoptSharedChannel(SharedChannel* shared) {
  ChannelRef ref;
  ref.shared_ = shared;
  return ref;
}

ChannelRef::~ChannelRef() { reset(); }

ChannelRef::ChannelRef(ChannelRef&& other) noexcept : shared_(other.shared_) { other.shared_ = nullptr; }

ChannelRef& ChannelRef::operator=(ChannelRef&& other) noexcept {
  if (this != &other) {
    reset();
    shared_ = other.shared_;
    other.shared_ = nullptr;
  }
  return *this;
}

SerialChannel* ChannelRef::get() const { return shared_ != nullptr ? shared_->channel : nullptr; }

void ChannelRef::reset() {
  SharedChannel* shared = shared_;
  shared_ = nullptr;
  ReleaseShared(shared);
}

namespace {

uint32_t AddRecord(SerialChannel* channel, int32_t cardIndex, const char* deviceName, SDSC_HANDLE* handle,
                   ChannelRef* reference) {
  if (deviceName == nullptr || handle == nullptr) return SDSC_ERR_INVALID_PARAMETER;
  if (std::strlen(deviceName) > SDSC_MAX_DEVICE_NAME) return SDSC_ERR_INVALID_PARAMETER;
  auto* record = new (std::nothrow) ConnectionRecord{};
  if (record == nullptr) return SDSC_ERR_NO_MEMORY;
  auto* shared = new (std::nothrow) SharedChannel;
  if (shared == nullptr) {
    delete record;
    return SDSC_ERR_NO_MEMORY;
  }
  shared->channel = channel;
  if (reference != nullptr) {
    shared->references.store(2, std::memory_order_relaxed);
    *reference = AdoptSharedChannel(shared);
  }
  record->channel = shared;
  std::strcpy(record->deviceName, deviceName);
  record->cardIndex = cardIndex;
  record->refCount = 1;
  {
    RegistryLock lock;
    record->handle = NextHandle();
    record->next = head;
    head = record;
    *handle = AsHandle(record->handle);
  }
  return SDSC_SUCCESS;
}

}  // namespace

uint32_t AddConnection(SerialChannel* channel, int32_t cardIndex, const char* deviceName, SDSC_HANDLE* handle) {
  return AddRecord(channel, cardIndex, deviceName, handle, nullptr);
}

uint32_t AddOpeningConnection(SerialChannel* channel, const char* deviceName, SDSC_HANDLE* handle,
                              ChannelRef* reference) {
  if (reference == nullptr) return SDSC_ERR_INVALID_PARAMETER;
  return AddRecord(channel, -1, deviceName, handle, reference);
}

namespace {

// Changes the handle's record under the registry lock. 0; SDSC_ERR_NOT_FOUND.
template <typename Change>
uint32_t ChangeRecord(SDSC_HANDLE handle, Change change) {
  RegistryLock lock;
  ConnectionRecord* record = FindByHandle(handle);
  if (record == nullptr) return SDSC_ERR_NOT_FOUND;
  change(*record);
  return SDSC_SUCCESS;
}

// A flag of the handle's record; false for an unknown handle.
bool RecordFlag(SDSC_HANDLE handle, bool ConnectionRecord::*flag) {
  RegistryLock lock;
  ConnectionRecord* record = FindByHandle(handle);
  return record != nullptr && record->*flag;
}

}  // namespace

uint32_t CompleteOpening(SDSC_HANDLE handle, int32_t cardIndex) {
  return ChangeRecord(handle, [&](ConnectionRecord& record) { record.cardIndex = cardIndex; });
}

uint32_t NoteFailedLivenessTest(SDSC_HANDLE handle) {
  return ChangeRecord(handle, [](ConnectionRecord& record) { record.failedLivenessTest = true; });
}

bool HasFailedLivenessTest(SDSC_HANDLE handle) { return RecordFlag(handle, &ConnectionRecord::failedLivenessTest); }

uint32_t AddConnectionRef(const char* deviceName) {
  RegistryLock lock;
  for (ConnectionRecord* record = head; record != nullptr; record = record->next) {
    if (EqualIgnoringCase(record->deviceName, deviceName)) {
      ++record->refCount;
      return SDSC_SUCCESS;
    }
  }
  return SDSC_ERR_NOT_FOUND;
}

uint32_t ReleaseConnectionRef(SDSC_HANDLE handle, uint32_t* remaining) {
  RegistryLock lock;
  ConnectionRecord* record = FindByHandle(handle);
  if (record == nullptr || record->refCount == 0) return SDSC_ERR_NOT_FOUND;
  *remaining = --record->refCount;
  return SDSC_SUCCESS;
}

uint32_t RemoveConnection(SDSC_HANDLE handle) {
  ConnectionRecord* removed = nullptr;
  {
    RegistryLock lock;
    for (ConnectionRecord** link = &head; *link != nullptr; link = &(*link)->next) {
      if (static_cast<uintptr_t>((*link)->handle) == reinterpret_cast<uintptr_t>(handle)) {
        removed = *link;
        *link = removed->next;
        break;
      }
    }
  }
  if (removed == nullptr) return SDSC_ERR_NOT_FOUND;
  DisposeRecord(removed);
  return SDSC_SUCCESS;
}

uint32_t RemoveAllConnections() {
  for (;;) {
    ConnectionRecord* removed;
    {
      RegistryLock lock;
      removed = head;
      if (removed == nullptr) return SDSC_SUCCESS;
      head = removed->next;
    }
    DisposeRecord(removed);
  }
}

uint32_t FindHandleByPort(const char* key, SDSC_HANDLE* handle) {
  RegistryLock lock;
  ConnectionRecord* record = FindByTail(key);
  if (record == nullptr) return SDSC_ERR_NOT_FOUND;
  *handle = AsHandle(record->handle);
  return SDSC_SUCCESS;
}

uint32_t FindChannelByHandle(SDSC_HANDLE handle, ChannelRef* channel) {
  ChannelRef found;
  {
    RegistryLock lock;
    ConnectionRecord* record = FindByHandle(handle);
    if (record == nullptr) return SDSC_ERR_NOT_FOUND;
    record->channel->references.fetch_add(1, std::memory_order_relaxed);
    found = AdoptSharedChannel(record->channel);
  }
  // Outside the lock: the reference that *channel held before may be the
  // last one of another channel.
  *channel = std::move(found);
  return SDSC_SUCCESS;
}

uint32_t GetCardIndexByHandle(SDSC_HANDLE handle, int32_t* cardIndex) {
  RegistryLock lock;
  ConnectionRecord* record = FindByHandle(handle);
  if (record == nullptr) return SDSC_ERR_NOT_FOUND;
  *cardIndex = record->cardIndex;
  return SDSC_SUCCESS;
}

uint32_t GetDeviceNameByHandle(SDSC_HANDLE handle, char* buffer, uint32_t* size) {
  RegistryLock lock;
  ConnectionRecord* record = FindByHandle(handle);
  if (record == nullptr) return SDSC_ERR_NOT_FOUND;
  const uint32_t needed = static_cast<uint32_t>(std::strlen(record->deviceName)) + 1;
  const uint32_t capacity = *size;
  *size = needed;
  if (buffer == nullptr) return SDSC_SUCCESS;
  if (capacity < needed) return SDSC_ERR_BUFFER_TOO_SMALL;
  std::memcpy(buffer, record->deviceName, needed);
  return SDSC_SUCCESS;
}

uint32_t GetDeviceNameByPort(const char* key, char* buffer, uint32_t* length) {
  if (key == nullptr || buffer == nullptr || length == nullptr) return SDSC_ERR_INVALID_PARAMETER;
  RegistryLock lock;
  ConnectionRecord* record = FindByTail(key);
  if (record == nullptr) return SDSC_ERR_INVALID_PARAMETER;
  const uint32_t nameLength = static_cast<uint32_t>(std::strlen(record->deviceName));
  if (*length <= nameLength) {
    *length = nameLength;
    return SDSC_ERR_BUFFER_TOO_SMALL;
  }
  std::memcpy(buffer, record->deviceName, nameLength + 1);
  *length = nameLength;
  return SDSC_SUCCESS;
}

bool IsPortConnected(const char* key) {
  RegistryLock lock;
  return FindByTail(key) != nullptr;
}

uint32_t GetConnectionRefCount(SDSC_HANDLE handle, uint32_t* refCount) {
  RegistryLock lock;
  ConnectionRecord* record = FindByHandle(handle);
  if (record == nullptr) return SDSC_ERR_NOT_FOUND;
  *refCount = record->refCount;
  return SDSC_SUCCESS;
}

}  // namespace sdsc
