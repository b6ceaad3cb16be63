// Hex text <-> bytes for the link tests' tables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sdsc::test {

inline std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // Setting bit 0x20 folds capitals into small letters, so 'C' and 'c' both give 12. Other
  // characters are not rejected.
  auto nibble = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') {
      // Stepping back one before the loop adds 2 skips just the space: from index 8 to 7, then on
      // to 9.
      --i;
      continue;
    }
    bytes.push_back(uint8_t(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  }
  return bytes;
}

inline std::string ToHex(const uint8_t* bytes, size_t n) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (size_t i = 0; i < n; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 15];
  }
  return hex;
}

}  // namespace sdsc::test
