#include "phone_reader.h"

#include <ifdhandler.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "atr_structure.h"
#include "brevoxa_sm.h"
#include "driver_log.h"
#include "lock_directory.h"
#include "result_mapping.h"

namespace sdsc::pcsc {
namespace {

// The library's answer to reset is at most 64 bytes.
constexpr uint32_t kLibraryMaxAtr = 64;
// Passed to the phone agent with every APDU, as sdsc does by default.
constexpr uint32_t kTransmitParam = 0;

// What the reader's thread is asked to do.
enum class Task {
  None,
  Connect,    // a held reader's look at an unconnected phone
  Check,      // one cheap command on the connection
  Visit,      // a give-back reader's look: connect, and disconnect again
  PowerUp,    // connect when needed, reset the card
  PowerDown,  // nothing of its own: a give-back reader disconnects after it
  Release,    // nothing of its own: a connection found gone is given back after it
  Transmit,   // one APDU
};

using WaitClock = std::chrono::steady_clock;

// Set before the first reader's thread starts, never cleared.
std::atomic<bool> gReaderThreadsStarted{false};

// The polling function's answers are pcscd's own codes.
static_assert(kAskPresenceNow == IFD_SUCCESS && kPollInstead == IFD_ERROR_NOT_SUPPORTED);

}  // namespace

// The reader's state, shared by pcscd's threads (through the Reader) and the
// reader's own thread, which keeps it alive while it still runs.
struct Reader::Shared {
  Shared(ReaderOptions readerOptions, NowFunction nowFunction, PresenceTiming timing, ReaderWaits readerWaits,
         PausePoint pausePoint)
      : options(std::move(readerOptions)),
        now(nowFunction),
        waits(readerWaits),
        pause(pausePoint),
        events(options.deviceName, std::getenv(kPortDirectoryEnvironment), &LogError),
        tracker(options.sharing, timing) {
    // Reserved here: an APDU is copied in without allocating.
    command.reserve(kMaxCommandApdu);
  }

  const ReaderOptions options;
  const NowFunction now;
  const ReaderWaits waits;
  const PausePoint pause;
  // pcscd's event thread waits in it; the reader's thread wakes it.
  ReaderEvents events;

  std::mutex mutex;
  std::condition_variable wake;  // to the reader's thread: a task, or the close
  std::condition_variable done;  // to callers: a task finished, or the thread ended

  // Under `mutex`.
  PresenceTracker tracker;
  bool connected = false;
  bool powered = false;
  // Kept without allocating: nothing in a power-up can throw into pcscd.
  std::array<uint8_t, kMaxAtr> atr{};
  size_t atrLength = 0;
  Task given = Task::None;    // handed over, not yet taken
  Task running = Task::None;  // being done by the reader's thread
  uint64_t finished = 0;      // tasks done so far
  // The caller of the running power-up stopped waiting and has counted it
  // as failed: its late result must not power the card.
  bool abandoned = false;
  bool closing = false;
  bool ended = true;  // no thread runs (yet, or any more)
  // How often the port entry was seen to go, and that count when the
  // running task started: a task that the entry's loss overtook (a connect
  // or a card's reset that returns after it) must not show the phone
  // connected, present or powered.
  uint64_t entryLosses = 0;
  uint64_t entryLossesAtTask = 0;
  // What the last look at the port entry found (a presence poll's).
  enum class Entry { Unknown, Present, Gone } entry = Entry::Unknown;
  // The tty the entry led to when the connection was made (0: not known,
  // or no connection): an entry that leads elsewhere now was re-pointed.
  dev_t connectedDevice = 0;
  long outcome = IFD_SUCCESS;  // the IFD code of the last power-up or APDU
  // What the last presence poll answered, for the event thread.
  bool answered = false;
  bool reportedPresent = false;
  // The APDU of a Transmit task and its response; written by the caller
  // before the task is given and by the thread before it finishes.
  std::vector<uint8_t> command;
  std::array<uint8_t, kMaxResponseApdu> response;
  size_t responseLength = 0;

