// The card behind a simulated phone agent: what SDSC_CMD_RESET_CARD and
// SDSC_CMD_TRANSMIT reach. The agent sees only this interface, so a bridge
// to a real card reader can take the simulated card's place.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace sdsc::phonesim {

class CardModel {
 public:
  virtual ~CardModel() = default;
  // Resets the card and answers its answer to reset.
  virtual std::vector<uint8_t> Reset() = 0;
  // One command APDU in, one response APDU (data, SW1, SW2) out; at most
  // 4096 bytes.
  virtual std::vector<uint8_t> Transmit(const uint8_t* apdu, size_t length) = 0;
};

// The simulated card's answer to reset: direct convention, TA1, T=1 with
// IFSC and BWI/CWI, historical bytes "BREVOXA SM", and its TCK.
std::vector<uint8_t> DefaultAtr();

// Application identifiers of the simulated card.
inline constexpr uint8_t kEchoAid[] = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x01};
inline constexpr uint8_t kFileAid[] = {0xF0, 0x01, 0x02, 0x03, 0x04, 0x02};
// The file application's transparent elementary file.
inline constexpr uint16_t kFileId = 0x0101;
inline constexpr size_t kFileSize = 1024;
// The file's content when the card is made: this text, then zeros.
inline constexpr char kFileInitialText[] = "BREVOXA SM DEMO FILE";

// A small ISO/IEC 7816-4 card: an echo application, a file application with
// one 1024-byte transparent file, GET CHALLENGE. atr empty: DefaultAtr().
std::unique_ptr<CardModel> MakeSimulatedCard(std::vector<uint8_t> atr = {});

}  // namespace sdsc::phonesim
