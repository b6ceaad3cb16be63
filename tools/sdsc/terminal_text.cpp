/*
 * Escapes byte by byte, so a UTF-8 é shows as \xc3\xa9.
 */
#include "terminal_text.h"

namespace sdsc::tool {

std::string TerminalText(std::string_view text) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string shown;
  shown.reserve(text.size());
  for (char c : text) {
    // Where char is signed, 0xC3 would be negative and the shift below would index outside
    // kDigits.
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F) {
      shown += c;
    } else {
      shown += "\\x";
      shown += kDigits[byte >> 4];
      shown += kDigits[byte & 0x0F];
    }
  }
  return shown;
}

}  // namespace sdsc::tool