  // The reader's thread's own.
  SDSC_HANDLE handle = nullptr;
  // A disconnect failed: the library may still remember the connection.
  bool staleConnection = false;
};

namespace {

using Shared = Reader::Shared;
using Lock = std::unique_lock<std::mutex>;

bool Idle(const Shared& s) { return s.given == Task::None && s.running == Task::None; }

// The port entry went while the running task was under way; under the lock.
bool OvertakenByUnplug(const Shared& s) { return s.entryLosses != s.entryLossesAtTask; }

void Pause(const Shared& s, const char* place) {
  if (s.pause != nullptr) s.pause(place);
}

// --- The reader's thread: every call into the library.

// Each library call: the readers' lock directory is checked before it and
// the call counted while it runs, so that no repair of the directory takes a
// lock from under it (lock_directory.h).
template <typename Call>
uint32_t CallLibrary(Call call) {
  const LockDirectoryUse use;
  return call();
}

uint32_t ConnectPhone(Shared& s) {
  if (s.handle != nullptr) return SDSC_SUCCESS;
  const dev_t before = s.events.EntryDevice();
  SDSC_HANDLE handle = nullptr;
  uint32_t result = CallLibrary([&] { return SDSCConnectDev_SM(s.options.deviceName.c_str(), &handle); });
  if (s.staleConnection && (result == SDSC_ERR_DEVICE_REMOVED || result == SDSC_ERR_COMMUNICATION)) {
    // The last disconnect failed, so the library still remembered that
    // connection; this connect found it dead and dropped it, and the next
    // one opens the device afresh.
    result = CallLibrary([&] { return SDSCConnectDev_SM(s.options.deviceName.c_str(), &handle); });
  }
  s.staleConnection = false;
  Pause(s, "connect-returned");
  if (result == SDSC_SUCCESS) {
    s.handle = handle;
    const dev_t after = s.events.EntryDevice();
    Lock lock(s.mutex);
    if (before != after) {
      // The entry was re-pointed while the library opened it: which phone
      // the connection has is not known. Given back, as after an unplug,
      // and the entry's phone is looked at again at once.
      ++s.entryLosses;
      s.tracker.LookRequested();
    }
    // The phone was unplugged while the library connected it: the
    // connection is given back after the task, not shown.
    if (OvertakenByUnplug(s)) return SDSC_ERR_DEVICE_REMOVED;
    s.connected = true;
    s.connectedDevice = after;
  }
  return result;
}

// No connection, no card power, no ATR; under the reader's lock.
void ForgetConnectionLocked(Shared& s) {
  s.connected = false;
  s.connectedDevice = 0;
  s.powered = false;
  s.atrLength = 0;
}

void DisconnectPhone(Shared& s) {
  {
    Lock lock(s.mutex);
    ForgetConnectionLocked(s);
  }
  if (s.handle == nullptr) return;
  if (CallLibrary([&] { return SDSCDisconnectDev_SM(s.handle); }) != SDSC_SUCCESS) s.staleConnection = true;
  s.handle = nullptr;
}

// The phone was found gone: shown at once; the connection is given back
// after the task has finished, so that neither the caller nor the reader's
// polls wait for that disconnect, which may have to wait for the library.
void LoseConnectionLocked(Shared& s) {
  ForgetConnectionLocked(s);
  s.tracker.Observed(s.now(), false);
}

void Observe(Shared& s, bool present) {
  Lock lock(s.mutex);
  s.tracker.Observed(s.now(), present && !OvertakenByUnplug(s));
}

void CheckPhone(Shared& s) {
  // The card's I/O type: one short exchange, the cheapest command there is.
  uint32_t scioType = 0;
  const uint32_t result = CallLibrary([&] { return SDSCGetSCIOType_SM(s.handle, &scioType); });
  if (MeansPhoneGone(result) || result == SDSC_ERR_COMMUNICATION) {
    Lock lock(s.mutex);
    LoseConnectionLocked(s);
    return;
  }
  // Answered, perhaps with a status word of the agent's own: still there.
  Observe(s, true);
}

void PowerUpCard(Shared& s) {
  uint32_t result = ConnectPhone(s);
  std::array<uint8_t, kLibraryMaxAtr> buffer{};
  uint32_t length = static_cast<uint32_t>(buffer.size());
  if (result == SDSC_SUCCESS) result = CallLibrary([&] { return SDSCResetCard_SM(s.handle, buffer.data(), &length); });
  Pause(s, "reset-returned");
  if (result != SDSC_SUCCESS && MeansPhoneGone(result)) {
    Lock lock(s.mutex);
    s.outcome = IFD_ERROR_POWER_ACTION;
    LoseConnectionLocked(s);
    return;
  }
  // PC/SC has room for 33 bytes of ATR, and a card without one, or with one
  // that is not built as an ATR, cannot be used: failed power-ups all.
  const bool usable = result == SDSC_SUCCESS && length <= kMaxAtr && IsWellFormedAtr(buffer.data(), length);
  Lock lock(s.mutex);
  if (OvertakenByUnplug(s)) {
    // The phone was unplugged during the reset: no card to power, and the
    // connection is given back after the task.
    s.outcome = IFD_ERROR_POWER_ACTION;
    LoseConnectionLocked(s);
    return;
  }
  if (!usable || s.abandoned) {
    // An abandoned power-up was counted as failed by its caller already.
    if (!s.abandoned) s.tracker.PowerUpFailed(s.now());
    s.outcome = IFD_ERROR_POWER_ACTION;
    return;
  }
  std::copy(buffer.begin(), buffer.begin() + length, s.atr.begin());
  s.atrLength = length;
  s.powered = true;
  s.tracker.PowerUpSucceeded();
  s.tracker.Observed(s.now(), true);
  s.outcome = IFD_SUCCESS;
}

void TransmitApdu(Shared& s) {
  uint32_t length = static_cast<uint32_t>(s.response.size());
  const uint32_t result = CallLibrary([&] {
    return SDSCTransmitEx_SM(s.handle, s.command.data(), static_cast<uint32_t>(s.command.size()), kTransmitParam,
                             s.response.data(), &length);
  });
  Lock lock(s.mutex);
  if (MeansPhoneGone(result)) {
    s.outcome = IfdResponseFor(result);
    LoseConnectionLocked(s);
    return;
  }
  if (result != SDSC_SUCCESS) {
    s.tracker.CommandFailed();
    s.outcome = IfdResponseFor(result);
  } else if (length < 2) {
    // Every response APDU ends in a status word: without one the exchange
    // failed.
    s.tracker.CommandFailed();
    s.outcome = IFD_COMMUNICATION_ERROR;
  } else {
    s.responseLength = length;
    s.outcome = IFD_SUCCESS;
  }
}

// One task; the disconnect that may follow it comes after the caller has
// its answer.
void Perform(Shared& s, Task task) {
  switch (task) {
    case Task::None:
    case Task::PowerDown:
    case Task::Release:
      break;
    case Task::Connect:
    case Task::Visit:
      Observe(s, ConnectPhone(s) == SDSC_SUCCESS);
      break;
    case Task::Check:
      if (s.handle != nullptr) {
        CheckPhone(s);
      } else {
        Observe(s, false);
      }
      break;
    case Task::PowerUp:
      PowerUpCard(s);
      break;
    case Task::Transmit:
      if (s.handle != nullptr) {
        TransmitApdu(s);
      } else {
        Lock lock(s.mutex);
        s.outcome = IFD_ICC_NOT_PRESENT;
      }
      break;
  }
}

// After a task: a connection found gone is given back, and a give-back
// reader holds the port only while the card is powered. Under the lock.
bool DisconnectDue(const Shared& s) {
  if (s.handle == nullptr) return false;
  if (!s.connected) return true;
  return s.options.sharing == Sharing::GiveBack && !s.powered;
}

void RunReader(std::shared_ptr<Shared> shared) {
  Shared& s = *shared;
  Lock lock(s.mutex);
  for (;;) {
    s.wake.wait(lock, [&s] { return s.given != Task::None || s.closing; });
    if (s.closing) break;
    const Task task = s.given;
    s.given = Task::None;
    s.running = task;
    s.entryLossesAtTask = s.entryLosses;
    lock.unlock();
    Perform(s, task);
    lock.lock();
    ++s.finished;
    s.done.notify_all();
    if (DisconnectDue(s)) {
      lock.unlock();
      DisconnectPhone(s);
      lock.lock();
    }
    s.running = Task::None;
    s.abandoned = false;
    s.done.notify_all();
    // pcscd's event thread looks at the reader again; an APDU that went
    // well changes nothing it answers.
    if (task != Task::Transmit || s.outcome != IFD_SUCCESS) s.events.Notify();
  }
  lock.unlock();
  // The close: the phone agent closes the card, the port is freed.
  DisconnectPhone(s);
  lock.lock();
  s.ended = true;
  s.done.notify_all();
}

// --- pcscd's side.

enum class Outcome { Finished, TimedOut, Closed };

// Waits for `ready` until `deadline` (none: without end).
template <typename Predicate>
bool WaitUntil(Lock& lock, Shared& s, const WaitClock::time_point* deadline, Predicate ready) {
  if (deadline == nullptr) {
    s.done.wait(lock, ready);
    return true;
  }
  return s.done.wait_until(lock, *deadline, ready);
}

// Waits until the reader's thread is free.
Outcome WaitFree(Lock& lock, Shared& s, const WaitClock::time_point* deadline) {
  const bool ready = WaitUntil(lock, s, deadline, [&s] { return Idle(s) || s.closing || s.ended; });
  if (s.closing || s.ended) return Outcome::Closed;
  return ready ? Outcome::Finished : Outcome::TimedOut;
}

// Gives the free thread `task` and waits for it to be done.
Outcome GiveAndWait(Lock& lock, Shared& s, Task task, const WaitClock::time_point* deadline) {
  s.given = task;
  const uint64_t ticket = s.finished + 1;
  s.wake.notify_one();
  const bool ready = WaitUntil(lock, s, deadline, [&s, ticket] { return s.finished >= ticket || s.ended; });
  if (s.finished >= ticket) return Outcome::Finished;
  return ready ? Outcome::Closed : Outcome::TimedOut;
}

// A look, when the thread is free; never waited for.
void Offer(Shared& s, Task task) {
  if (!Idle(s) || s.closing || s.ended) return;
  s.given = task;
  s.wake.notify_one();
}

// The port entry went: the card shows as removed at once, a task under way
// cannot show it back, and the reader's thread gives the connection back.
// Under the lock.
void EntryGoneLocked(Shared& s) {
  s.entry = Shared::Entry::Gone;
  ++s.entryLosses;
  LoseConnectionLocked(s);
  Offer(s, Task::Release);
}

// The port entry is back or replaced: the phone is looked at at once, and a
// phone that did not answer is retried from the shortest interval again.
void EntryBackLocked(Shared& s) {
  s.entry = Shared::Entry::Present;
  s.tracker.LookRequested();
}

// The entry leads to a tty (`device`) other than the connection's: another
// phone's, as when two phones' COM numbers are swapped in the udev rule.
// The connection's phone is no longer this reader's: it goes as at an
// unplug, and the entry's new phone is looked at at once. Under the lock.
bool LeadsElsewhereLocked(const Shared& s, dev_t device) {
  return s.connected && s.connectedDevice != 0 && device != 0 && device != s.connectedDevice;
}

void FollowEntryLocked(Shared& s, dev_t device) {
  if (LeadsElsewhereLocked(s, device)) EntryGoneLocked(s);
  EntryBackLocked(s);
}

}  // namespace

bool ReaderThreadsStarted() { return gReaderThreadsStarted.load(); }

Reader::Reader(ReaderOptions options, NowFunction now, PresenceTiming timing, ReaderWaits waits, PausePoint pause)
    : shared_(std::make_shared<Shared>(std::move(options), now, timing, waits, pause)) {}

Reader::~Reader() { Close(); }

const ReaderOptions& Reader::options() const { return shared_->options; }

bool Reader::Open() {
  Shared& s = *shared_;
  Lock lock(s.mutex);
  if (!s.ended || s.closing) return !s.closing;
  if (s.options.sharing == Sharing::Hold) s.given = Task::Connect;
  gReaderThreadsStarted.store(true);
  try {
    std::thread(RunReader, shared_).detach();
  } catch (const std::system_error&) {
    s.given = Task::None;
    return false;
  }
  s.ended = false;
  return true;
}

void Reader::Close() {
  Shared& s = *shared_;
  Lock lock(s.mutex);
  // Waited for once: the destructor after an explicit close does not again.
  if (s.closing) return;
  s.closing = true;
  s.wake.notify_all();
  s.done.notify_all();
  if (!s.done.wait_for(lock, s.waits.busyAtClose, [&s] { return s.running == Task::None || s.ended; })) return;
  s.done.wait_for(lock, s.waits.disconnect, [&s] { return s.ended; });
}

long Reader::PowerUp(uint8_t* atr, size_t* atrLength) {
  Shared& s = *shared_;
  Lock lock(s.mutex);
  s.powered = false;
  s.atrLength = 0;
  const WaitClock::time_point deadline = WaitClock::now() + s.waits.powerUp;
  Outcome outcome = WaitFree(lock, s, &deadline);
  if (outcome == Outcome::Finished) outcome = GiveAndWait(lock, s, Task::PowerUp, &deadline);
  if (outcome == Outcome::TimedOut) {
    // The phone takes too long: a failed power-up, shown as the card's
    // removal for a while; the thread finishes with the phone meanwhile.
    if (s.given == Task::PowerUp) s.given = Task::None;
    if (s.running == Task::PowerUp) s.abandoned = true;
    s.tracker.PowerUpFailed(s.now());
    return IFD_ERROR_POWER_ACTION;
  }
  if (outcome == Outcome::Closed) return IFD_ERROR_POWER_ACTION;
  if (s.outcome != IFD_SUCCESS) return s.outcome;
  if (s.atrLength > *atrLength) {
    *atrLength = 0;
    return IFD_ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(atr, s.atr.data(), s.atrLength);
  *atrLength = s.atrLength;
  return IFD_SUCCESS;
}

long Reader::PowerDown() {
  Shared& s = *shared_;
  Lock lock(s.mutex);
  // Nothing goes to the card: the next power-up resets it anyway.
  s.powered = false;
  s.atrLength = 0;
  if (s.options.sharing != Sharing::GiveBack) return IFD_SUCCESS;
  // The give-back reader's thread disconnects after its task; one that is
  // busy does so when it is done.
  const WaitClock::time_point deadline = WaitClock::now() + s.waits.disconnect;
  if (WaitFree(lock, s, &deadline) == Outcome::Finished &&
      GiveAndWait(lock, s, Task::PowerDown, &deadline) == Outcome::Finished) {
    WaitFree(lock, s, &deadline);
  }
  return IFD_SUCCESS;
}

long Reader::Transmit(const uint8_t* command, size_t commandLength, uint8_t* response, size_t* responseLength) {
  Shared& s = *shared_;
  const size_t capacity = *responseLength;
  *responseLength = 0;
  Lock lock(s.mutex);
  if (!s.powered || !s.connected) return IFD_ICC_NOT_PRESENT;
  if (commandLength > kMaxCommandApdu || (command == nullptr && commandLength != 0)) return IFD_COMMUNICATION_ERROR;
  // A command waits as long as the library takes with it.
  if (WaitFree(lock, s, nullptr) != Outcome::Finished) return IFD_COMMUNICATION_ERROR;
  if (!s.powered || !s.connected) return IFD_ICC_NOT_PRESENT;
  s.command.assign(command, command + commandLength);
  if (GiveAndWait(lock, s, Task::Transmit, nullptr) != Outcome::Finished) return IFD_COMMUNICATION_ERROR;
  if (s.outcome != IFD_SUCCESS) return s.outcome;
  if (s.responseLength > capacity) return IFD_ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(response, s.response.data(), s.responseLength);
  *responseLength = s.responseLength;
  return IFD_SUCCESS;
}

long Reader::Presence() {
  Shared& s = *shared_;
  // The readers' lock directory is looked at between the library calls too,
  // so that it is closed again soon after something opened it.
  KeepPrivateLockDirectory();
  Lock lock(s.mutex);
  if (s.closing) return IFD_ICC_NOT_PRESENT;
  // A stat, nothing for a device name without a port entry. Only what
  // changed since the last look counts: the event thread tells the same
  // changes, and a phone whose entry stays away is retried as the tracker
  // says.
  if (s.events.HasEntry()) {
    using Entry = Shared::Entry;
    const dev_t device = s.events.EntryDevice();
    const Entry entry = device != 0 ? Entry::Present : Entry::Gone;
    if (s.entry == Entry::Present && entry == Entry::Gone) {
      EntryGoneLocked(s);
    } else if (entry == Entry::Present && (s.entry == Entry::Gone || LeadsElsewhereLocked(s, device))) {
      FollowEntryLocked(s, device);
    }
    s.entry = entry;
  }
  s.answered = true;
  switch (s.tracker.Next(s.now(), s.connected, s.powered)) {
    case PresenceStep::ReportPresent:
      s.reportedPresent = true;
      return IFD_ICC_PRESENT;
    case PresenceStep::ReportAbsent:
      s.reportedPresent = false;
      return IFD_ICC_NOT_PRESENT;
    case PresenceStep::Check:
      Offer(s, Task::Check);
      break;
    case PresenceStep::Connect:
      Offer(s, Task::Connect);
      break;
    case PresenceStep::Visit:
      Offer(s, Task::Visit);
      break;
  }
  s.reportedPresent = s.tracker.present();
  return s.reportedPresent ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}

long Reader::WaitForEvent(std::chrono::milliseconds limit) { return shared_->events.Wait(*this, limit); }

void Reader::StopEvents() { shared_->events.Stop(); }

// A change of the answer, or a look that is due and can be handed over,
// means pcscd should ask at once; a look the thread is busy with, or any
// task, wakes the event thread when it ends. While the port entry is known
// to be gone and no connection holds the phone, only the entry's return (or
// pcscd's limit) wakes. A look falls due one poll interval after the
// tracker's time, as pcscd's polls met the looks (at the first poll after
// that time, its outcome shown by the next): no phone is looked at more
// often than with pcscd's polling. One asked for (a failed command, the
// port entry back) is taken at once.
Clock::duration Reader::UntilNextQuestion() {
  constexpr Clock::duration kAtOnce = Clock::duration::zero();
  constexpr Clock::duration kNever = Clock::duration::max();
  Shared& s = *shared_;
  Lock lock(s.mutex);
  if (s.closing) return kNever;
  const Clock::time_point now = s.now();
  const bool entryGone = !s.connected && s.events.watching() && !s.events.EntryPresent();
  const bool busy = !Idle(s);
  Clock::time_point due = s.tracker.LookDue(s.connected, s.powered);
  if (due != Clock::time_point::min() && due != Clock::time_point::max()) due += kPcscdPollInterval;
  const PresenceStep step = s.tracker.Next(now, s.connected, s.powered);
  if (step == PresenceStep::ReportPresent || step == PresenceStep::ReportAbsent) {
    if (!s.answered || (step == PresenceStep::ReportPresent) != s.reportedPresent) return kAtOnce;
  } else if (!busy && !entryGone && now >= due) {
    return kAtOnce;
  }
  if (entryGone || busy || due == Clock::time_point::max()) return kNever;
  return due <= now ? kAtOnce : due - now;
}

// Gone: the card shows as removed at once, in a session too, and the
// reader's thread gives the connection back (the tty has hung up: nothing
// waits). Back or replaced: the phone is looked at at once.
void Reader::PortEntryChanged(bool present) {
  Shared& s = *shared_;
  Lock lock(s.mutex);
  if (present) {
    FollowEntryLocked(s, s.events.EntryDevice());
  } else {
    EntryGoneLocked(s);
  }
}

// pcscd powers an unused card down when a wait returns after its grace
// period; a give-back reader then frees the port. While its card is powered
// the wait lasts pcscd's poll interval at most, so that the port is given
// back as soon after the last client as without the event thread.
std::chrono::milliseconds Reader::LongestWait() {
  Shared& s = *shared_;
  Lock lock(s.mutex);
  if (s.options.sharing == Sharing::GiveBack && s.powered) return kPcscdPollInterval;
  return std::chrono::milliseconds::max();
}

std::vector<uint8_t> Reader::Atr() {
  Shared& s = *shared_;
  Lock lock(s.mutex);
  return std::vector<uint8_t>(s.atr.begin(), s.atr.begin() + s.atrLength);
}

bool Reader::WaitIdle(std::chrono::milliseconds limit) {
  Shared& s = *shared_;
  Lock lock(s.mutex);
  return s.done.wait_for(lock, limit, [&s] { return Idle(s) || s.ended; });
}

}  // namespace sdsc::pcsc
