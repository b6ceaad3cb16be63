// One COM port opened for talking to the phone agent: exclusive, 115200 8N1,
// one of two timeout profiles, synchronous whole transfers, the input queue
// discarded after each read, output the other side has not taken within the
// write's time discarded after it (platform/serial_port.h) and at close, so
// that a close never waits for a phone that takes nothing. Input that waits
// in the queue when the port is opened or a request is about to be written
// is stale (a late answer to an earlier request) and is discarded.
#pragma once

#include <cstdint>

#include "link/byte_channel.h"
#include "platform/serial_port.h"

namespace sdsc {

enum ChannelState : int32_t {
  ChannelIdle = 0,
  ChannelReady = 2,
  ChannelReading = 3,
};

// A read returned by a channel in ChannelIdle.
inline constexpr uint32_t SDSC_CHANNEL_READ_REFUSED = 0xFFFFFFFFu;
// Longest port name: "\\.\" and the name fit a 16-byte path area.
inline constexpr uint32_t SDSC_MAX_PORT_NAME = 11;
// Driver queue sizes asked for by every open.
inline constexpr uint32_t SDSC_PORT_QUEUE_SIZE = 4112;

// The time-outs of the two profiles (any other profile keeps the port's).
inline constexpr platform::SerialTimeouts SDSC_PROBE_TIMEOUTS = {0, 0, 1500, 0, 1000};
inline constexpr platform::SerialTimeouts SDSC_COMMAND_TIMEOUTS = {0, 0, 180000, 0, 60000};

class SerialChannel final : public ByteChannel {
 public:
  SerialChannel() = default;
  ~SerialChannel() override;
  SerialChannel(const SerialChannel&) = delete;
  SerialChannel& operator=(const SerialChannel&) = delete;

  // 0, or the Windows error code of the step that failed (2: no such port,
  // 5: held by another handle). Leaves the channel closed on failure. Only
  // the names COM1 to COM255 (letters in any case) are ports: a name longer
  // than SDSC_MAX_PORT_NAME answers ERROR_INVALID_NAME (123), any other name
  // ERROR_FILE_NOT_FOUND (2), both without opening anything. Opening an open
  // channel closes it first.
  uint32_t Open(const char* portName, uint8_t profile);
  // Gives the open port the time-outs of another profile, keeping it open
  // (and so held) throughout. 0, or the Windows error code
  // (ERROR_INVALID_HANDLE when closed).
  uint32_t UseProfile(uint8_t profile);
  uint32_t Write(const uint8_t* bytes, uint32_t count) override;
  uint32_t Read(uint8_t* area, uint32_t count, uint32_t* countRead) override;
  // One read within waitMs, the profile's time-outs put back afterwards.
  // ERROR_INVALID_HANDLE when closed.
  uint32_t ReadUnasked(uint8_t* area, uint32_t count, uint32_t waitMs, uint32_t* countRead) override;
  void Close();

  bool IsOpen() const { return port_ != nullptr; }
  ChannelState State() const { return state_; }
  // The open port's current time-outs: 0, or the Windows error code
  // (ERROR_INVALID_HANDLE when closed).
  uint32_t GetTimeouts(platform::SerialTimeouts* timeouts) const;

 private:
  platform::SerialLineSettings lineSettings_{};
  platform::SerialPort* port_ = nullptr;
  ChannelState state_ = ChannelIdle;
};

}  // namespace sdsc
