#include "presence_tracker.h"

#include <algorithm>

namespace sdsc::pcsc {

PresenceStep PresenceTracker::Next(Clock::time_point now, bool connected, bool sessionOn) const {
  if (failures_ > 0 && now < backoffUntil_) return PresenceStep::ReportAbsent;
  const bool due = now >= LookDue(connected, sessionOn);
  if (connected) {
    // During a session the card is there until a command shows otherwise.
    if (due) return PresenceStep::Check;
    if (sessionOn) return PresenceStep::ReportPresent;
    return present_ ? PresenceStep::ReportPresent : PresenceStep::ReportAbsent;
  }
  if (due) return sharing_ == Sharing::Hold ? PresenceStep::Connect : PresenceStep::Visit;
  // A held reader without a connection has no phone; a give-back reader
  // answers from its last visit.
  if (sharing_ == Sharing::Hold) return PresenceStep::ReportAbsent;
  return present_ ? PresenceStep::ReportPresent : PresenceStep::ReportAbsent;
}

Clock::time_point PresenceTracker::LookDue(bool connected, bool sessionOn) const {
  if (connected && sessionOn && !lookRequested_) return Clock::time_point::max();
  const Clock::time_point due = !looked_ || lookRequested_ ? Clock::time_point::min() : nextLook_;
  return failures_ > 0 ? std::max(due, backoffUntil_) : due;
}

void PresenceTracker::Observed(Clock::time_point now, bool present) {
  present_ = present;
  looked_ = true;
  lookRequested_ = false;
  if (present) {
    missesInRow_ = 0;
    nextLook_ = now + (sharing_ == Sharing::Hold ? timing_.idleCheck : timing_.visit);
    return;
  }
  const unsigned shift = std::min(missesInRow_, 16u);
  if (missesInRow_ < 32) ++missesInRow_;
  nextLook_ = now + std::min<std::chrono::milliseconds>(timing_.absentRetry * (1LL << shift), timing_.maxAbsentRetry);
}

void PresenceTracker::PowerUpFailed(Clock::time_point now) {
  ++failures_;
  const unsigned shift = std::min(failures_ - 1, 16u);
  const auto backoff = std::min<std::chrono::milliseconds>(timing_.firstBackoff * (1LL << shift), timing_.maxBackoff);
  backoffUntil_ = now + backoff;
  present_ = false;
  looked_ = true;
  lookRequested_ = false;
  // Looked at again as soon as the back-off ends.
  nextLook_ = backoffUntil_;
}

}  // namespace sdsc::pcsc
