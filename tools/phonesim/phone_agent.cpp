/*
 * Plays the phone's side of the link protocol over a byte stream. Feed collects bytes in input_,
 * and TakeMessage cuts off one message at a time. For an intact frame, Classify names the command
 * and phase from the pending state without changing it, and Process builds the response and moves
 * that state on. HandleFrame then lays scripted faults over the response, and SendFrame frames it
 * and keeps it for a resend. Commands of several exchanges share the pending members and
 * transmit_, which AbortSequences clears together.
 */
#include "tools/phonesim/phone_agent.h"

#include <algorithm>
#include <cstring>

#include "link/frame.h"
#include "link/protocol.h"
#include "link/wire_trace.h"
#include "tools/phonesim/scenario_text.h"

namespace sdsc::phonesim {

namespace {

constexpr uint8_t kMagicBytes[4] = {0xC3, 0x8A, 0xFC, 0x6A};
// The first bytes of a probe word, a frame and a resend request all differ, so TakeMessage can
// choose by the first byte alone.
constexpr uint8_t kResendBytes[4] = {0x01, 0x00, 0xFD, 0x00};

struct CommandInfo {
  uint32_t code;
  const char* wireName;   // as the dissector prints it
  const char* faultName;  // as scenarios name it
  // Payload size with the command word included. Process refuses any other size, except for
  // TRANSMIT, whose size depends on the phase.
  uint32_t requestLength;
  uint32_t responseLength;  // single-exchange commands and first phases
};

constexpr CommandInfo kCommands[] = {
    {SDSC_CMD_QUERY_CARD, "QUERY_CARD", "query", 4, 18},
    {SDSC_CMD_OPEN_CARD, "OPEN_CARD", "open", 10, 12},
    {SDSC_CMD_CLOSE_CARD, "CLOSE_CARD", "close", 8, 8},
    {SDSC_CMD_GET_FIRMWARE_VER, "GET_FIRMWARE_VER", "firmware", 8, 12 + SDSC_MAX_FIRMWARE_VERSION},
    {SDSC_CMD_GET_FLASH_ID, "GET_FLASH_ID", "flash", 8, 12 + SDSC_MAX_FLASH_ID},
    {SDSC_CMD_RESET_CARD, "RESET_CARD", "reset-card", 8, 12},
    {SDSC_CMD_RESET_CONTROLLER, "RESET_CONTROLLER", "reset-controller", 12, 8},
    {SDSC_CMD_TRANSMIT, "TRANSMIT", "transmit", 16, 8},
    {SDSC_CMD_GET_SDK_VERSION, "GET_SDK_VERSION", "sdk", 4, 12},
    {SDSC_CMD_GET_SCIO_TYPE, "GET_SCIO_TYPE", "scio", 8, 12},
};

const CommandInfo* FindCommand(uint32_t code) {
  for (const auto& c : kCommands)
    if (c.code == code) return &c;
  return nullptr;
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out(words.size() * 4);
  size_t i = 0;
  for (uint32_t w : words) StoreLe32(out.data() + 4 * i++, w);
  return out;
}

// Whether the bytes so far could still become the given word.
bool CouldBe(const std::vector<uint8_t>& input, const uint8_t* word, size_t wordSize) {
  // A short input is compared as far as it goes, so three matching bytes of a four-byte word still
  // answer true.
  size_t n = std::min(input.size(), wordSize);
  return std::memcmp(input.data(), word, n) == 0;
}

// Logs the zeros beyond the messages of an answer as one raw message.
void AddPadding(Answer* a) {
  // A Frame message logs the payload alone, so its overhead is added back; the other kinds log
  // their bytes as sent. Example: an 8-byte payload in an answer sized for 12 leaves 4 padding
  // bytes.
  size_t logged = 0;
  for (const auto& m : a->messages)
    logged += m.kind == MessageKind::Frame ? m.bytes.size() + SDSC_FRAME_OVERHEAD : m.bytes.size();
  if (a->bytes.size() <= logged) return;
  WireMessage pad;
  pad.direction = Direction::ToLibrary;
  pad.kind = MessageKind::Raw;
  pad.bytes.assign(a->bytes.size() - logged, 0);
  pad.decoded = "padding " + std::to_string(pad.bytes.size()) + " zero bytes";
  a->messages.push_back(std::move(pad));
}

// Looks at one byte only; TakeMessage checks the rest on its next turn.
bool CanStartMessage(uint8_t b) { return b == 'S' || b == kMagicBytes[0] || b == kResendBytes[0]; }

// The agent's resend request, padded with zeros to the size of the response
// the library is reading, so that its read completes at once.
Answer PaddedResend(uint32_t expectedPayload, const char* decoded) {
  Answer a;
  a.bytes.assign(kResendBytes, kResendBytes + 4);
  // For an OPEN_CARD request, which expects 12 payload bytes, this gives 12 + SDSC_FRAME_OVERHEAD
  // bytes: the four of the resend request and zeros after them.
  a.bytes.resize(std::max<size_t>(4, expectedPayload + SDSC_FRAME_OVERHEAD), 0);
  WireMessage m;
  m.direction = Direction::ToLibrary;
  m.kind = MessageKind::Resend;
  m.bytes.assign(kResendBytes, kResendBytes + 4);
  m.decoded = decoded;
  a.messages.push_back(std::move(m));
  AddPadding(&a);
  return a;
}

}  // namespace

// Forgets buffered input, open cards, sequences and the answer kept for a resend. The card and the
// scripted faults are not touched.
void PhoneAgent::Restart() {
  input_.clear();
  open_.clear();
  AbortSequences();
  haveLast_ = false;
  lastPayload_.clear();
}

// Ends both kinds of sequence, the two-phase fetch of GET_SDK_VERSION and RESET_CARD and the
// three-phase transmit. Open cards stay open.
void PhoneAgent::AbortSequences() {
  pendingRequest_.clear();
  pendingData_.clear();
  transmit_ = Transmit::Idle;
  announcedLength_ = 0;
  pendingResponse_.clear();
}

// Bytes may come in pieces of any size. One call can complete several messages or none; an
// unfinished one stays in input_ for the next call or for DropPartial. TakeMessage reads
// input_[0], so the loop has to test for an empty buffer first.
void PhoneAgent::Feed(const uint8_t* bytes, size_t count, std::vector<WireMessage>* received,
                      std::vector<Answer>* answers) {
  input_.insert(input_.end(), bytes, bytes + count);
  while (!input_.empty() && TakeMessage(received, answers)) {
  }
}

// Discards the buffered bytes only; a pending sequence stays as it is and can go on with the next
// whole message.
void PhoneAgent::DropPartial(std::vector<WireMessage>* received) {
  if (input_.empty()) return;
  WireMessage m;
  m.kind = MessageKind::Raw;
  m.bytes = std::move(input_);
  m.decoded = "raw " + std::to_string(m.bytes.size()) + " bytes (incomplete message dropped)";
  received->push_back(std::move(m));
  // A moved-from vector has no promised content, so it is emptied explicitly.
  input_.clear();
}

// False means that the bytes may be the start of a message and more are needed; input_ is then
// unchanged. True means that at least one byte was taken off, which guarantees that the loop in
// Feed ends.
bool PhoneAgent::TakeMessage(std::vector<WireMessage>* received, std::vector<Answer>* answers) {
  const auto* link = reinterpret_cast<const uint8_t*>(SDSC_PROBE_LINK_WORD);
  const auto* name = reinterpret_cast<const uint8_t*>(SDSC_PROBE_NAME_WORD);
  const uint8_t first = input_[0];
  bool garbage = false;

  if (first == 'S') {
    // Both can hold while just the common beginning of the two words has arrived, so the choice
    // waits for a full word.
    bool maybeLink = CouldBe(input_, link, SDSC_PROBE_WORD_SIZE);
    bool maybeName = CouldBe(input_, name, SDSC_PROBE_WORD_SIZE);
    if (!maybeLink && !maybeName) {
      garbage = true;
    } else if (input_.size() < SDSC_PROBE_WORD_SIZE) {
      return false;
    } else {
      WireMessage m;
      m.kind = maybeLink ? MessageKind::ProbeLink : MessageKind::ProbeName;
      m.bytes.assign(input_.begin(), input_.begin() + SDSC_PROBE_WORD_SIZE);
      m.decoded = maybeLink ? "probe-link" : "probe-name";
      input_.erase(input_.begin(), input_.begin() + SDSC_PROBE_WORD_SIZE);
      received->push_back(std::move(m));
      HandleProbe(!maybeLink, answers);
      return true;
    }
  } else if (first == kMagicBytes[0]) {
    if (!CouldBe(input_, kMagicBytes, 4)) {
      garbage = true;
    } else if (input_.size() < 6) {
      return false;
    } else {
      // The length field counts the whole frame, header and digest included, so a value below the
      // overhead cannot belong to a frame.
      uint32_t length = LoadLe16(input_.data() + 4);
      if (length < SDSC_FRAME_OVERHEAD) {
        garbage = true;
      } else if (input_.size() < length) {
        return false;
      } else {
        WireMessage m;
        m.kind = MessageKind::Frame;
        m.digestOk = VerifyFrame(input_.data(), length) == 1;
        // The payload lies between the 6-byte header and the SHA-1 digest at the end. It is copied
        // out before the erase removes it from input_.
        std::vector<uint8_t> payload(input_.begin() + 6, input_.begin() + length - SDSC_SHA1_DIGEST_SIZE);
        input_.erase(input_.begin(), input_.begin() + length);
        m.bytes = payload;
        // Done for a damaged frame too, because the resend request is padded to the response size
        // that the library awaits in this exchange.
        Exchange ex = Classify(payload);
        const bool digestOk = m.digestOk;
        m.decoded = digestOk ? ex.decoded : ex.decoded + " (digest mismatch)";
        received->push_back(std::move(m));
        if (digestOk) {
          HandleFrame(payload, answers);
        } else {
          // Ask for the frame again.
          answers->push_back(PaddedResend(ex.expected, "resend request (frame damaged)"));
        }
        return true;
      }
    }
  } else if (first == kResendBytes[0]) {
    if (!CouldBe(input_, kResendBytes, 4)) {
      garbage = true;
    } else if (input_.size() < 4) {
      return false;
    } else {
      input_.erase(input_.begin(), input_.begin() + 4);
      WireMessage m;
      m.kind = MessageKind::Resend;
      m.bytes.assign(kResendBytes, kResendBytes + 4);
      m.decoded = "resend request";
      received->push_back(std::move(m));
      HandleLibraryResend(answers);
      return true;
    }
  } else {
    garbage = true;
  }

  // Drops at least one byte, even one that could start a message, or Feed would loop for ever.
  // Example: C3 00 53 drops C3 00 and stops at 53, the letter S.
  if (garbage) {
    // Skip to the next byte that could start a message.
    size_t n = 1;
    while (n < input_.size() && !CanStartMessage(input_[n])) ++n;
    WireMessage m;
    m.kind = MessageKind::Raw;
    m.bytes.assign(input_.begin(), input_.begin() + n);
    m.decoded = "raw " + std::to_string(n) + " bytes";
    input_.erase(input_.begin(), input_.begin() + n);
    received->push_back(std::move(m));
  }
  return true;
}

void PhoneAgent::HandleProbe(bool nameWord, std::vector<Answer>* answers) {
  // A probe starts the conversation over, so a half-done sequence is dropped even when a fault
  // keeps the agent silent.
  AbortSequences();
  const std::string exchange = nameWord ? "probe-name" : "probe-link";
  // Asked for on its own first: when the agent stays silent, the faults that alter an answer keep
  // their counts. Resend is not in the mask, so such a fault has no effect on a probe.
  FaultSet refusal = faults_->Take(exchange, 0, KindBit(FaultKind::Silent));
  if (refusal.silent) return;
  FaultSet f = faults_->Take(exchange, 0, kAnswerKinds);

  const char* word = nameWord ? SDSC_PROBE_NAME_WORD : SDSC_PROBE_LINK_WORD;
  Answer a;
  // The echo, and after the name word five NUL-padded bytes of phone name.
  a.bytes.assign(SDSC_PROBE_WORD_SIZE + (nameWord ? SDSC_PROBE_NAME_SIZE : 0), 0);
  std::memcpy(a.bytes.data(), word, SDSC_PROBE_WORD_SIZE);
  if (nameWord) {
    std::memcpy(a.bytes.data() + SDSC_PROBE_WORD_SIZE, config_.name.data(),
                std::min<size_t>(config_.name.size(), SDSC_PROBE_NAME_SIZE));
  }
  std::string decoded = nameWord ? "probe-name name=" + config_.name : "probe-link";
  if (f.echo) {
    // Flipping one bit makes the echo differ whatever the byte was; the value given with the fault
    // is not used here.
    a.bytes[SDSC_PROBE_WORD_SIZE - 1] ^= 0x20;
    decoded += " (echo changed)";
  }
  if (f.length) {
    // The value counts the bytes of the whole answer, which is cut or filled with zeros; 0 leaves
    // no bytes at all.
    a.bytes.resize(*f.length, 0);
    decoded += " (length " + std::to_string(*f.length) + ")";
  }
  a.delayMs = f.delayMs.value_or(0);
  WireMessage m;
  m.direction = Direction::ToLibrary;
  m.kind = nameWord ? MessageKind::ProbeName : MessageKind::ProbeLink;
  m.bytes = a.bytes;
  m.decoded = decoded;
  a.messages.push_back(std::move(m));
  answers->push_back(std::move(a));
}

// Works out the name, phase and response size from the payload and the pending state. It changes
// nothing, so one frame can be classified twice, in TakeMessage for the log and in HandleFrame for
// the answer.
PhoneAgent::Exchange PhoneAgent::Classify(const std::vector<uint8_t>& payload) const {
  Exchange ex;
  const uint32_t n = uint32_t(payload.size());
  const CommandInfo* info = n >= 4 ? FindCommand(LoadLe32(payload.data())) : nullptr;
  if (info == nullptr) {
    ex.name = "unknown";
  } else {
    ex.name = info->faultName;
    ex.expected = info->responseLength;
    switch (info->code) {
      case SDSC_CMD_GET_SDK_VERSION:
      case SDSC_CMD_RESET_CARD: {
        // The same request sent again, byte for byte, while its data is pending is the fetch;
        // anything else starts at phase 1.
        const bool fetch = !pendingRequest_.empty() && pendingRequest_ == payload;
        ex.phase = fetch ? 2 : 1;
        ex.expected = fetch ? 12 + uint32_t(pendingData_.size()) : 12;
        break;
      }
      case SDSC_CMD_TRANSMIT:
        // Length alone is ambiguous: the body for a 12-byte APDU has 16 bytes, as an announcement
        // does. The pending state therefore decides first, and 16 bytes count as an announcement
        // only when no body of that size is awaited.
        if (transmit_ == Transmit::AwaitBody && n == 4 + size_t(announcedLength_)) {
          ex.phase = 2;
        } else if (transmit_ == Transmit::AwaitFetch && n == 4) {
          ex.phase = 3;
        } else if (n == 16) {
          ex.phase = 1;
        } else {
          // A frame out of turn. The phase chosen here serves the log and the size of the refusal;
          // Process tests the state again and answers kStatusOutOfSequence.
          ex.phase = n == 4 && transmit_ == Transmit::Idle ? 3 : 2;
        }
        if (ex.phase == 1) {
          ex.expected = 8;
        } else if (ex.phase == 2) {
          ex.expected = 12;
        } else {
          ex.expected = 12 + uint32_t(transmit_ == Transmit::AwaitFetch ? pendingResponse_.size() : 0);
        }
        break;
      default:
        break;
    }
  }
  // The same text as the library's wire trace, APDU bytes always shown.
  ex.decoded = DescribeRequestPhase(payload.data(), n, ex.phase, true);
  return ex;
}

// offset is where the card index lies in the payload. A payload too short to hold it counts as a
// card that is not open.
bool PhoneAgent::CardOpen(const std::vector<uint8_t>& payload, size_t offset) const {
  return payload.size() >= offset + 4 && open_.count(int32_t(LoadLe32(payload.data() + offset))) != 0;
}

// Builds the response without faults and moves the pending state on. The payload needs at least
// four bytes, which HandleFrame checks. ex has to come from Classify with no state change in
// between, because ex.expected sizes r and the fetch phases copy the pending bytes into it.
std::vector<uint8_t> PhoneAgent::Process(const Exchange& ex, const std::vector<uint8_t>& payload) {
  const uint32_t code = LoadLe32(payload.data());
  const CommandInfo* info = FindCommand(code);
  if (info == nullptr) {
    AbortSequences();
    return Words({code, kStatusUnknownCommand});
  }
  // Every command but the one whose sequence is under way ends a pending
  // fetch or transmit.
  if (code != SDSC_CMD_TRANSMIT) {
    transmit_ = Transmit::Idle;
    pendingResponse_.clear();
  }
  const bool fetchPhase = (code == SDSC_CMD_GET_SDK_VERSION || code == SDSC_CMD_RESET_CARD) && ex.phase == 2;
  if (!fetchPhase) {
    pendingRequest_.clear();
    pendingData_.clear();
  }

  // Word 0 repeats the command and word 1 is the status, left at 0 for success. Data of the
  // command starts at byte 8.
  std::vector<uint8_t> r(ex.expected, 0);
  StoreLe32(r.data(), code);
  // Makes a refusal of the same size as the success response, so it still fills the library's
  // read. Fields already written are zeroed again.
  auto fail = [&](uint32_t status) {
    std::fill(r.begin() + 4, r.end(), 0);
    StoreLe32(r.data() + 4, status);
    return r;
  };
  // Tested before the switch, whose cases read fixed offsets: OPEN_CARD reads up to payload[9] of
  // its 10 bytes.
  const bool wrongLength = code != SDSC_CMD_TRANSMIT && payload.size() != info->requestLength;
  if (wrongLength) {
    if (fetchPhase) AbortSequences();
    return fail(kStatusMalformedRequest);
  }

  switch (code) {
    case SDSC_CMD_QUERY_CARD:
      StoreLe32(r.data() + 8, config_.cardCount);
      // The length of the drive text, which follows at byte 16 and fills the 18-byte response.
      StoreLe32(r.data() + 12, 2);
      std::memcpy(r.data() + 16, config_.drive.data(), 2);
      break;
    case SDSC_CMD_OPEN_CARD: {
      const bool sameDrive = LoadLe32(payload.data() + 4) == 2 &&
                             std::toupper(payload[8]) == std::toupper(uint8_t(config_.drive[0])) &&
                             std::toupper(payload[9]) == std::toupper(uint8_t(config_.drive[1]));
      if (!sameDrive) return fail(kStatusNoSuchDrive);
      open_.insert(config_.cardIndex);
      StoreLe32(r.data() + 8, uint32_t(config_.cardIndex));
      break;
    }
    case SDSC_CMD_CLOSE_CARD:
      if (!CardOpen(payload, 4)) return fail(kStatusCardNotOpen);
      // Closes the index however often it was opened, since erase by key removes every equal
      // entry.
      open_.erase(int32_t(LoadLe32(payload.data() + 4)));
      break;
    case SDSC_CMD_GET_FIRMWARE_VER:
    case SDSC_CMD_GET_FLASH_ID: {
      if (!CardOpen(payload, 4)) return fail(kStatusCardNotOpen);
      const auto& value = code == SDSC_CMD_GET_FIRMWARE_VER ? config_.firmware : config_.flash;
      // A longer value is cut to the field. A shorter one leaves zeros behind it, and the word at
      // byte 8 tells how many bytes count.
      size_t n = std::min(value.size(), r.size() - 12);
      StoreLe32(r.data() + 8, uint32_t(n));
      std::memcpy(r.data() + 12, value.data(), n);
      break;
    }
    case SDSC_CMD_GET_SCIO_TYPE:
      if (!CardOpen(payload, 4)) return fail(kStatusCardNotOpen);
      StoreLe32(r.data() + 8, config_.scio);
      break;
    case SDSC_CMD_RESET_CONTROLLER:
      if (!CardOpen(payload, 4)) return fail(kStatusCardNotOpen);
      card_->Reset();
      break;
    case SDSC_CMD_GET_SDK_VERSION:
    case SDSC_CMD_RESET_CARD:
      if (code == SDSC_CMD_RESET_CARD && !CardOpen(payload, 4)) {
        AbortSequences();
        return fail(kStatusCardNotOpen);
      }
      // Phase 1 announces the size and stores the data; the repeated request fetches it. The card
      // is reset in phase 1 alone, so the fetch does not reset it again. Example: the 20 bytes of
      // DefaultAtr() are announced as 20 and then fetched in a payload of 12 + 20 = 32 bytes.
      // Empty data is not stored, so there is no second phase.
      if (ex.phase == 1) {
        std::vector<uint8_t> data = code == SDSC_CMD_RESET_CARD ? card_->Reset() : config_.sdk;
        StoreLe32(r.data() + 8, uint32_t(data.size()));
        if (!data.empty()) {
          pendingRequest_ = payload;
          pendingData_ = std::move(data);
        }
      } else {
        StoreLe32(r.data() + 8, uint32_t(pendingData_.size()));
        std::copy(pendingData_.begin(), pendingData_.end(), r.begin() + 12);
        pendingRequest_.clear();
        pendingData_.clear();
      }
      break;
    case SDSC_CMD_TRANSMIT:
      if (ex.phase == 1) {
        // Cleared before the card is checked, so a refused announcement leaves no transmit
        // pending.
        transmit_ = Transmit::Idle;
        pendingResponse_.clear();
        if (!CardOpen(payload, 4)) return fail(kStatusCardNotOpen);
        // The body then has to be 4 bytes longer than this: an announced length of 5 calls for a
        // payload of 9.
        announcedLength_ = LoadLe32(payload.data() + 12);
        transmit_ = Transmit::AwaitBody;
      } else if (ex.phase == 2) {
        if (transmit_ != Transmit::AwaitBody || payload.size() != 4 + size_t(announcedLength_)) {
          AbortSequences();
          return fail(kStatusOutOfSequence);
        }
        pendingResponse_ = card_->Transmit(payload.data() + 4, payload.size() - 4);
        if (pendingResponse_.size() > SDSC_MAX_RESPONSE_APDU) pendingResponse_.resize(SDSC_MAX_RESPONSE_APDU);
        StoreLe32(r.data() + 8, uint32_t(pendingResponse_.size()));
        // An empty response leaves nothing to fetch, so the sequence ends here.
        transmit_ = pendingResponse_.empty() ? Transmit::Idle : Transmit::AwaitFetch;
      } else {
        if (transmit_ != Transmit::AwaitFetch) {
          AbortSequences();
          return fail(kStatusOutOfSequence);
        }
        StoreLe32(r.data() + 8, uint32_t(pendingResponse_.size()));
        // Classify sized r as 12 plus the size of this response, so the copy fits exactly.
        std::copy(pendingResponse_.begin(), pendingResponse_.end(), r.begin() + 12);
        transmit_ = Transmit::Idle;
        pendingResponse_.clear();
      }
      break;
    default:
      break;
  }
  return r;
}

// Refusal faults are taken before Process runs, so a refused request changes no state and reaches
// no card, and the library can send it again. The faults that alter an answer are taken afterwards
// and laid over the finished response.
void PhoneAgent::HandleFrame(const std::vector<uint8_t>& payload, std::vector<Answer>* answers) {
  Exchange ex = Classify(payload);
  FaultSet refusal = faults_->Take(ex.name, ex.phase, kRefusalKinds);
  if (refusal.resend) {
    answers->push_back(PaddedResend(ex.expected, "resend request"));
    return;
  }
  if (refusal.silent) return;

  std::vector<uint8_t> r;
  // Process reads the command word without a check, so a shorter payload is answered here, with 0
  // in place of the command.
  if (payload.size() < 4) {
    r = Words({0, kStatusMalformedRequest});
  } else {
    r = Process(ex, payload);
  }
  FaultSet f = faults_->Take(ex.name, ex.phase, kAnswerKinds);
  const uint32_t code = payload.size() >= 4 ? LoadLe32(payload.data()) : 0;
  // The agent's own list follows the changed index, so later commands that use the index the
  // library was told still find an open card.
  if (f.cardIndex && code == SDSC_CMD_OPEN_CARD && r.size() >= 12) {
    open_.erase(int32_t(LoadLe32(r.data() + 8)));
    open_.insert(int32_t(*f.cardIndex));
    StoreLe32(r.data() + 8, *f.cardIndex);
  }
  if (f.dataLength) {
    const uint32_t n = std::min<uint32_t>(*f.dataLength, 65000);
    // QUERY_CARD has its length word at byte 12, after the card count. For the rest byte 8 is
    // used, and an 8-byte response has no such word and stays as it is.
    const size_t offset = code == SDSC_CMD_QUERY_CARD ? 12 : 8;
    if (r.size() >= offset + 4) StoreLe32(r.data() + offset, n);
    // The announced length becomes the length that the fetch delivers.
    if ((code == SDSC_CMD_GET_SDK_VERSION || code == SDSC_CMD_RESET_CARD) && ex.phase == 1) {
      if (n == 0) {
        pendingRequest_.clear();
        pendingData_.clear();
      } else {
        // Process stores no request when there was no data, yet Classify recognizes the fetch by
        // it, so it is set again here.
        pendingRequest_ = payload;
        // Cuts the data or extends it with zeros: a 20-byte answer to reset under data-length=32
        // is fetched as those 20 bytes and 12 zeros.
        pendingData_.resize(n, 0);
      }
    } else if (code == SDSC_CMD_TRANSMIT && ex.phase == 2) {
      pendingResponse_.resize(n, 0);
      transmit_ = n == 0 ? Transmit::Idle : Transmit::AwaitFetch;
    }
  }
  // From here on only the bytes sent are changed, not the outcome of the command: an OPEN_CARD
  // that succeeded but is answered with a scripted error status leaves the card open.
  if (f.status && r.size() >= 8) StoreLe32(r.data() + 4, *f.status);
  if (f.echo && r.size() >= 4) StoreLe32(r.data(), *f.echo);
  if (f.length) r.resize(std::min<uint32_t>(*f.length, SDSC_FRAME_MAX_PAYLOAD), 0);
  // The library gives up on a sequence whose answer it rejects; so does the agent.
  if ((f.status && *f.status != 0) || f.echo || f.length) AbortSequences();
  SendFrame(ex, std::move(r), f.digest, f.delayMs.value_or(0), answers);
}

// Sends the last payload again without running the command, so an APDU does not reach the card
// twice. With nothing sent yet the request is ignored. Digest faults are the only ones taken, so
// digest with times=2 can damage an answer and its first repeat.
void PhoneAgent::HandleLibraryResend(std::vector<Answer>* answers) {
  if (!haveLast_) return;
  FaultSet f = faults_->Take(lastExchange_.name, lastExchange_.phase, KindBit(FaultKind::Digest));
  // A copy, because SendFrame assigns lastExchange_ while it holds a reference to ex.
  Exchange ex = lastExchange_;
  SendFrame(ex, lastPayload_, f.digest, 0, answers);
}

// Frames the payload, logs it, pads it and keeps it for HandleLibraryResend. The kept payload is
// intact even when damaged is set, so a later repeat can succeed.
void PhoneAgent::SendFrame(const Exchange& ex, std::vector<uint8_t> payload, bool damaged, uint32_t delayMs,
                           std::vector<Answer>* answers) {
  Answer a;
  a.delayMs = delayMs;
  a.bytes.resize(payload.size() + SDSC_FRAME_OVERHEAD);
  uint32_t capacity = uint32_t(a.bytes.size());
  BuildFrame(payload.data(), uint32_t(payload.size()), a.bytes.data(), &capacity);
  // The last byte belongs to the digest, and an XOR with a nonzero value always changes it, so the
  // frame fails its check while the payload stays readable.
  if (damaged) a.bytes.back() ^= 0x5A;
  WireMessage m;
  m.direction = Direction::ToLibrary;
  m.kind = MessageKind::Frame;
  m.bytes = payload;
  m.digestOk = !damaged;
  m.decoded = DecodeAnswer(ex, payload) + (damaged ? " (digest damaged)" : "");
  a.messages.push_back(std::move(m));
  // A short frame is followed by zeros up to the size the library reads, so
  // that its read completes at once and it sees the short frame.
  const size_t wanted = size_t(ex.expected) + SDSC_FRAME_OVERHEAD;
  if (a.bytes.size() < wanted) {
    a.bytes.resize(wanted, 0);
    // Needs the frame's message in the list already, since the padding is what the logged messages
    // do not account for.
    AddPadding(&a);
  }
  haveLast_ = true;
  lastExchange_ = ex;
  // Moved last, after the frame and the log text have been made from it.
  lastPayload_ = std::move(payload);
  answers->push_back(std::move(a));
}

std::string PhoneAgent::DecodeAnswer(const Exchange& ex, const std::vector<uint8_t>& r) const {
  return DescribeResponsePhase(r.data(), uint32_t(r.size()), ex.phase, ex.expected, true);
}

}  // namespace sdsc::phonesim
