// Hex text <-> bytes for APDUs, status words and what the card answers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sdsc::tool {

// Parses hex digits into bytes. Bytes may stand together (00A40400) or be
// separated by spaces, tabs or ':' (00 A4 04 00, 00:A4:04:00); every group
// between separators must have an even number of digits. False, with a
// message in *error, for any other character or an odd group; *out is then
// left empty.
bool ParseHex(std::string_view text, std::vector<uint8_t>* out, std::string* error);

// Upper-case hex of the bytes, with a space between bytes when spaced.
std::string FormatHex(const uint8_t* data, size_t length, bool spaced = false);
inline std::string FormatHex(const std::vector<uint8_t>& bytes, bool spaced = false) {
  return FormatHex(bytes.data(), bytes.size(), spaced);
}

// Lines of a hex dump, 16 bytes a line: offset, hex, printable ASCII.
//   0000  00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F  ................
std::vector<std::string> HexDumpLines(const uint8_t* data, size_t length);

// The bytes as text with every byte outside printable ASCII shown as '.'.
std::string PrintableAscii(const uint8_t* data, size_t length);

}  // namespace sdsc::tool
