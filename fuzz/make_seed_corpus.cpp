// Writes the fuzz target's seed corpus: the phone's side of sessions with
// the simulated phone agent (tools/phonesim/phone_agent.h), all well and
// with one fault each, recorded read by read in the fuzz input format
// (fuzz/phone_answers_fuzzer.cpp).
//
//   sdsc-make-seed-corpus DIRECTORY
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "fuzz/memory_line.h"
#include "fuzz/phone_session.h"
#include "link/frame.h"
#include "link/protocol.h"
#include "tools/phonesim/card_model.h"
#include "tools/phonesim/fault_table.h"
#include "tools/phonesim/phone_agent.h"

namespace {

using namespace sdsc::phonesim;

// The agent behind the port; every read takes what the agent has answered
// so far and records it as one chunk.
class RecordingLine final : public sdsc::fuzz::MemoryLine {
 public:
  // The agent gets the address of this line's own fault table, which is filled in the body, before
  // any byte is fed.
  RecordingLine(PhoneConfig config, const std::vector<Fault>& faults)
      : card_(MakeSimulatedCard()), agent_(std::move(config), card_.get(), &faults_) {
    for (const Fault& fault : faults) faults_.Add(fault);
  }

  // Runs under the port layer's lineLock, as Read does, so neither may call SetMemoryLine. Answers
  // pile up in pending_ until the next read, which may therefore take several as one chunk.
  void Written(const uint8_t* bytes, uint32_t count) override {
    std::vector<WireMessage> received;
    std::vector<Answer> answers;
    agent_.Feed(bytes, count, &received, &answers);
    for (const Answer& answer : answers) pending_.insert(pending_.end(), answer.bytes.begin(), answer.bytes.end());
  }

  // A read with nothing pending still records a chunk, the header 00 00, because the fuzz target
  // consumes one chunk per read and would otherwise fall out of step.
  uint32_t Read(uint8_t* area, uint32_t count, uint32_t* countRead) override {
    const size_t delivered = pending_.size() < count ? pending_.size() : count;
    std::copy(pending_.begin(), pending_.begin() + delivered, area);
    *countRead = uint32_t(delivered);
    // A frame whose digest the agent damaged stays damaged in the seed.
    bool damaged = false;
    if (delivered >= sdsc::SDSC_FRAME_OVERHEAD && sdsc::LoadLe32(pending_.data()) == sdsc::SDSC_FRAME_MAGIC) {
      const uint32_t frameLength = sdsc::LoadLe16(pending_.data() + 4);
      // A frame cut short by the read is not marked: the fuzz target leaves an incomplete frame as
      // it stands anyway.
      damaged = frameLength <= delivered && sdsc::VerifyFrame(pending_.data(), frameLength) != 1;
    }
    // The length has the low 14 bits, so delivered must stay below 0x4000. An 18-byte chunk is
    // recorded as 12 00, or as 12 40 when its digest is damaged.
    const uint16_t header = uint16_t(delivered | (damaged ? 0x4000 : 0));
    script_.push_back(uint8_t(header));
    script_.push_back(uint8_t(header >> 8));
    script_.insert(script_.end(), pending_.begin(), pending_.begin() + delivered);
    // Bytes beyond count are dropped, not kept for the next read, just as the fuzz target discards
    // the rest of a chunk.
    pending_.clear();
    return 0;
  }

  const std::vector<uint8_t>& Script() const { return script_; }

