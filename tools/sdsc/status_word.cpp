/*
 * Explains a card's two-byte status word in words and tells whether it means success. A lookup
 * goes from the specific to the general: first the table of exact words, then the groups whose
 * second byte carries a number, then two ranges, and last the first byte alone. The order matters,
 * because the later steps also accept words that the earlier ones describe better. Every word gets
 * some text, if only "unknown status word".
 */
#include "status_word.h"

#include <cstdio>

namespace sdsc::tool {
namespace {

struct NamedWord {
  uint16_t word;
  const char* meaning;
};

// Words with a fixed meaning of their own.
constexpr NamedWord kNamedWords[] = {
    {0x9000, "normal processing"},
    {0x6200, "warning, state unchanged: no information given"},
    {0x6281, "warning: part of the returned data may be corrupted"},
    {0x6282, "warning: end of file or record reached before reading Ne bytes"},
    {0x6283, "warning: selected file deactivated"},
    {0x6284, "warning: file control information not formatted"},
    {0x6285, "warning: selected file in termination state"},
    {0x6286, "warning: no input data available from a sensor on the card"},
    {0x6300, "warning, state changed: no information given"},
    {0x6381, "warning: file filled up by the last write"},
    {0x6400, "execution error, state unchanged"},
    {0x6401, "execution error: immediate response required by the card"},
    {0x6500, "execution error, state changed: no information given"},
    {0x6581, "execution error: memory failure"},
    {0x6600, "security-related issue"},
    {0x6700, "wrong length"},
    {0x6800, "function in CLA not supported"},
    {0x6881, "logical channel not supported"},
    {0x6882, "secure messaging not supported"},
    {0x6883, "last command of the chain expected"},
    {0x6884, "command chaining not supported"},
    {0x6900, "command not allowed"},
    {0x6981, "command incompatible with file structure"},
    {0x6982, "security status not satisfied"},
    {0x6983, "authentication method blocked"},
    {0x6984, "reference data not usable"},
    {0x6985, "conditions of use not satisfied"},
    {0x6986, "command not allowed (no current EF)"},
    {0x6987, "expected secure messaging data objects missing"},
    {0x6988, "incorrect secure messaging data objects"},
    {0x6A00, "wrong parameters P1-P2: no information given"},
    {0x6A80, "incorrect parameters in the command data field"},
    {0x6A81, "function not supported"},
    {0x6A82, "file or application not found"},
    {0x6A83, "record not found"},
    {0x6A84, "not enough memory space in the file"},
    {0x6A85, "Nc inconsistent with TLV structure"},
    {0x6A86, "incorrect parameters P1-P2"},
    {0x6A87, "Nc inconsistent with parameters P1-P2"},
    {0x6A88, "referenced data or reference data not found"},
    {0x6A89, "file already exists"},
    {0x6A8A, "DF name already exists"},
    {0x6B00, "wrong parameters P1-P2"},
    {0x6D00, "instruction code not supported or invalid"},
    {0x6E00, "class not supported"},
    {0x6F00, "no precise diagnosis"},
};

// The format must hold exactly one conversion for an unsigned value, such as %u or %02X, because
// nothing checks it against the argument. Text beyond 127 characters is cut off.
std::string Format(const char* format, unsigned value) {
  char text[128];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

std::string StatusWordMeaning(uint16_t statusWord) {
  // Exact words come first: 6982 would otherwise end as the general "command not allowed", and
  // 9000 as "application-specific status".
  for (const NamedWord& named : kNamedWords) {
    if (named.word == statusWord) return named.meaning;
  }
  const unsigned sw1 = statusWord >> 8;
  const unsigned sw2 = statusWord & 0xFF;
  if (sw1 == 0x61) {
    // A second byte of 0 gives no usable count, and printing "0 bytes still available" would
    // contradict the word itself. 6110 does carry one: 16 bytes.
    if (sw2 == 0) return "normal processing: more response bytes available (GET RESPONSE)";
    return Format("normal processing: %u response bytes still available (GET RESPONSE)", sw2);
  }
  if (sw1 == 0x6C) {
    // Le 00 asks for 256 bytes.
    return Format("wrong Le field: %u bytes available", sw2 == 0 ? 256 : sw2) + Format(" (resend with Le %02X)", sw2);
  }
  // The high half of the second byte marks the counter and the low half holds it, 0 to 15: 63C2
  // leaves 2 tries, 63C0 none.
  if (sw1 == 0x63 && (sw2 & 0xF0) == 0xC0) {
    return Format("warning: verification failed, counter %u (tries left)", sw2 & 0x0F);
  }
  // The bounds leave out 6200 and 6281 to 6286, which the table has answered. 6201 and 6287 to
  // 62FF lie outside too and get the group text below.
  if (sw1 == 0x62 && sw2 >= 0x02 && sw2 <= 0x80) return "warning, state unchanged: triggering by the card";
  if (sw1 == 0x64 && sw2 >= 0x02 && sw2 <= 0x80) return "execution error, state unchanged: triggering by the card";
  // Only the first byte counts from here on, so 69F0 reads "command not allowed". 61 and 6C need
  // no case, since both returned above.
  switch (sw1) {
    case 0x62:
      return "warning, state unchanged";
    case 0x63:
      return "warning, state changed";
    case 0x64:
      return "execution error, state unchanged";
    case 0x65:
      return "execution error, state changed";
    case 0x66:
      return "security-related issue";
    case 0x67:
      return "wrong length";
    case 0x68:
      return "function in CLA not supported";
    case 0x69:
      return "command not allowed";
    case 0x6A:
      return "wrong parameters P1-P2";
    case 0x6B:
      return "wrong parameters P1-P2";
    case 0x6D:
      return "instruction code not supported or invalid";
    case 0x6E:
      return "class not supported";
    case 0x6F:
      return "no precise diagnosis";
    default:
      break;
  }
  // 9000 never gets here, so this covers 9001 to 9FFF. What is left, such as 6000 or A000, is
  // unknown.
  if (sw1 >= 0x90 && sw1 <= 0x9F) return "application-specific status";
  return "unknown status word";
}

// Warnings (62xx, 63xx) count as no success here, and neither do the other 9xxx words.
bool IsSuccessStatusWord(uint16_t statusWord) { return statusWord == 0x9000 || (statusWord >> 8) == 0x61; }

}  // namespace sdsc::tool
