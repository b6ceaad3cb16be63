// What travelled over a simulated port: every message received from and
// sent to the library, with its time, as raw bytes and decoded.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace sdsc::phonesim {

enum class Direction { FromLibrary, ToLibrary };
enum class MessageKind { ProbeLink, ProbeName, Resend, Frame, Raw };

struct WireMessage {
  uint64_t micros = 0;  // since the simulator started
  Direction direction = Direction::FromLibrary;
  MessageKind kind = MessageKind::Raw;
  // Frames: the payload; everything else: the bytes as they travelled.
  std::vector<uint8_t> bytes;
  bool digestOk = true;
  // The dissector's view, e.g. "TRANSMIT announce card=0 param=7 length=5".
  std::string decoded;
};

class WireLog {
 public:
  void Add(WireMessage message);
  void Clear();
  // One line per message: "<µs> <rx|tx> <kind> <hex>".
  std::vector<std::string> Lines() const;
  // One line per message: "<µs> <port> <-|-> <decoded>".
  std::vector<std::string> DecodedLines(const std::string& port) const;

 private:
  std::deque<WireMessage> messages_;
  size_t bytes_ = 0;
};

const char* MessageKindName(MessageKind kind, bool digestOk);
// "COM5 <- TRANSMIT announce card=0 param=7 length=5" (no time).
std::string TraceLine(const std::string& port, const WireMessage& message);

}  // namespace sdsc::phonesim
