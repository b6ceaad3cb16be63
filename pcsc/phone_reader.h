// One PC/SC reader: one phone, reached through the library's public
// functions. Every operation takes the reader's lock, so pcscd's polling
// thread and a client's command never use the connection at the same time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#include "brevoxa_sm.h"
#include "presence_tracker.h"
#include "reader_events.h"
#include "reader_options.h"

namespace sdsc::pcsc {

// The longest answer to reset PC/SC carries (MAX_ATR_SIZE).
constexpr size_t kMaxAtr = 33;
// The library's limits for one APDU.
constexpr size_t kMaxCommandApdu = 4092;
constexpr size_t kMaxResponseApdu = 4096;

using NowFunction = Clock::time_point (*)();

class Reader : private EventSource {
 public:
  explicit Reader(ReaderOptions options, NowFunction now = &Clock::now, PresenceTiming timing = {});
  // Disconnects: the phone agent closes the card.
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Channel creation: a held reader connects its phone if it is there. The
  // channel exists either way; an absent phone shows as no card.
  void Open();

  // Power-up and reset: the card's answer to reset (at most kMaxAtr bytes)
  // into `atr`, its length into `atrLength`. IFD response codes.
  long PowerUp(uint8_t* atr, size_t* atrLength);
  long PowerDown();
  // One APDU; `responseLength` holds the capacity on entry.
  long Transmit(const uint8_t* command, size_t commandLength, uint8_t* response, size_t* responseLength);
  // IFD_ICC_PRESENT or IFD_ICC_NOT_PRESENT, never an error: pcscd ends its
  // clients' handles on an error from a presence poll.
  long Presence();
  // The ATR of the last power-up, empty while the card is not powered.
  std::vector<uint8_t> Atr();

  // pcscd's event thread (reader_events.h): blocks until pcscd should ask
  // for the card's presence, at most `limit`; an IFD response code.
  long WaitForEvent(std::chrono::milliseconds limit) { return events_.Wait(*this, limit); }
  // pcscd ends the event thread: its wait returns at once.
  void StopEvents() { events_.Stop(); }

  const ReaderOptions& options() const { return options_; }

 private:
  uint32_t ConnectLocked();
  void DisconnectLocked();
  bool CheckLocked();
  bool VisitLocked();
  // The event thread looks again when the answer changed outside Presence.
  void NotifyIfChangedLocked();
  Clock::time_point NextQuestion() override;
  void PortEntryChanged(bool present) override;
  std::chrono::milliseconds LongestWait() override;

  std::mutex mutex_;
  ReaderOptions options_;
  NowFunction now_;
  PresenceTracker tracker_;
  SDSC_HANDLE handle_ = nullptr;
  bool powered_ = false;
  // A disconnect failed: the library may still remember the connection.
  bool staleConnection_ = false;
  // Kept without allocating: nothing in a power-up can throw into pcscd.
  std::array<uint8_t, kMaxAtr> atr_{};
  size_t atrLength_ = 0;
  // What Presence last answered, for the event thread.
  bool answered_ = false;
  bool reportedPresent_ = false;
  ReaderEvents events_;
};

}  // namespace sdsc::pcsc