 private:
  // Members are initialised in this order, and agent_ is built from card_ and faults_, so both
  // must stay declared before it.
  std::unique_ptr<CardModel> card_;
  FaultTable faults_;
  PhoneAgent agent_;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> script_;
};

// The name becomes the file name in the output directory.
struct Seed {
  const char* name;
  PhoneConfig config;
  std::vector<Fault> faults;
};

// What value means depends on the kind: a length for Length and DataLength, a status word for
// Status. The seeds use times -1 for a fault that does not wear off, and phase to pick one
// exchange of a command, such as 1 for the SDK version's header and 2 for its fetch.
Fault Make(const char* when, FaultKind kind, int64_t value = 0, int64_t times = 1, int phase = 0) {
  Fault fault;
  fault.when = when;
  fault.kind = kind;
  fault.value = value;
  fault.remaining = times;
  fault.phase = phase;
  return fault;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIRECTORY\n", argv[0]);
    return 2;
  }
  // mkdtemp writes the final name over the X's, so this has to be a writable array. The variable
  // is set before the first session takes a named mutex.
  char locks[] = "/tmp/sdsc-seed-locks-XXXXXX";
  if (::mkdtemp(locks) == nullptr) return 1;
  ::setenv("SDSC_LOCK_DIR", locks, 1);
  PhoneConfig plain;
  PhoneConfig named = plain;
  named.name = "AB";
  PhoneConfig nulDrive = plain;
  // The explicit length keeps both NULs; built from the literal alone the string would be empty.
  nulDrive.drive = std::string("\0\0", 2);
  PhoneConfig dashDrive = plain;
  dashDrive.drive = "-C";
  PhoneConfig manyCards = plain;
  // The smallest count that turns negative when taken as a signed 32-bit number.
  manyCards.cardCount = 0x80000000u;
  PhoneConfig negativeIndex = plain;
  negativeIndex.cardIndex = -1;
  PhoneConfig longSdk = plain;
  // One byte less than the 17 that sdk-header-announces-more claims.
  longSdk.sdk.assign(16, 0x5A);
  const Seed seeds[] = {
      {"session-plain", plain, {}},
      {"session-short-name", named, {}},
      {"drive-nuls", nulDrive, {}},
      {"drive-dash", dashDrive, {}},
      {"card-count-huge", manyCards, {}},
      {"card-index-negative", negativeIndex, {}},
      {"sdk-longest", longSdk, {}},
      {"probe-link-short", plain, {Make("probe-link", FaultKind::Length, 18)}},
      {"probe-name-echo", plain, {Make("probe-name", FaultKind::Echo, 1)}},
      {"query-drive-length-huge", plain, {Make("query", FaultKind::DataLength, 0xFFFFFFFF)}},
      {"query-payload-short", plain, {Make("query", FaultKind::Length, 17)}},
      {"open-status", plain, {Make("open", FaultKind::Status, 0x6A82)}},
      {"open-echo", plain, {Make("open", FaultKind::Echo, 0x00010003)}},
      {"any-digest-once", plain, {Make("any", FaultKind::Digest, 0, 1)}},
      {"any-digest-always", plain, {Make("any", FaultKind::Digest, 0, -1)}},
      {"any-resend", plain, {Make("any", FaultKind::Resend, 0, 2)}},
      {"firmware-data-length", plain, {Make("firmware", FaultKind::DataLength, 9)}},
      // The liveness test fails too: the enumeration drops the connection,
      // and the repeated connect opens the device afresh.
      {"firmware-silent", plain, {Make("firmware", FaultKind::Silent, 0, -1)}},
      {"flash-length-long", plain, {Make("flash", FaultKind::Length, 40)}},
      {"sdk-header-announces-more", plain, {Make("sdk", FaultKind::DataLength, 17, 1, 1)}},
      {"sdk-fetch-differs", plain, {Make("sdk", FaultKind::DataLength, 3, 1, 2)}},
      {"reset-card-atr-long", plain, {Make("reset-card", FaultKind::DataLength, 65, 1, 1)}},
      {"transmit-announce-huge", plain, {Make("transmit", FaultKind::DataLength, 0x10000, 1, 2)}},
      {"transmit-fetch-short", plain, {Make("transmit", FaultKind::Length, 10, 1, 3)}},
      {"close-status", plain, {Make("close", FaultKind::Status, 0x6F00)}},
  };
  for (const Seed& seed : seeds) {
    // A new line for each seed gives it a fresh card, agent and fault counts; RunPhoneSession
    // itself starts from empty registries, so the seeds do not affect one another.
    RecordingLine line(seed.config, seed.faults);
    sdsc::fuzz::SetMemoryLine(&line);
    sdsc::fuzz::RunPhoneSession();
    // The port layer keeps a bare pointer, so the line is detached before it goes out of scope.
    sdsc::fuzz::SetMemoryLine(nullptr);
    std::ofstream out(std::string(argv[1]) + "/" + seed.name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(line.Script().data()), std::streamsize(line.Script().size()));
    // A missing directory shows up here, since a failed open leaves the stream failed and the
    // write does nothing. Seeds written earlier stay in place.
    if (!out) {
      std::fprintf(stderr, "%s: cannot write %s\n", argv[0], seed.name);
      return 1;
    }
  }
  return 0;
}
