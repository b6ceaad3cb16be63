/*
 * Reads the whole text before it writes *value, so a caller's variable keeps its old content
 * whenever the answer is false.
 */
#include "number.h"

namespace sdsc::tool {

bool ParseUint32(std::string_view text, uint32_t* value) {
  unsigned base = 10;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  if (text.empty()) return false;
  uint64_t result = 0;
  for (char c : text) {
    unsigned digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (base == 16 && c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (base == 16 && c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return false;
    }
    result = result * base + digit;
    // Checked after each digit, so the 64-bit result cannot wrap however long the text is:
    // 4294967296 fails at its last digit.
    if (result > 0xFFFFFFFFull) return false;
  }
  *value = static_cast<uint32_t>(result);
  return true;
}

}  // namespace sdsc::tool
