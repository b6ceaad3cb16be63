/*
 * Empties both registries and the simulator around each test, and answers questions about the wire
 * by reading the simulator's log of a port.
 */
#include "tests/devices/device_test_support.h"

#include <chrono>
#include <thread>

#include "devices/connection_registry.h"
#include "devices/phone_registry.h"
#include "link/protocol.h"
#include "link/serial_channel.h"

namespace sdsc::test {

void DeviceTest::SetUp() {
  RemoveAllConnections();
  RemoveAllPhoneRecords();
  Sim().Reset();
}

void DeviceTest::TearDown() {
  RemoveAllConnections();
  RemoveAllPhoneRecords();
  Sim().Reset();
}

size_t DeviceTest::ProbesSent(const std::string& port) {
  size_t probes = 0;
  for (const WireMessage& message : Sim().Log(port)) {
    // The log also holds messages in the other direction, so the direction is checked before the
    // kind.
    if (message.direction == WireMessage::Direction::FromLibrary &&
        (message.kind == WireMessage::Kind::ProbeLink || message.kind == WireMessage::Kind::ProbeName))
      ++probes;
  }
  return probes;
}

bool DeviceTest::WaitUntilSent(const std::string& port, uint32_t command) {
  // 2000 rounds of 10 ms make the 20 s; the log is read before the first sleep, so a command
  // already sent returns at once.
  for (int attempt = 0; attempt < 2000; ++attempt) {
    for (uint32_t sent : Sent(port)) {
      if (sent == command) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

uint32_t TryOpenPort(const char* portName) {
  SerialChannel channel;
  const uint32_t result = channel.Open(portName, SDSC_PROFILE_PROBE);
  channel.Close();
  return result;
}

}  // namespace sdsc::test
