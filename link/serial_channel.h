// One COM port opened for talking to the phone agent: exclusive, 115200 8N1,
// one of two timeout profiles, synchronous whole transfers, the driver queue
// discarded (input) or drained (output) after each transfer.
#pragma once

#include <cstdint>

#include "link/byte_channel.h"

namespace sdsc {

namespace platform {
struct SerialPort;
}

enum ChannelState : int32_t {
  ChannelIdle = 0,
  ChannelReady = 2,
  ChannelReading = 3,
};

// A read returned by a channel in ChannelIdle.
inline constexpr uint32_t SDSC_CHANNEL_READ_REFUSED = 0xFFFFFFFFu;
// Longest port name: "\\.\" and the name fit a 16-byte path area.
inline constexpr uint32_t SDSC_MAX_PORT_NAME = 11;

class SerialChannel final : public ByteChannel {
 public:
  SerialChannel() = default;
  ~SerialChannel() override;
  SerialChannel(const SerialChannel&) = delete;
  SerialChannel& operator=(const SerialChannel&) = delete;

  // 0, or the Windows error code of the step that failed (2: no such port,
  // 5: held by another handle). Leaves the channel closed on failure.
  uint32_t Open(const char* portName, uint8_t profile);
  uint32_t Write(const uint8_t* bytes, uint32_t count) override;
  uint32_t Read(uint8_t* area, uint32_t count, uint32_t* countRead) override;
  void Close();

  bool IsOpen() const { return port_ != nullptr; }
  ChannelState State() const { return state_; }

 private:
  platform::SerialPort* port_ = nullptr;
  ChannelState state_ = ChannelIdle;
};

}  // namespace sdsc
