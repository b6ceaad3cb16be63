// This process's open connections: handle, channel, device name, card index
// and the count of connects not yet matched by a disconnect.
//
// A connection's channel is shared by counted reference between the
// registry and the card commands that use it, and its use is serialised
// within the process, so that removing a connection never frees or closes a
// channel under a command running in another thread: the channel is closed
// and freed when its last reference goes.
//
// Handles are not addresses: each connection gets a value from a
// per-load counter that starts at a random value (never 0, never
// 0xFFFFFFFF, never one in use), and a
// removed connection's value is not handed out again until the 32-bit
// counter wraps. A caller that keeps the handle of a removed connection, or
// one from before the library was unloaded and loaded again, therefore gets
// SDSC_ERR_NOT_FOUND instead of reaching a later connection.
//
// A connect's card open and a last disconnect's card close run with the
// list mutex let go; meanwhile their record is listed as changing, and the
// operation holds the channel's use from before the list mutex is let go
// until it has taken the list mutex again and settled the record. A connect
// that finds the record changing waits for that use without the list mutex
// and starts again.
//
// Lock order: list mutex, COS mutex, channel use lock, registry lock; a
// changing connection's operation alone takes the list mutex while holding
// its channel's use, which is safe because nothing waits for a channel's
// use while holding the list mutex (those paths only try it). Every
// operation below holds the registry lock only inside itself; none uses a
// channel, waits for a mutex or calls another operation while holding it.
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
  friend class ChannelUse;
  friend ChannelRef AdoptSharedChannel(SharedChannel* shared);
  SharedChannel* shared_ = nullptr;
};

// Holds the channel's in-process use lock: card commands across their
// exchanges, disconnect across its close exchange and close. The use keeps
// the channel alive by a reference of its own. An empty reference holds
// nothing.
class ChannelUse {
 public:
  explicit ChannelUse(const ChannelRef& ref);
  // Takes the use lock only if no other thread holds it: a channel busy with
  // a command is left to that command, and Holds() tells which it was.
  struct IfIdle {};
  ChannelUse(const ChannelRef& ref, IfIdle);
  ~ChannelUse();
  ChannelUse(const ChannelUse&) = delete;
  ChannelUse& operator=(const ChannelUse&) = delete;

  bool Holds() const { return shared_ != nullptr; }

 private:
  SharedChannel* shared_;
};

// Adds a record with count 1 at the head, with the card index as its handle
// cell, and hands out its new handle. Does not look for an existing record
// of that name. On success the record owns the channel (allocated with new;
// it may be null in tests); on failure the caller still owns it and *handle
// is untouched. 0; SDSC_ERR_INVALID_PARAMETER (null name or handle cell,
// name of 128 characters or more); SDSC_ERR_NO_MEMORY.
uint32_t AddConnection(SerialChannel* channel, int32_t cardIndex, const char* deviceName, SDSC_HANDLE* handle);
// Adds a changing record for a connection whose card is still being opened
// (card index -1, count 1); CompleteOpening makes it an ordinary one. As
// AddConnection otherwise.
uint32_t AddOpeningConnection(SerialChannel* channel, const char* deviceName, SDSC_HANDLE* handle);
// The card is open under cardIndex: the record stops changing. 0;
// SDSC_ERR_NOT_FOUND.
uint32_t CompleteOpening(SDSC_HANDLE handle, int32_t cardIndex);
// Marks the record changing (a last disconnect's close under way) or not.
// 0; SDSC_ERR_NOT_FOUND.
uint32_t SetConnectionChanging(SDSC_HANDLE handle, bool changing);
// False for an unknown handle.
bool IsConnectionChanging(SDSC_HANDLE handle);
// The liveness test of the connection failed; the next stale connection
// check drops it. 0; SDSC_ERR_NOT_FOUND.
uint32_t NoteFailedLivenessTest(SDSC_HANDLE handle);
// False for an unknown handle.
bool HasFailedLivenessTest(SDSC_HANDLE handle);
// A liveness test of the connection starts (running) or ends. A last
// disconnect that finds the channel busy with one waits for it and closes
// the card; one busy with a card command is left to that command. 0;
// SDSC_ERR_NOT_FOUND.
uint32_t NoteLivenessTest(SDSC_HANDLE handle, bool running);
// False for an unknown handle.
bool IsLivenessTestRunning(SDSC_HANDLE handle);
// Raises the count of the first record whose name equals deviceName in any
// letter case. 0; SDSC_ERR_NOT_FOUND.
uint32_t AddConnectionRef(const char* deviceName);
// Lowers the count of the handle's record and stores the new count; the
// record stays listed. SDSC_ERR_NOT_FOUND when unknown or already 0 (then
// nothing changes).
uint32_t ReleaseConnectionRef(SDSC_HANDLE handle, uint32_t* remaining);
// Unlinks the record whatever its count and drops the registry's reference
// to its channel; the channel is closed and freed at once unless a command
// still holds it, then when that command lets it go. 0; SDSC_ERR_NOT_FOUND.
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
