// One PC/SC reader: one phone, reached through the library's public
// functions. Everything that talks to the phone runs on the reader's own
// thread, one exchange at a time; pcscd's calls hand it their work and wait
// only as long as each call may: channel creation and presence polls never
// wait for the phone, a power-up waits at most a bounded time, a command as
// long as the library takes (a long card operation keeps its own reader
// busy, nothing else). A phone that stops answering therefore holds up its
// own reader only, never pcscd's start, its other readers or its stop.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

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

// How long pcscd's calls wait for the reader's thread.
struct ReaderWaits {
  // A power-up (connect when needed, and the card's reset); one that takes
  // longer counts as failed. pcscd's polling thread makes power-ups, and
  // pcscd waits for that thread when it stops.
  std::chrono::milliseconds powerUp{1500};
  // A power-down's disconnect (give-back sharing) and the close of the
  // channel, which closes the card on the phone.
  std::chrono::milliseconds disconnect{500};
  // How long the close lets a task that the thread is busy with finish
  // before it gives up on the disconnect: a phone answers a look or a short
  // command well within it, and pcscd closes its readers one by one.
  std::chrono::milliseconds busyAtClose{100};
};

// For tests: called by the reader's thread at a named place, where a test
// may hold the thread until its own thread has done something (a pause
// point). Null in pcscd.
using PausePoint = void (*)(const char* place);

// Whether any reader's thread has been started in this process: from then
// on threads run inside the library, which reads the environment (getenv),
// and nothing may change the environment any more (setenv may move it
// under them).
bool ReaderThreadsStarted();

class Reader final : private EventSource {
 public:
  explicit Reader(ReaderOptions options, NowFunction now = &Clock::now, PresenceTiming timing = {},
                  ReaderWaits waits = {}, PausePoint pause = nullptr);
  // Closes the channel: the reader's thread disconnects (the phone agent
  // closes the card) and ends, waited for at most `waits.disconnect`; a
  // thread still waiting on its phone then ends on its own, later.
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // Starts the reader's thread; a held reader's thread connects its phone
  // first. Returns at once: an absent or silent phone shows as no card.
  // False when no thread could be started.
  bool Open();
  // The channel's close: no more work is taken; waits at most
  // `waits.disconnect` for the thread to disconnect and end, and not at
  // all when the thread is still busy with its phone after
  // `waits.busyAtClose`.
  void Close();

  // Power-up and reset: the card's answer to reset (at most kMaxAtr bytes)
  // into `atr`, its length into `atrLength`. IFD response codes.
  long PowerUp(uint8_t* atr, size_t* atrLength);
  long PowerDown();
  // One APDU; `responseLength` holds the capacity on entry.
  long Transmit(const uint8_t* command, size_t commandLength, uint8_t* response, size_t* responseLength);
  // IFD_ICC_PRESENT or IFD_ICC_NOT_PRESENT, never an error (pcscd ends its
  // clients' handles on an error from a presence poll), answered from what
  // the reader knows; when the phone is due a look, the reader's thread is
  // asked to take one and the answer shows in a later poll. Each poll also
  // looks at the port entry (a stat, nothing on the line), as the event
  // thread's watch does: where that watch cannot run, an unplug still shows
  // during an idle session and a replug is looked at at once.
  long Presence();
  // The ATR of the last power-up, empty while the card is not powered.
  std::vector<uint8_t> Atr();

  // pcscd's event thread (reader_events.h): blocks until pcscd should ask
  // for the card's presence, at most `limit`; an IFD response code.
  long WaitForEvent(std::chrono::milliseconds limit);
  // pcscd's stop function: the event thread's wait returns at once.
  void StopEvents();

  // Whether the reader's thread has finished all it was given, waiting at
  // most `limit` for it (for tests: a poll's look is then done).
  bool WaitIdle(std::chrono::milliseconds limit);

  const ReaderOptions& options() const;

  struct Shared;

 private:
  // What the event thread asks of the reader.
  Clock::duration UntilNextQuestion() override;
  void PortEntryChanged(bool present) override;
  std::chrono::milliseconds LongestWait() override;

  std::shared_ptr<Shared> shared_;
};

}  // namespace sdsc::pcsc
