/*
 * Turns hex text into bytes, and bytes into hex, printable text or dump lines. ParseHex works
 * group by group on a local vector and hands it over only once the whole text has passed.
 * HexDumpLines puts each line together from FormatHex and PrintableAscii.
 */
#include "hex.h"

#include <cstdio>

namespace sdsc::tool {
namespace {

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsSeparator(char c) { return c == ' ' || c == '\t' || c == ':'; }

}  // namespace

bool ParseHex(std::string_view text, std::vector<uint8_t>* out, std::string* error) {
  out->clear();
  std::vector<uint8_t> bytes;
  size_t i = 0;
  while (i < text.size()) {
    if (IsSeparator(text[i])) {
      ++i;
      continue;
    }
    size_t groupStart = i;
    // Every digit of the group is checked here, so the pairing loop below can use HexDigitValue
    // without testing for -1.
    while (i < text.size() && !IsSeparator(text[i])) {
      if (HexDigitValue(text[i]) < 0) {
        *error = "'" + std::string(1, text[i]) + "' at position " + std::to_string(i + 1) + " is not a hex digit";
        return false;
      }
      ++i;
    }
    // Counted for each group, not for the whole text: "0 0A4" fails at "0" although it has four
    // digits in all.
    if ((i - groupStart) % 2 != 0) {
      *error = "odd number of hex digits in \"" + std::string(text.substr(groupStart, i - groupStart)) + "\"";
      return false;
    }
    for (size_t j = groupStart; j < i; j += 2) {
      bytes.push_back(static_cast<uint8_t>(HexDigitValue(text[j]) * 16 + HexDigitValue(text[j + 1])));
    }
  }
  *out = std::move(bytes);
  return true;
}

std::string FormatHex(const uint8_t* data, size_t length, bool spaced) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  text.reserve(length * 3);
  for (size_t i = 0; i < length; ++i) {
    if (spaced && i > 0) text += ' ';
    text += kDigits[data[i] >> 4];
    text += kDigits[data[i] & 0x0F];
  }
  return text;
}

std::string PrintableAscii(const uint8_t* data, size_t length) {
  std::string text;
  for (size_t i = 0; i < length; ++i) text += (data[i] >= 0x20 && data[i] < 0x7F) ? char(data[i]) : '.';
  return text;
}

std::vector<std::string> HexDumpLines(const uint8_t* data, size_t length) {
  std::vector<std::string> lines;
  for (size_t offset = 0; offset < length; offset += 16) {
    const size_t count = length - offset < 16 ? length - offset : 16;
    char prefix[24];
    std::snprintf(prefix, sizeof prefix, "%04zX  ", offset);
    std::string hex = FormatHex(data + offset, count, true);
    // 16 bytes take 47 columns, 32 digits and 15 spaces. Filling a short last line up to that
    // keeps its text column under the others.
    hex.resize(16 * 3 - 1, ' ');
    lines.push_back(prefix + hex + "  " + PrintableAscii(data + offset, count));
  }
  return lines;
}

}  // namespace sdsc::tool
