/*
 * Turns the raw bytes of an answer to reset into named fields with a meaning in words, and those
 * into printable lines. DecodeAtr walks the bytes once, front to back; T0 and then the TD bytes
 * tell it which bytes come next, so the order of reading matters. Damage is recorded in the
 * problems list instead of ending in an error, and what was read before it is kept. FormatAtr
 * takes that result and leaves the historical bytes to DescribeHistoricalBytes. The helpers share
 * no state: they work from the values passed in.
 */
#include "atr.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>

#include "hex.h"

namespace sdsc::tool {
namespace {

// mingw-w64 formats with its own C99 printf (%zu included) in C++.
#ifdef __MINGW32__
#define SDSC_PRINTF_STYLE gnu_printf
#else
#define SDSC_PRINTF_STYLE printf
#endif
// The attribute needs this separate declaration because GCC does not accept it after the parameter
// list of a definition. With it the compiler checks the arguments against the format string.
std::string Printf(const char* format, ...) __attribute__((format(SDSC_PRINTF_STYLE, 1, 2)));
std::string Printf(const char* format, ...) {
  // Text beyond 255 characters is cut by vsnprintf, which still ends it with a NUL.
  char text[256];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  return text;
}

// Clock rate conversion integer Fi and the largest clock frequency, by the
// high nibble of TA1; 0 is reserved.
constexpr unsigned kFi[16] = {372, 372, 558, 744, 1116, 1488, 1860, 0, 0, 512, 768, 1024, 1536, 2048, 0, 0};
// Kept as text because of 7.5. The empty entries stand where kFi is 0, and DescribeTa1 reads this
// table only for a nonzero Fi.
constexpr const char* kFmax[16] = {"4", "5", "6", "8", "12", "16", "20", "", "", "5", "7.5", "10", "15", "20", "", ""};
// Baud rate adjustment integer Di by the low nibble of TA1; 0 is reserved.
constexpr unsigned kDi[16] = {0, 1, 2, 4, 8, 16, 32, 64, 12, 20, 0, 0, 0, 0, 0, 0};

// For 0x95 the high nibble 9 gives Fi=512 with fmax 5 MHz and the low nibble 5 gives Di=16, so one
// etu lasts 512 / 16 = 32 clock cycles.
std::string DescribeTa1(uint8_t value) {
  const unsigned fi = kFi[value >> 4];
  const unsigned di = kDi[value & 0x0F];
  std::string text = fi ? Printf("Fi=%u (fmax %s MHz)", fi, kFmax[value >> 4]) : std::string("Fi reserved");
  text += di ? Printf(", Di=%u", di) : std::string(", Di reserved");
  // The test for di also prevents a division by zero when the low nibble is reserved.
  if (fi && di) text += Printf(", %u clock cycles per etu", fi / di);
  return text;
}

std::string DescribeTc1(uint8_t value) {
  // 0xFF is a code for the minimum, not a count of 255 etu, so it has to be caught before the
  // general case.
  if (value == 0xFF) return "extra guard time N=255: minimum guard time";
  return Printf("extra guard time N=%u etu", value);
}

// 0x81, for example, reads as specific mode with T=1 that cannot be changed: the low nibble is the
// protocol, and the top bit locks the mode.
std::string DescribeTa2(uint8_t value) {
  std::string text = Printf("specific mode, T=%u", value & 0x0F);
  text += (value & 0x80) ? ", mode cannot be changed" : ", mode can be changed";
  if (value & 0x10) text += ", parameters implicit";
  return text;
}

std::string DescribeTd(uint8_t value) {
  const unsigned protocol = value & 0x0F;
  std::string next;
  const char* names[4] = {"TA", "TB", "TC", "TD"};
  for (int bit = 0; bit < 4; ++bit) {
    // Bits 0x10, 0x20, 0x40 and 0x80 announce TA, TB, TC and TD of the next group. 0xB1 has 0x10,
    // 0x20 and 0x80 set, which gives "protocol T=1, next: TA TB TD".
    if (value & (0x10 << bit)) next += (next.empty() ? "" : " ") + std::string(names[bit]);
  }
  std::string text =
      protocol == 15 ? std::string("T=15 (global interface bytes follow)") : Printf("protocol T=%u", protocol);
  text += next.empty() ? ", no further interface bytes" : ", next: " + next;
  return text;
}

// Meaning of TAi, TBi or TCi (letter 0, 1, 2) for i >= 3, or i = 2 for TC2,
// given the protocol of the TD byte before them.
std::string DescribeSpecific(int letter, unsigned index, unsigned protocol, uint8_t value) {
  // TC2 is the one byte with index 2 that gets here, as DecodeAtr explains TA2 and TB2 itself.
  // After a TD1 that offers another protocol it falls through to the plain "for T=" text.
  if (protocol == 0 && letter == 2 && index == 2) return Printf("waiting integer WI=%u (T=0)", value);
  if (protocol == 1 && index >= 3) {
    if (letter == 0) return Printf("IFSC=%u bytes (T=1)", value);
    if (letter == 1) return Printf("BWI=%u, CWI=%u (T=1)", value >> 4, value & 0x0F);
    if (letter == 2) return (value & 0x01) ? "error detection code CRC (T=1)" : "error detection code LRC (T=1)";
  }
  if (protocol == 15 && letter == 0) {
    static const char* kClockStop[4] = {"clock stop not supported", "clock stop in state L", "clock stop in state H",
                                        "clock stop in either state"};
    // The top two bits can only be 0 to 3, so the index stays inside the table. 0xC7 selects entry
    // 3, and its low bits 1, 2 and 4 add classes A, B and C.
    std::string text = kClockStop[value >> 6];
    std::string classes;
    if (value & 0x01) classes += " A";
    if (value & 0x02) classes += " B";
    if (value & 0x04) classes += " C";
    text += classes.empty() ? ", no class indicated" : ", class" + classes;
    return text;
  }
  if (protocol == 15 && letter == 1) return Printf("SPU use 0x%02X", value);
  return Printf("for T=%u", protocol);
}

const char* CompactTlvTagName(unsigned tag) {
  switch (tag) {
    case 0x1:
      return "country code";
    case 0x2:
      return "issuer identification number";
    case 0x3:
      return "card service data";
    case 0x4:
      return "initial access data";
    case 0x5:
      return "card issuer's data";
    case 0x6:
      return "pre-issuing data";
    case 0x7:
      return "card capabilities";
    case 0x8:
      return "status indicator";
    case 0xF:
      return "application identifier";
    default:
      return "unknown tag";
  }
}

// COMPACT-TLV objects (one byte: tag in the high nibble, length in the low
// one, then the value), one line each; a line for bytes that do not form an
// object.
void DescribeCompactTlv(const uint8_t* data, size_t length, std::vector<std::string>* lines) {
  size_t pos = 0;
  while (pos < length) {
    const unsigned tag = data[pos] >> 4;
    const size_t size = data[pos] & 0x0F;
    // Checked before the value is touched, so a length nibble that is too large cannot lead to a
    // read past the end. 0x73 with two bytes left announces 3 and is reported. Since pos < length,
    // the subtraction in the message cannot wrap.
    if (pos + 1 + size > length) {
      lines->push_back(
          Printf("    object %02X announces %zu bytes, only %zu follow", data[pos], size, length - pos - 1));
      return;
    }
    const uint8_t* value = data + pos + 1;
    lines->push_back(Printf("    tag %X (%s), %zu byte%s: %s  \"%s\"", tag, CompactTlvTagName(tag), size,
                            size == 1 ? "" : "s", FormatHex(value, size, true).c_str(),
                            PrintableAscii(value, size).c_str()));
    // The tag byte itself is counted, so even an object of length 0 moves pos forward and the loop
    // ends.
    pos += 1 + size;
  }
}

}  // namespace

std::vector<std::string> DescribeHistoricalBytes(const std::vector<uint8_t>& historical) {
  std::vector<std::string> lines;
  if (historical.empty()) return lines;
  switch (historical[0]) {
    case 0x00:
      lines.push_back("    category 00: COMPACT-TLV objects, then a status indicator in the last three bytes");
      // Four bytes are the least possible: the category byte and three of status. In 00 31 C0 82
      // 90 00 the middle 6 - 4 = 2 bytes, 31 C0, are the objects and 82 90 00 is the status
      // indicator.
      if (historical.size() >= 4) {
        DescribeCompactTlv(historical.data() + 1, historical.size() - 4, &lines);
        lines.push_back("    status indicator: " + FormatHex(historical.data() + historical.size() - 3, 3, true));
      } else {
        lines.push_back("    (too short for the status indicator)");
      }
      break;
    case 0x80:
      lines.push_back("    category 80: COMPACT-TLV objects");
      DescribeCompactTlv(historical.data() + 1, historical.size() - 1, &lines);
      break;
    case 0x10:
      lines.push_back("    category 10: DIR data reference");
      break;
    default:
      lines.push_back(Printf("    category %02X: proprietary", historical[0]));
      break;
  }
  return lines;
}

AtrDecoding DecodeAtr(const std::vector<uint8_t>& atr) {
  AtrDecoding decoding;
  if (atr.empty()) {
    decoding.problems.push_back("the answer to reset is empty");
    return decoding;
  }
  // pos is the index of the next unread byte. It is compared with the size before a read, and a
  // missing byte becomes a problem entry.
  size_t pos = 0;
  const uint8_t ts = atr[pos++];
  if (ts == 0x3B) {
    decoding.fields.push_back({"TS", ts, "direct convention"});
  } else if (ts == 0x3F) {
    decoding.fields.push_back({"TS", ts, "inverse convention"});
  } else {
    // A wrong TS does not stop the decoding; the following bytes are still read in the usual
    // layout.
    decoding.fields.push_back({"TS", ts, "invalid (3B or 3F expected)"});
    decoding.problems.push_back(Printf("TS is %02X, not 3B (direct) or 3F (inverse convention)", ts));
  }
  if (pos >= atr.size()) {
    decoding.problems.push_back("the answer to reset ends before T0");
    return decoding;
  }
  const uint8_t t0 = atr[pos++];
  const unsigned historicalCount = t0 & 0x0F;
  decoding.fields.push_back({"T0", t0, Printf("%u historical bytes", historicalCount)});

  uint8_t indicator = t0;  // Yi in the high nibble
  unsigned protocol = 0;   // protocol of the last TD byte
  bool offersOtherThanT0 = false;
  bool truncated = false;
  std::vector<unsigned> protocols;
  // One round reads the group TAi to TDi. For 3B 80 80 01 01, T0 = 80 announces only TD1, TD1 = 80
  // offers T=0 and announces TD2, and TD2 = 01 offers T=1 and announces nothing, so the loop ends
  // after the second round.
  for (unsigned index = 1; !truncated; ++index) {
    static const char kLetters[] = "ABCD";
    // The letters are taken in the order the bytes are sent. TD comes last, so while TA, TB and TC
    // are explained, protocol still holds the value from the previous group's TD.
    for (int letter = 0; letter < 4; ++letter) {
      if (!(indicator & (0x10 << letter))) continue;
      const std::string name = Printf("T%c%u", kLetters[letter], index);
      if (pos >= atr.size()) {
        decoding.problems.push_back("the answer to reset ends before " + name);
        truncated = true;
        break;
      }
      const uint8_t value = atr[pos++];
      std::string meaning;
      if (letter == 3) {
        meaning = DescribeTd(value);
      } else if (index == 1) {
        meaning = letter == 0   ? DescribeTa1(value)
                  : letter == 1 ? "programming voltage (deprecated)"
                                : DescribeTc1(value);
      } else if (index == 2 && letter == 0) {
        meaning = DescribeTa2(value);
      } else if (index == 2 && letter == 1) {
        meaning = "programming voltage (deprecated)";
      } else {
        meaning = DescribeSpecific(letter, index, protocol, value);
      }
      decoding.fields.push_back({name, value, meaning});
      if (letter == 3) {
        protocol = value & 0x0F;
        // T=15 counts here although it is left out of the protocol list, because it too makes TCK
        // mandatory.
        if (protocol != 0) offersOtherThanT0 = true;
        if (protocol != 15 && std::find(protocols.begin(), protocols.end(), protocol) == protocols.end()) {
          protocols.push_back(protocol);
        }
      }
    }
    // Without bit 0x80 there was no TD byte in this group, hence no indicator for another one.
    // When the bit is set and nothing was cut off, TD was the last field added.
    if (truncated || !(indicator & 0x80)) break;
    // The last TD byte read holds the next indicator.
    indicator = decoding.fields.back().value;
  }
  // The list is empty when there was no TD byte or when the TD bytes named only T=15.
  decoding.protocols = protocols.empty() ? std::vector<unsigned>{0} : protocols;
  if (truncated) return decoding;

  const size_t historicalEnd = pos + historicalCount;
  if (historicalEnd > atr.size()) {
    // The bytes that did arrive are kept, so they can be shown beside the problem.
    decoding.historical.assign(atr.begin() + pos, atr.end());
    decoding.problems.push_back(
        Printf("T0 announces %u historical bytes, only %zu follow", historicalCount, atr.size() - pos));
    return decoding;
  }
  decoding.historical.assign(atr.begin() + pos, atr.begin() + historicalEnd);
  pos = historicalEnd;

  decoding.tckPresent = offersOtherThanT0;
  if (decoding.tckPresent) {
    if (pos >= atr.size()) {
      decoding.problems.push_back("TCK is missing (required when a protocol other than T=0 is offered)");
      decoding.tckPresent = false;
      return decoding;
    }
    const uint8_t tck = atr[pos++];
    uint8_t check = 0;
    // Starts at 1 to leave out TS and, with pos already past TCK, includes TCK itself, so a
    // correct answer gives 0. Were the last byte of 3B 80 80 01 01 a 05, check would be 04, and 05
    // ^ 04 gives the expected 01.
    for (size_t i = 1; i < pos; ++i) check ^= atr[i];
    decoding.tckValid = check == 0;
    const uint8_t expected = tck ^ check;
    decoding.fields.push_back(
        {"TCK", tck,
         decoding.tckValid ? "check byte, correct" : Printf("check byte, WRONG (expected %02X)", expected)});
    if (!decoding.tckValid) decoding.problems.push_back(Printf("TCK is %02X, expected %02X", tck, expected));
  }
  if (pos < atr.size()) {
    decoding.problems.push_back(Printf("%zu bytes after the end of the answer to reset: %s", atr.size() - pos,
                                       FormatHex(atr.data() + pos, atr.size() - pos, true).c_str()));
  }
  return decoding;
}

std::vector<std::string> FormatAtr(const AtrDecoding& decoding) {
  std::vector<std::string> lines;
  for (const AtrField& field : decoding.fields) {
    lines.push_back(Printf("  %-4s %02X  %s", field.name.c_str(), field.value, field.meaning.c_str()));
  }
  std::string protocols;
  for (unsigned protocol : decoding.protocols) protocols += Printf("%sT=%u", protocols.empty() ? "" : ", ", protocol);
  lines.push_back("  protocols: " + protocols);
  if (decoding.historical.empty()) {
    lines.push_back("  historical bytes: none");
  } else {
    const std::vector<uint8_t>& h = decoding.historical;
    lines.push_back("  historical bytes: " + FormatHex(h, true) + "  \"" + PrintableAscii(h.data(), h.size()) + "\"");
    for (const std::string& line : DescribeHistoricalBytes(h)) lines.push_back(line);
  }
  // tckPresent is also false after an early return for missing bytes, so the line is printed only
  // when there are no problems.
  if (!decoding.tckPresent && decoding.problems.empty()) lines.push_back("  TCK: absent (only T=0 offered)");
  for (const std::string& problem : decoding.problems) lines.push_back("  problem: " + problem);
  return lines;
}

}  // namespace sdsc::tool
