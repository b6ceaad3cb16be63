// APDU scripts for `sdsc script`: one command APDU a line, optionally
// followed by the status word the card must answer.
//
//   # comment                      (also after a command)
//   00A4040006F00102030401 9000    SELECT, expects 9000
//   00:B0:00:00:10         9000    ':' may separate the bytes
//   00B0000010             61xx    x (or X) matches any digit
//   00C0000000                     no expected status word: any is accepted
//
// The APDU is one word of hex digits (1 to 4092 bytes); the expected status
// word, when present, is four hex digits or x. Blank lines and comments are
// skipped. Carriage returns at line ends are ignored.
#pragma once

#include <cstdint>
#include <istream>
#include <string>
#include <string_view>
#include <vector>

namespace sdsc::tool {

// The largest command APDU the library carries.
inline constexpr size_t kMaxCommandApdu = 4092;

// An expected status word: the card's word w matches when
// (w & mask) == value.
struct StatusWordPattern {
  uint16_t value = 0;
  uint16_t mask = 0;
  std::string text;  // as written, upper case
  bool Matches(uint16_t statusWord) const { return (statusWord & mask) == value; }
};

// Parses four characters of hex digits or x. False for anything else.
bool ParseStatusWordPattern(std::string_view text, StatusWordPattern* pattern);

// Parses one command APDU given as hex (see ParseHex), 1 to 4092 bytes.
// False, with a message, otherwise.
bool ParseCommandApdu(std::string_view text, std::vector<uint8_t>* apdu, std::string* error);

struct ScriptStep {
  unsigned line = 0;  // 1-based line number in the file
  std::vector<uint8_t> apdu;
  bool hasExpected = false;
  StatusWordPattern expected;
};

struct ScriptError {
  unsigned line = 0;
  std::string message;
};

// Parses one line. False with a message for a malformed line. *isStep is
// false for blank and comment lines.
bool ParseScriptLine(std::string_view line, ScriptStep* step, bool* isStep, std::string* error);

// Parses a whole script. False at the first malformed line, with its number
// and what is wrong; nothing of a malformed script should be sent.
bool ParseScript(std::istream& input, std::vector<ScriptStep>* steps, ScriptError* error);

}  // namespace sdsc::tool
