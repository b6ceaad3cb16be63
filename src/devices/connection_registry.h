// This process's open connections: handle, channel, device name, card index
// and the count of connects not yet matched by a disconnect.
//
// A connection's channel is shared by counted reference between the
// registry and the thread that passes the connection's port
// (devices/port_table.h): only that thread uses the channel, and only such a
// thread adds or drops a record, so dropping a connection never frees or
// closes a channel under another thread: the channel is closed and freed
// when its last reference goes.
//
// Handles are not addresses: each connection gets a value from a
// per-load counter that starts at a random value (never 0, never
// 0xFFFFFFFF, never one in use), and a
// removed connection's value is not handed out again until the 32-bit
// counter wraps. A caller that keeps the handle of a removed connection, or
// one from before the library was unloaded and loaded again, therefore gets
// SDSC_ERR_NOT_FOUND instead of reaching a later connection.
//
// Every operation below holds the registry lock (locks/lock_order.h) only
// inside itself; none uses a channel, waits for a mutex or calls another
// operation while holding it.
#pragma once

#include <cstdint>

#include "brevoxa_sm.h"

namespace sdsc {

class SerialChannel;
struct SharedChannel;

// A counted reference to a connection's channel. The last reference to go
// closes the channel and deletes it.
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
  friend ChannelRef AdoptSharedChannel(SharedChannel* shared);
  SharedChannel* shared_ = nullptr;
};

// Adds a record with count 1 at the head, with the card index as its handle
// cell, and hands out its new handle. Does not look for an existing record
// of that name. On success the record owns the channel (allocated with new;
// it may be null in tests); on failure the caller still owns it and *handle
// is untouched. 0; SDSC_ERR_INVALID_PARAMETER (null name or handle cell,
// name of 128 characters or more); SDSC_ERR_NO_MEMORY.
uint32_t AddConnection(SerialChannel* channel, int32_t cardIndex, const char* deviceName, SDSC_HANDLE* handle);
// Adds the record of a connection whose card is still being opened, by the
// thread that passes its port (card index -1, count 1), and hands out a
// reference to its channel along with the handle, so that the channel is
// the caller's from the moment it is listed; CompleteOpening stores the
// card's index. As AddConnection otherwise.
uint32_t AddOpeningConnection(SerialChannel* channel, const char* deviceName, SDSC_HANDLE* handle,
                              ChannelRef* reference);
// The card is open under cardIndex. 0; SDSC_ERR_NOT_FOUND.
uint32_t CompleteOpening(SDSC_HANDLE handle, int32_t cardIndex);
// The liveness test of the connection failed; the next stale connection
// check drops it. 0; SDSC_ERR_NOT_FOUND.
uint32_t NoteFailedLivenessTest(SDSC_HANDLE handle);
// False for an unknown handle.
bool HasFailedLivenessTest(SDSC_HANDLE handle);
// Raises the count of the first record whose name equals deviceName in any
// letter case. 0; SDSC_ERR_NOT_FOUND.
uint32_t AddConnectionRef(const char* deviceName);
// Lowers the count of the handle's record and stores the new count; the
// record stays listed. SDSC_ERR_NOT_FOUND when unknown or already 0 (then
// nothing changes).
uint32_t ReleaseConnectionRef(SDSC_HANDLE handle, uint32_t* remaining);
// Unlinks the record whatever its count and drops the registry's reference
// to its channel; the channel is closed and freed at once unless another
// reference to it remains, then when that one goes. Called by the thread
// that passes the record's port (or when the library ends). 0; SDSC_ERR_NOT_FOUND.
uint32_t RemoveConnection(SDSC_HANDLE handle);
// Removes every record as RemoveConnection does; sends nothing. 0.
uint32_t RemoveAllConnections();
// The handle of the first record whose device name the key tail-matches:
// the key's first occurrence in the name ends the name (COM5 matches
// Symbian:E:-COM5 and Symbian:E:-com5, not Symbian:E:-COM50); letter case
// is ignored, as port names take any. 0; SDSC_ERR_NOT_FOUND.
uint32_t FindHandleByPort(const char* key, SDSC_HANDLE* handle);
// A new reference to the channel of the handle's record. 0;
// SDSC_ERR_NOT_FOUND.
uint32_t FindChannelByHandle(SDSC_HANDLE handle, ChannelRef* channel);
// The card index of the handle's record (its handle cell). 0;
// SDSC_ERR_NOT_FOUND.
uint32_t GetCardIndexByHandle(SDSC_HANDLE handle, int32_t* cardIndex);
// The needed size counts the terminator and is always stored; a null buffer
// only asks for it (0). A capacity (the size cell's value on entry) below
// it is SDSC_ERR_BUFFER_TOO_SMALL with nothing copied. SDSC_ERR_NOT_FOUND.
uint32_t GetDeviceNameByHandle(SDSC_HANDLE handle, char* buffer, uint32_t* size);
// The name of the first record that the key tail-matches. The length does
// not count the terminator; a capacity not above it stores it and answers
// SDSC_ERR_BUFFER_TOO_SMALL. SDSC_ERR_INVALID_PARAMETER for a null argument
// and when no record matches.
uint32_t GetDeviceNameByPort(const char* key, char* buffer, uint32_t* length);
// True when any record tail-matches the key.
bool IsPortConnected(const char* key);
// The reference count, for tests. 0; SDSC_ERR_NOT_FOUND.
uint32_t GetConnectionRefCount(SDSC_HANDLE handle, uint32_t* refCount);

}  // namespace sdsc
