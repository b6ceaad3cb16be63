#include "link/serial_channel.h"

#include <cstring>

#include "core/device_name.h"
#include "link/protocol.h"

namespace sdsc {

SerialChannel::~SerialChannel() { Close(); }

uint32_t SerialChannel::Open(const char* portName, uint8_t profile) {
  // An open channel would otherwise lose its port, which then stays held.
  Close();
  if (portName == nullptr || std::strlen(portName) > SDSC_MAX_PORT_NAME) return platform::SDSC_WIN_ERROR_INVALID_NAME;
  // Anything but COMn would make the system path name some other device.
  if (PortNumberOf(portName) == 0) return platform::SDSC_WIN_ERROR_FILE_NOT_FOUND;

  uint32_t code = platform::OpenSerialPort(portName, &port_);
  if (code == 0) code = platform::GetSerialLineSettings(port_, &lineSettings_);
  if (code == 0) {
    platform::SetLine115200_8N1(&lineSettings_);
    code = platform::SetSerialLineSettings(port_, &lineSettings_);
  }
  if (code == 0) code = platform::SetupSerialQueues(port_, SDSC_PORT_QUEUE_SIZE, SDSC_PORT_QUEUE_SIZE);
  if (code == 0) code = UseProfile(profile);
  if (code != 0) {
    Close();
    return code;
  }
  // What arrived before this open belongs to nobody's request.
  platform::DiscardSerialInput(port_);
  if (WireTraceOn()) WireTraceStart(TraceContext(), portName);
  return 0;
}

uint32_t SerialChannel::UseProfile(uint8_t profile) {
  if (port_ == nullptr) return platform::SDSC_WIN_ERROR_INVALID_HANDLE;
  platform::SerialTimeouts timeouts{};
  const uint32_t code = platform::GetSerialTimeouts(port_, &timeouts);
  if (code != 0) return code;
  if (profile == SDSC_PROFILE_PROBE) timeouts = SDSC_PROBE_TIMEOUTS;
  if (profile == SDSC_PROFILE_COMMAND) timeouts = SDSC_COMMAND_TIMEOUTS;
  return platform::SetSerialTimeouts(port_, &timeouts);
}

uint32_t SerialChannel::Write(const uint8_t* bytes, uint32_t count) {
  uint32_t countWritten = 0;
  state_ = ChannelReady;
  // A closed channel fails as a write on an invalid handle does.
  if (port_ == nullptr) {
    state_ = ChannelIdle;
    return platform::SDSC_WIN_ERROR_INVALID_HANDLE;
  }
  // An answer that arrives late to an earlier request is not this one's.
  platform::DiscardSerialInput(port_);
  uint32_t code = platform::WriteSerialPort(port_, bytes, count, &countWritten);
  if (code != 0) state_ = ChannelIdle;
  platform::PurgeSerialPortAfterWrite(port_);
  return code;
}

uint32_t SerialChannel::Read(uint8_t* area, uint32_t count, uint32_t* countRead) {
  if (state_ == ChannelIdle) return SDSC_CHANNEL_READ_REFUSED;
  state_ = ChannelReading;
  uint32_t received = 0;
  uint32_t code = platform::ReadSerialPort(port_, area, count, &received);
  if (countRead != nullptr) *countRead = received;
  state_ = code == 0 ? ChannelReady : ChannelIdle;
  platform::DiscardSerialInputAfterRead(port_);
  return code;
}

uint32_t SerialChannel::ReadUnasked(uint8_t* area, uint32_t count, uint32_t waitMs, uint32_t* countRead) {
  *countRead = 0;
  if (port_ == nullptr) return platform::SDSC_WIN_ERROR_INVALID_HANDLE;
  platform::SerialTimeouts profile{};
  uint32_t code = platform::GetSerialTimeouts(port_, &profile);
  if (code != 0) return code;
  // Only the read's total time changes: a read that returns when count
  // bytes came or waitMs passed (a total of 0 would mean no limit at all).
  platform::SerialTimeouts window = profile;
  window.readIntervalTimeout = 0;
  window.readTotalTimeoutMultiplier = 0;
  window.readTotalTimeoutConstant = waitMs == 0 ? 1 : waitMs;
  code = platform::SetSerialTimeouts(port_, &window);
  if (code == 0) code = platform::ReadSerialPort(port_, area, count, countRead);
  const uint32_t restored = platform::SetSerialTimeouts(port_, &profile);
  return code != 0 ? code : restored;
}

void SerialChannel::Close() {
  if (port_ != nullptr) platform::CloseSerialPort(port_);
  port_ = nullptr;
  state_ = ChannelIdle;
}

uint32_t SerialChannel::GetTimeouts(platform::SerialTimeouts* timeouts) const {
  if (port_ == nullptr) return platform::SDSC_WIN_ERROR_INVALID_HANDLE;
  return platform::GetSerialTimeouts(port_, timeouts);
}

}  // namespace sdsc
