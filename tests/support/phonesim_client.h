// The tests' side of the phone simulator's control channel. Test programs of
// both builds run beside their own simulator (tests/support/with-phonesim.sh
// starts it and names its control address in SDSC_SIM_CONTROL, host:port);
// this client speaks the simulator's scenario language to it over TCP.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace sdsc::test {

// One message of a port's wire log, as the simulator segmented it.
struct WireMessage {
  enum class Direction { FromLibrary, ToLibrary };
  enum class Kind { ProbeLink, ProbeName, Resend, Frame, Raw };
  Direction direction = Direction::FromLibrary;
  Kind kind = Kind::Raw;
  // Frames: the payload; everything else: the bytes as they travelled.
  std::vector<uint8_t> bytes;
  // Frames: the payload's first word (0 when shorter than 4 bytes).
  uint32_t command = 0;
  // Frames: whether the digest matched.
  bool digestOk = true;
  // Microseconds since the simulator started, when the message was complete
  // (received) or handed to the line (sent).
  uint64_t micros = 0;
};

class PhoneSim {
 public:
  // The simulator named by SDSC_SIM_CONTROL; connects on first use.
  static PhoneSim& Instance();

  // Sends one line of the scenario language and answers the reply's text
  // after "ok". A reply "error ..." fails the calling test (ADD_FAILURE) and
  // answers an empty text.
  std::string Do(const std::string& line);
  // The same without failing the test: false (and the reason in text) when
  // the simulator answers "error" or cannot be reached.
  bool TryDo(const std::string& line, std::string* text = nullptr);

  // Back to no phones, no faults and empty logs ("reset").
  void Reset();

  std::vector<WireMessage> Log(const std::string& port);
  // The dissector's view of the log: "<µs> COM5 <- TRANSMIT announce ...".
  std::vector<std::string> Decoded(const std::string& port);
  void ClearLog(const std::string& port);
  // The frame payloads the library sent to the port, in order.
  std::vector<std::vector<uint8_t>> Requests(const std::string& port);
  // Their command words.
  std::vector<uint32_t> Commands(const std::string& port);

  // Raw ports ("raw COMn"): bytes to send to the library, and the bytes
  // received from it since the last RawRead (waiting up to waitMs for at
  // least minBytes).
  void RawWrite(const std::string& port, const std::vector<uint8_t>& bytes);
  std::vector<uint8_t> RawRead(const std::string& port, size_t minBytes = 0, uint32_t waitMs = 0);

 private:
  PhoneSim() = default;
  std::string Exchange(const std::string& line, bool* ok);
  bool ReadLine(std::string* line);
  // One line and its reply at a time, whichever thread sends it.
  std::mutex mutex_;
  intptr_t socket_ = -1;
  std::string buffer_;
};

}  // namespace sdsc::test
