// Small text helpers of the scenario language: words, numbers, hex bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "link/wire_trace.h"

namespace sdsc::phonesim {

// The line's words, split at blanks; a "#" outside quotes ends the line;
// text in double quotes is one word (quotes removed).
std::vector<std::string> SplitWords(const std::string& line);
// Decimal or 0x-prefixed hexadecimal, optionally negative.
bool ParseNumber(const std::string& text, int64_t* value);
// Hex digits, optionally separated by blanks or ':'.
bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes);
// Upper-case hex digits, as the library's wire trace writes them.
inline std::string ToHex(const std::vector<uint8_t>& bytes) { return HexText(bytes.data(), bytes.size()); }
// "COM5" (any case) -> 5; 0 when not a port name COM1..COM255.
int ParsePortName(const std::string& text);
std::string PortName(int number);

}  // namespace sdsc::phonesim
