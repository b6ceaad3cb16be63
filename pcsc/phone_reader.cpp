#include "phone_reader.h"

#include <ifdhandler.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "driver_log.h"
#include "result_mapping.h"

namespace sdsc::pcsc {
namespace {

// The library's answer to reset is at most 64 bytes.
constexpr uint32_t kLibraryMaxAtr = 64;
// pcscd's own rhythm of presence polls without an event thread.
constexpr std::chrono::milliseconds kPcscdPollInterval{400};
// Passed to the phone agent with every APDU, as sdsc does by default.
constexpr uint32_t kTransmitParam = 0;

}  // namespace

Reader::Reader(ReaderOptions options, NowFunction now, PresenceTiming timing)
    : options_(std::move(options)),
      now_(now),
      tracker_(options_.sharing, timing),
      events_(options_.deviceName, std::getenv(kPortDirectoryEnvironment), &LogError) {}

Reader::~Reader() {
  std::lock_guard<std::mutex> lock(mutex_);
  DisconnectLocked();
}

void Reader::Open() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (options_.sharing != Sharing::Hold) return;
  const uint32_t result = ConnectLocked();
  tracker_.Observed(now_(), result == SDSC_SUCCESS);
}

uint32_t Reader::ConnectLocked() {
  if (handle_ != nullptr) return SDSC_SUCCESS;
  SDSC_HANDLE handle = nullptr;
  uint32_t result = SDSCConnectDev_SM(options_.deviceName.c_str(), &handle);
  if (staleConnection_ && (result == SDSC_ERR_DEVICE_REMOVED || result == SDSC_ERR_COMMUNICATION)) {
    // The last disconnect failed, so the library still remembered that
    // connection; this connect found it dead and dropped it, and the next
    // one opens the device afresh.
    result = SDSCConnectDev_SM(options_.deviceName.c_str(), &handle);
  }
  staleConnection_ = false;
  if (result == SDSC_SUCCESS) handle_ = handle;
  return result;
}

void Reader::DisconnectLocked() {
  powered_ = false;
  atrLength_ = 0;
  if (handle_ == nullptr) return;
  if (SDSCDisconnectDev_SM(handle_) != SDSC_SUCCESS) staleConnection_ = true;
  handle_ = nullptr;
}

bool Reader::CheckLocked() {
  // The card's I/O type: one short exchange, the cheapest command there is.
  uint32_t scioType = 0;
  const uint32_t result = SDSCGetSCIOType_SM(handle_, &scioType);
  if (result == SDSC_SUCCESS) return true;
  if (MeansPhoneGone(result) || result == SDSC_ERR_COMMUNICATION) {
    DisconnectLocked();
    return false;
  }
  // The phone agent answered, with a status word of its own: still there.
  return true;
}

bool Reader::VisitLocked() {
  if (ConnectLocked() != SDSC_SUCCESS) return false;
  DisconnectLocked();
  return true;
}

long Reader::PowerUp(uint8_t* atr, size_t* atrLength) {
  std::lock_guard<std::mutex> lock(mutex_);
  powered_ = false;
  atrLength_ = 0;
  uint32_t result = ConnectLocked();
  std::array<uint8_t, kLibraryMaxAtr> buffer{};
  uint32_t length = static_cast<uint32_t>(buffer.size());
  if (result == SDSC_SUCCESS) result = SDSCResetCard_SM(handle_, buffer.data(), &length);
  if (result != SDSC_SUCCESS) {
    if (MeansPhoneGone(result)) {
      DisconnectLocked();
      tracker_.Observed(now_(), false);
    } else {
      if (options_.sharing == Sharing::GiveBack) DisconnectLocked();
      tracker_.PowerUpFailed(now_());
    }
    NotifyIfChangedLocked();
    return IFD_ERROR_POWER_ACTION;
  }
  // PC/SC has room for 33 bytes of ATR, and a card without one cannot be
  // used: both are failed power-ups.
  if (length == 0 || length > kMaxAtr) {
    if (options_.sharing == Sharing::GiveBack) DisconnectLocked();
    tracker_.PowerUpFailed(now_());
    NotifyIfChangedLocked();
    return IFD_ERROR_POWER_ACTION;
  }
  std::copy(buffer.begin(), buffer.begin() + length, atr_.begin());
  atrLength_ = length;
  powered_ = true;
  tracker_.PowerUpSucceeded();
  tracker_.Observed(now_(), true);
  if (atrLength_ > *atrLength) {
    *atrLength = 0;
    return IFD_ERROR_INSUFFICIENT_BUFFER;
  }
  std::memcpy(atr, atr_.data(), atrLength_);
  *atrLength = atrLength_;
  return IFD_SUCCESS;
}

