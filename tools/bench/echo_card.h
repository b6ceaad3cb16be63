// The simulated card's echo application, which both benchmarks time: its
// SELECT and the commands of its two instructions.
#pragma once

#include <cstdint>
#include <vector>

namespace sdsc::bench {

constexpr uint8_t kSelectEcho[] = {0x00, 0xA4, 0x04, 0x00, 0x06, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x01};
// The echo application's instructions: data back, or P1P2 bytes i & 0xFF.
constexpr uint8_t kClass = 0x80;
constexpr uint8_t kInsEcho = 0x10;
constexpr uint8_t kInsPattern = 0x12;

// INS 10 with n data bytes (short Lc up to 255, extended beyond; no data:
// Le alone); the answer is the data, then SW1 SW2.
inline std::vector<uint8_t> EchoCommand(uint32_t n) {
  std::vector<uint8_t> c = {kClass, kInsEcho, 0x00, 0x00};
  c.reserve(7 + n);
  if (n > 255) {
    c.push_back(0x00);
    c.push_back(uint8_t(n >> 8));
  }
  c.push_back(uint8_t(n));
  for (uint32_t i = 0; i < n; ++i) c.push_back(uint8_t(i * 7 + 3));
  return c;
}

// INS 12 with P1P2 = n: a 5-byte command, n bytes back, then SW1 SW2.
inline std::vector<uint8_t> PatternCommand(uint32_t n) {
  return {kClass, kInsPattern, uint8_t(n >> 8), uint8_t(n), 0x00};
}

}  // namespace sdsc::bench
