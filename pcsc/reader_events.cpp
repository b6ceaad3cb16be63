/*
 * Blocks pcscd's event thread until the reader may have a new answer, combining the port watch,
 * the reader's own schedule and a time limit. Each round of Wait asks the reader how long it can
 * sleep, then sleeps on the watch for at most that long. Stop leaves a flag and wakes the watch;
 * Wait clears the flag as it reads it, so a request ends a single wait.
 */
#include "reader_events.h"

#include <algorithm>

namespace sdsc::pcsc {

ReaderEvents::ReaderEvents(const std::string& deviceName, const char* portDirectory, LogLine log, InotifyInit init)
    : label_(deviceName),
      log_(log),
      entry_(PortEntryOf(deviceName, portDirectory)),
      watch_(entry_.value_or(PortEntry{}), init) {}

void ReaderEvents::Stop() {
  // Set before the wake, so that the woken thread finds the flag instead of going back to sleep.
  stopRequested_.store(true);
  watch_.Wake();
}

bool ReaderEvents::StartWatching() {
  const bool started = entry_.has_value() && watch_.Start();
  if (started && fellBack_) {
    if (log_ != nullptr) log_("%s: watching the port directory %s again", label_.c_str(), entry_->directory.c_str());
    fellBack_ = false;
  }
  if (!started && !fellBack_) {
    const std::string why = entry_.has_value() ? watch_.failure() : "the device name has no port COM1 to COM255";
    if (log_ != nullptr) {
      log_("%s: cannot watch the port directory (%s): polling every %lld ms instead", label_.c_str(), why.c_str(),
           static_cast<long long>(kPcscdPollInterval.count()));
    }
    fellBack_ = true;
  }
  return started;
}

long ReaderEvents::Wait(EventSource& reader, std::chrono::milliseconds limit) {
  // Watching first: what changes from the first call on is seen.
  const bool watching = StartWatching();
  if (stopRequested_.exchange(false)) return kAskPresenceNow;
  if (!watching) return kPollInstead;
  const Clock::time_point end =
      Clock::now() + std::max(std::min(limit, reader.LongestWait()), std::chrono::milliseconds(0));
  for (;;) {
    if (stopRequested_.exchange(false)) return kAskPresenceNow;
    const Clock::time_point now = Clock::now();
    const Clock::duration next = reader.UntilNextQuestion();
    if (next <= Clock::duration::zero() || now >= end) return kAskPresenceNow;
    // Comparing with the time left avoids adding Clock::duration::max() to now, which would
    // overflow.
    const Clock::time_point until = next >= end - now ? end : now + next;
    // Rounded up: 0.3 ms left becomes 1 ms, not a zero wait that would spin until the due time.
    switch (watch_.Wait(std::chrono::ceil<std::chrono::milliseconds>(until - now))) {
      case PortWake::Changed:
        reader.PortEntryChanged(PortEntryPresent(*entry_));
        return kAskPresenceNow;
      case PortWake::Woken:
      case PortWake::TimedOut:
        break;
      case PortWake::Failed:
        StartWatching();
        return kPollInstead;
    }
  }
}

}  // namespace sdsc::pcsc