long Reader::PowerDown() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Nothing goes to the card: the next power-up resets it anyway.
  powered_ = false;
  atrLength_ = 0;
  if (options_.sharing == Sharing::GiveBack) DisconnectLocked();
  return IFD_SUCCESS;
}

long Reader::Transmit(const uint8_t* command, size_t commandLength, uint8_t* response, size_t* responseLength) {
  std::lock_guard<std::mutex> lock(mutex_);
  const size_t capacity = *responseLength;
  *responseLength = 0;
  if (!powered_ || handle_ == nullptr) return IFD_ICC_NOT_PRESENT;
  if (commandLength > kMaxCommandApdu || (command == nullptr && commandLength != 0)) return IFD_COMMUNICATION_ERROR;
  std::array<uint8_t, kMaxResponseApdu> buffer;
  uint32_t length = static_cast<uint32_t>(buffer.size());
  const uint32_t result =
      SDSCTransmitEx_SM(handle_, command, static_cast<uint32_t>(commandLength), kTransmitParam, buffer.data(), &length);
  if (result != SDSC_SUCCESS) {
    if (MeansPhoneGone(result)) {
      DisconnectLocked();
      tracker_.Observed(now_(), false);
      NotifyIfChangedLocked();
    } else {
      tracker_.CommandFailed();
      events_.Notify();
    }
    return IfdResponseFor(result);
  }
  if (length > capacity) return IFD_ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(response, buffer.data(), length);
  *responseLength = length;
  return IFD_SUCCESS;
}

long Reader::Presence() {
  std::lock_guard<std::mutex> lock(mutex_);
  answered_ = true;
  switch (tracker_.Next(now_(), handle_ != nullptr, powered_)) {
    case PresenceStep::ReportPresent:
      reportedPresent_ = true;
      return IFD_ICC_PRESENT;
    case PresenceStep::ReportAbsent:
      reportedPresent_ = false;
      return IFD_ICC_NOT_PRESENT;
    case PresenceStep::Check: {
      const bool present = CheckLocked();
      tracker_.Observed(now_(), present);
      break;
    }
    case PresenceStep::Connect: {
      const bool present = ConnectLocked() == SDSC_SUCCESS;
      tracker_.Observed(now_(), present);
      break;
    }
    case PresenceStep::Visit: {
      const bool present = VisitLocked();
      tracker_.Observed(now_(), present);
      break;
    }
  }
  reportedPresent_ = tracker_.present();
  return reportedPresent_ ? IFD_ICC_PRESENT : IFD_ICC_NOT_PRESENT;
}

// The answer Presence would give now, against the one it gave: a change,
// or a look that is due, means pcscd should ask at once; otherwise the
// next look. While the port entry is known to be gone and no connection
// holds the phone, only the entry's return (or pcscd's limit) wakes.
Clock::time_point Reader::NextQuestion() {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool connected = handle_ != nullptr;
  const bool entryGone = !connected && events_.watching() && !events_.EntryPresent();
  const PresenceStep step = tracker_.Next(now_(), connected, powered_);
  if (step == PresenceStep::ReportPresent || step == PresenceStep::ReportAbsent) {
    if (!answered_ || (step == PresenceStep::ReportPresent) != reportedPresent_) return Clock::time_point::min();
  } else if (!entryGone) {
    return Clock::time_point::min();
  }
  if (entryGone) return Clock::time_point::max();
  return tracker_.LookDue(connected, powered_);
}

// Gone: the connection is dropped (the tty has hung up, nothing waits) and
// the card shows as removed, in a session too. Back or replaced: the phone
// is looked at at once.
void Reader::PortEntryChanged(bool present) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (present) {
    tracker_.LookRequested();
    return;
  }
  DisconnectLocked();
  tracker_.Observed(now_(), false);
}

// pcscd powers an unused card down when a wait returns after its grace
// period; a give-back reader then frees the port. While its card is powered
// the wait lasts pcscd's poll interval at most, so that the port is given
// back as soon after the last client as without the event thread.
std::chrono::milliseconds Reader::LongestWait() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (options_.sharing == Sharing::GiveBack && powered_) return kPcscdPollInterval;
  return std::chrono::milliseconds::max();
}

void Reader::NotifyIfChangedLocked() {
  if (answered_ && tracker_.present() != reportedPresent_) events_.Notify();
}

std::vector<uint8_t> Reader::Atr() {
  std::lock_guard<std::mutex> lock(mutex_);
  return std::vector<uint8_t>(atr_.begin(), atr_.begin() + atrLength_);
}

}  // namespace sdsc::pcsc
