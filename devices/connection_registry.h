// This process's open connections: handle, channel, device name and the
// count of connects not yet matched by a disconnect.
//
// A connection's channel is shared by counted reference between the
// registry and the card commands that use it, and its use is serialised
// within the process, so that removing a connection never frees or closes a
// channel under a command running in another thread.
#pragma once

#include <cstdint>

#include "brevoxa_sm.h"

namespace sdsc {

class SerialChannel;
struct SharedChannel;

// A counted reference to a connection's channel.
class ChannelRef {
 public:
  ChannelRef() = default;
  ~ChannelRef();
  ChannelRef(ChannelRef&& other) noexcept;
  ChannelRef& operator=(ChannelRef&& other) noexcept;
  ChannelRef(const ChannelRef&) = delete;
  ChannelRef& operator=(const ChannelRef&) = delete;

  explicit operator bool() const { return shared_ != nullptr; }
  SerialChannel* get() const;
  void reset();

 private:
  friend class ChannelUse;
  friend ChannelRef AdoptSharedChannel(SharedChannel* shared);
  SharedChannel* shared_ = nullptr;
};

// Holds the channel's in-process use lock: card commands across their
// exchanges, disconnect across its close exchange and close.
class ChannelUse {
 public:
  explicit ChannelUse(const ChannelRef& ref);
  ~ChannelUse();
  ChannelUse(const ChannelUse&) = delete;
  ChannelUse& operator=(const ChannelUse&) = delete;

 private:
  SharedChannel* shared_;
};

// Adds a record with count 1 at the head and hands out its handle. On
// success the record owns the channel (allocated with new); on failure the
// caller still owns it. 0; SDSC_ERR_INVALID_PARAMETER (null name, 128
// characters or more); SDSC_ERR_NO_MEMORY.
uint32_t AddConnection(SerialChannel* channel, int32_t cardIndex, const char* deviceName, SDSC_HANDLE* handle);
// Raises the count of the first record of exactly this name.
uint32_t AddConnectionRef(const char* deviceName);
// Lowers the count; SDSC_ERR_NOT_FOUND when unknown or already 0.
uint32_t ReleaseConnectionRef(SDSC_HANDLE handle, uint32_t* remaining);
// Unlinks the record whatever its count; its channel is closed and freed as
// soon as no command holds it any more.
uint32_t RemoveConnection(SDSC_HANDLE handle);
uint32_t RemoveAllConnections();
// The handle of the first record whose device name the key tail-matches.
uint32_t FindHandleByPort(const char* key, SDSC_HANDLE* handle);
uint32_t FindChannelByHandle(SDSC_HANDLE handle, ChannelRef* channel);
uint32_t GetCardIndexByHandle(SDSC_HANDLE handle, int32_t* cardIndex);
// Size counts the terminator.
uint32_t GetDeviceNameByHandle(SDSC_HANDLE handle, char* buffer, uint32_t* size);
// Length does not count the terminator; SDSC_ERR_INVALID_PARAMETER when no
// record tail-matches the key.
uint32_t GetDeviceNameByPort(const char* key, char* buffer, uint32_t* length);
bool IsPortConnected(const char* key);
// The reference count, for tests; 0 or SDSC_ERR_NOT_FOUND.
uint32_t GetConnectionRefCount(SDSC_HANDLE handle, uint32_t* refCount);

}  // namespace sdsc
