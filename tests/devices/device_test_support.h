// What the device tests share: a clean library state and simulator for each
// test, and small looks at ports and the wire.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brevoxa_sm.h"
#include "tests/support/phonesim_client.h"

namespace sdsc::test {

// Empties both registries and the simulator before and after each test.
class DeviceTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static PhoneSim& Sim() { return PhoneSim::Instance(); }
  // Frame command words the library sent to the port.
  static std::vector<uint32_t> Sent(const std::string& port) { return Sim().Commands(port); }
  // The probe words the library sent to the port.
  static size_t ProbesSent(const std::string& port);
  // Waits until the library has sent the command to the port (a command
  // running in another thread is then under way); false after 20 s.
  static bool WaitUntilSent(const std::string& port, uint32_t command);
};

// The result of opening the port with the probe timeouts (closed again at
// once): 0 when nobody holds it, 5 while someone does, 2 when it is gone.
uint32_t TryOpenPort(const char* portName);

}  // namespace sdsc::test
