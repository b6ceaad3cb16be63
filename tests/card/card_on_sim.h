// Card command tests against the phone simulator: a phone on COM5, its card
// opened with one OPEN_CARD transaction and the connection put into the
// registry directly, as connect leaves it.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "brevoxa_sm.h"
#include "tests/support/phonesim_client.h"

namespace sdsc::test {

inline constexpr char kPort[] = "COM5";
inline constexpr char kDevice[] = "Symbian:E:-COM5";
inline constexpr char kCosMutexOfDevice[] = "SDSC_COS_MUTEX_AB6B823CA0BC97D7Symbian:E:-COM5";

// The little-endian words of a payload (a trailing partial word is dropped).
std::vector<uint32_t> Words(const std::vector<uint8_t>& payload);
std::vector<uint8_t> Bytes(const std::string& hex);

// Opens the card of the phone on port and registers the connection under
// deviceName; null (with a test failure) when that does not work.
SDSC_HANDLE ConnectDirectly(const char* port, const char* deviceName);

class CardOnSimTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  static PhoneSim& Sim() { return PhoneSim::Instance(); }
  // The frame payloads the library sent to COM5 since SetUp.
  std::vector<std::vector<uint8_t>> Sent() { return Sim().Requests(kPort); }
  // The frame payloads the phone answered with, in order.
  std::vector<std::vector<uint8_t>> Answers();
  void Fault(const std::string& rest) { Sim().Do(std::string("fault ") + kPort + " " + rest); }
  // Only this fault, and an empty log: one case of a fault table.
  void OnlyFault(const std::string& rest) {
    Sim().Do(std::string("clear ") + kPort);
    Sim().ClearLog(kPort);
    Fault(rest);
  }

  SDSC_HANDLE handle_ = nullptr;
  int32_t cardIndex_ = -1;
};

}  // namespace sdsc::test
