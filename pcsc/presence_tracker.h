// When a reader looks at its phone. pcscd asks for the card's presence every
// 400 ms; answering each poll with traffic to the phone would keep the
// phone agent busy for nothing, so the tracker decides, from what the reader
// last saw and the time, whether a poll is answered from memory or needs a
// look at the phone, and how long repeated power-up failures keep the card
// reported as removed.
#pragma once

#include <chrono>

namespace sdsc::pcsc {

using Clock = std::chrono::steady_clock;

// How a reader shares its phone with direct users of the library.
enum class Sharing {
  Hold,      // connected from the start, the port held for pcscd's lifetime
  GiveBack,  // connected only while a client session is on
};

enum class PresenceStep {
  ReportPresent,  // answer from memory, no traffic
  ReportAbsent,   // answer from memory, no traffic
  Check,          // one cheap command on the open connection
  Connect,        // try to connect the phone (held reader, no connection)
  Visit,          // connect and disconnect again (give-back reader, idle)
};

struct PresenceTiming {
  std::chrono::milliseconds idleCheck{1200};  // a held, idle, connected phone
  std::chrono::milliseconds visit{1600};      // a give-back reader's idle phone
  // A phone that was not there (no port entry, or nothing answers on its
  // port): retried after absentRetry, then after twice as long with each
  // miss in a row, up to maxAbsentRetry, so that phones that do not answer
  // do not keep the library's machine-wide list mutex busy; a change of the
  // port entry starts again at once.
  std::chrono::milliseconds absentRetry{1000};
  std::chrono::milliseconds maxAbsentRetry{16000};
  std::chrono::milliseconds firstBackoff{1000};
  std::chrono::milliseconds maxBackoff{32000};
};

class PresenceTracker {
 public:
  explicit PresenceTracker(Sharing sharing, PresenceTiming timing = {}) : sharing_(sharing), timing_(timing) {}

  // What to do for a presence poll at `now`. `connected`: the reader has a
  // connection; `sessionOn`: the card is powered for a client.
  PresenceStep Next(Clock::time_point now, bool connected, bool sessionOn) const;

  // The outcome of a Check, Connect or Visit (or of a connection lost in a
  // command): whether the phone and its card answered.
  void Observed(Clock::time_point now, bool present);
  // A command failed without showing the phone gone, or the phone's port
  // entry appeared or was replaced: the next poll looks (once a power-up
  // back-off has ended).
  void CommandFailed() { lookRequested_ = true; }
  // The port entry appeared or was replaced: a phone that did not answer is
  // looked at now and retried from the shortest interval again.
  void LookRequested() {
    lookRequested_ = true;
    missesInRow_ = 0;
  }
  // From when on Next() asks for a look (Check, Connect or Visit) while the
  // reader stays as it is: a reader's event thread sleeps until then unless
  // an event comes first. time_point::max() when no look comes by itself
  // (a session on a connected phone).
  Clock::time_point LookDue(bool connected, bool sessionOn) const;
  // A power-up failed with the phone there: the card is reported removed for
  // a time that doubles with each failure in a row, then present again, so
  // that pcscd starts afresh with it.
  void PowerUpFailed(Clock::time_point now);
  void PowerUpSucceeded() { failures_ = 0; }

  bool present() const { return present_; }
  unsigned failures() const { return failures_; }
  unsigned missesInRow() const { return missesInRow_; }
  Clock::time_point backoffUntil() const { return backoffUntil_; }

 private:
  Sharing sharing_;
  PresenceTiming timing_;
  bool present_ = false;
  bool lookRequested_ = false;
  bool looked_ = false;  // nothing is known before the first look
  Clock::time_point nextLook_{};
  unsigned missesInRow_ = 0;  // looks in a row that found no phone
  unsigned failures_ = 0;
  Clock::time_point backoffUntil_{};
};

}  // namespace sdsc::pcsc
