// A reader's card events for pcscd's event thread. pcscd hands each reader a
// thread that calls the driver's polling function (the capability
// TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, pcsc-lite's eventhandler.c) and asks
// the card's presence (IFDHICCPresence) each time it returns, serial readers
// of reader.conf as well as hot-plugged ones. Without such a function pcscd
// asks every 400 ms. Here the function sleeps until something can have
// changed what the reader answers:
//   - the phone's port entry appeared, vanished or was replaced (PortWatch):
//     at once, at no cost on the line;
//   - the reader's next look at the phone falls due (the same looks, as
//     often as with pcscd's polling: a phone that stops answering while its
//     port stays is found as before);
//   - the reader's answer changed by other means (a command found the phone
//     gone), which the reader tells with Notify();
//   - pcscd's own limit passed, or pcscd asks the wait to end (its stop
//     function: before it ends the thread, and when a client's disconnect
//     starts the power-off grace period, so that the wait starts afresh
//     with that limit).
// Where the port directory cannot be watched, the function says why in
// pcscd's log once and returns at once without success: pcscd then sleeps
// 400 ms before each question, as without the function.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

#include "port_watch.h"
#include "presence_tracker.h"

namespace sdsc::pcsc {

// What the waiting thread needs from its reader; each call takes the
// reader's own lock.
class EventSource {
 public:
  // How long until pcscd should ask for the card's presence next, by the
  // reader's own clock: zero (or less) at once (the answer changed since
  // pcscd last asked), Clock::duration::max() never by itself.
  virtual Clock::duration UntilNextQuestion() = 0;
  // The port entry changed; `present`: it leads to a tty now.
  virtual void PortEntryChanged(bool present) = 0;
  // The longest one wait may last, from its start: pcscd decides about the
  // card's power when the wait returns (it powers an unused card down
  // after its grace period), and a reader that gives its phone back once
  // the card is powered down keeps pcscd's polling rhythm for that.
  virtual std::chrono::milliseconds LongestWait() = 0;

 protected:
  ~EventSource() = default;
};

// pcscd's log: one printf-style line.
using LogLine = void (*)(const char* format, ...);

// IFD response codes of the polling function.
constexpr long kAskPresenceNow = 0;  // IFD_SUCCESS: pcscd asks at once
constexpr long kPollInstead = 606;   // IFD_ERROR_NOT_SUPPORTED: pcscd sleeps 400 ms first

// pcscd's own rhythm of presence polls without an event thread.
constexpr std::chrono::milliseconds kPcscdPollInterval{400};

class ReaderEvents {
 public:
  // `deviceName` names the port; `portDirectory` is SDSC_PORT_DIR's value;
  // `init` makes the watch's inotify instances (null: inotify_init1).
  ReaderEvents(const std::string& deviceName, const char* portDirectory, LogLine log, InotifyInit init = nullptr);

  // The polling function's body, on pcscd's event thread: blocks until
  // pcscd should ask for the card's presence, at most `limit`. Answers
  // kAskPresenceNow, or kPollInstead where nothing can be watched.
  long Wait(EventSource& reader, std::chrono::milliseconds limit);
  // pcscd's stop function (TAG_IFD_STOP_POLLING_THREAD): the current Wait,
  // or the next one when none is running, returns at once; pcscd then ends
  // the thread, or waits again. Any thread; never blocks.
  void Stop();
  // The reader's answer may have changed: a waiting thread looks again.
  void Notify() { watch_.Wake(); }

  // Whether the port's entry is watched (the event thread has started and
  // could set up the watch), and whether it leads to a tty now; for the
  // event thread (through its EventSource calls).
  bool watching() const { return watch_.watching(); }
  bool EntryPresent() const { return entry_.has_value() && PortEntryPresent(*entry_); }
  // The tty's device number that the entry leads to now (0: none).
  dev_t EntryDevice() const { return entry_.has_value() ? PortEntryDevice(*entry_) : 0; }
  // Whether the device name names a port entry at all (fixed from the
  // start; any thread).
  bool HasEntry() const { return entry_.has_value(); }

 private:
  bool StartWatching();

  std::string label_;
  LogLine log_;
  std::optional<PortEntry> entry_;
  PortWatch watch_;
  std::atomic<bool> stopRequested_{false};
  bool fellBack_ = false;  // logged, under the event thread only
};

}  // namespace sdsc::pcsc
