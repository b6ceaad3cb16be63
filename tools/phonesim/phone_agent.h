// The phone agent's side of the wire protocol, without any I/O: bytes from
// the library go in, recognised messages and the answers to send come out.
// The simulator feeds it from a pty; tests may feed it directly.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "tools/phonesim/card_model.h"
#include "tools/phonesim/fault_table.h"
#include "tools/phonesim/wire_log.h"

namespace sdsc::phonesim {

// Status words of the simulated agent (the library passes them on unchanged).
inline constexpr uint32_t kStatusCardNotOpen = 0x00FD0101u;       // card index closed or unknown
inline constexpr uint32_t kStatusNoSuchDrive = 0x00FD0102u;       // OPEN_CARD for another drive
inline constexpr uint32_t kStatusUnknownCommand = 0x00FD0103u;    // command code not known
inline constexpr uint32_t kStatusMalformedRequest = 0x00FD0104u;  // request payload of the wrong length
inline constexpr uint32_t kStatusOutOfSequence = 0x00FD0105u;     // transmit body/fetch not announced

struct PhoneConfig {
  std::string name = "NOKIA";  // at most 5 bytes, NUL-padded on the wire
  std::string drive = "E:";    // 2 bytes
  uint32_t cardCount = 1;
  int32_t cardIndex = 0;
  std::vector<uint8_t> firmware = {0x01, 0x02, 0x03, 0x04};
  std::vector<uint8_t> flash = {0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07,
                                0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F};
  std::vector<uint8_t> sdk = {0x01, 0x00, 0x02, 0x00};
  uint32_t scio = 1;
};

// One answer: bytes to write, after a delay, and the messages they make up.
struct Answer {
  std::vector<uint8_t> bytes;
  uint32_t delayMs = 0;
  std::vector<WireMessage> messages;
};

class PhoneAgent {
 public:
  PhoneAgent(PhoneConfig config, CardModel* card, FaultTable* faults)
      : config_(std::move(config)), card_(card), faults_(faults) {}

  // Bytes from the library, in any chunks. Complete messages are appended to
  // received, the answers to them to answers.
  void Feed(const uint8_t* bytes, size_t count, std::vector<WireMessage>* received, std::vector<Answer>* answers);
  // Bytes that do not (yet) make a whole message.
  bool HasPartial() const { return !input_.empty(); }
  // Gives up on a partial message (nothing more came): its bytes become a raw message.
  void DropPartial(std::vector<WireMessage>* received);
  // Back to a freshly started agent: no card open, no exchange under way.
  void Restart();

  std::set<int32_t> OpenCards() const { return open_; }
  const PhoneConfig& Config() const { return config_; }

 private:
  enum class Transmit { Idle, AwaitBody, AwaitFetch };
  struct Exchange {
    std::string name;  // fault name: "query", "transmit", ...
    int phase = 0;
    uint32_t expected = 8;  // the response payload length the library reads
    std::string decoded;
  };

  // Returns false when the front of input_ is not (yet) a whole message.
  bool TakeMessage(std::vector<WireMessage>* received, std::vector<Answer>* answers);
  void HandleProbe(bool nameWord, std::vector<Answer>* answers);
  void HandleFrame(const std::vector<uint8_t>& payload, std::vector<Answer>* answers);
  void HandleLibraryResend(std::vector<Answer>* answers);
  Exchange Classify(const std::vector<uint8_t>& payload) const;
  std::vector<uint8_t> Process(const Exchange& ex, const std::vector<uint8_t>& payload);
  bool CardOpen(const std::vector<uint8_t>& payload, size_t offset) const;
  void SendFrame(const Exchange& ex, std::vector<uint8_t> payload, bool damaged, uint32_t delayMs,
                 std::vector<Answer>* answers);
  void AbortSequences();
  std::string DecodeAnswer(const Exchange& ex, const std::vector<uint8_t>& payload) const;

  PhoneConfig config_;
  CardModel* card_;
  FaultTable* faults_;
  std::vector<uint8_t> input_;
  std::set<int32_t> open_;

  // Two-phase fetches: the request whose repetition is the fetch, and its data.
  std::vector<uint8_t> pendingRequest_;
  std::vector<uint8_t> pendingData_;
  // Transmit sequence.
  Transmit transmit_ = Transmit::Idle;
  uint32_t announcedLength_ = 0;
  std::vector<uint8_t> pendingResponse_;

  // The last response, for the library's resend request.
  bool haveLast_ = false;
  Exchange lastExchange_;
  std::vector<uint8_t> lastPayload_;
};

}  // namespace sdsc::phonesim
