/*
 * Turns a text script of APDUs, one per line with an optional expected status word, into a list of
 * steps. ParseScript reads and numbers the lines, ParseScriptLine splits each into words, and the
 * two smaller parsers check the APDU and the status word pattern. Failures travel back up as
 * message text, and ParseScript adds the line number.
 */
#include "apdu_script.h"

#include "hex.h"

namespace sdsc::tool {
namespace {

// Carriage return counts as blank, so scripts with CRLF line ends parse too.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

// The words are views into text, so its characters must outlive them.
std::vector<std::string_view> Words(std::string_view text) {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsBlank(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsBlank(text[i])) ++i;
    // Trailing blanks leave start at the end of the text; the test keeps that from adding an empty
    // word.
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

bool ParseStatusWordPattern(std::string_view text, StatusWordPattern* pattern) {
  if (text.size() != 4) return false;
  StatusWordPattern parsed;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else if (c == 'x' || c == 'X') {
      digit = -1;
    } else {
      return false;
    }
    // Each character moves value and mask up one nibble, and an x leaves both new nibbles zero:
    // 61xx gives value 0x6100 and mask 0xFF00.
    parsed.value = static_cast<uint16_t>(parsed.value << 4);
    parsed.mask = static_cast<uint16_t>(parsed.mask << 4);
    if (digit >= 0) {
      parsed.value |= static_cast<uint16_t>(digit);
      parsed.mask |= 0x0F;
      // The stored text is normalized to capital digits and small x, so 6cXX becomes 6Cxx.
      parsed.text += static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
    } else {
      parsed.text += 'x';
    }
  }
  *pattern = parsed;
  return true;
}

bool ParseCommandApdu(std::string_view text, std::vector<uint8_t>* apdu, std::string* error) {
  if (!ParseHex(text, apdu, error)) return false;
  if (apdu->empty()) {
    *error = "empty APDU";
    return false;
  }
  if (apdu->size() > kMaxCommandApdu) {
    *error = "APDU of " + std::to_string(apdu->size()) + " bytes, longer than " + std::to_string(kMaxCommandApdu);
    apdu->clear();
    return false;
  }
  return true;
}

bool ParseScriptLine(std::string_view line, ScriptStep* step, bool* isStep, std::string* error) {
  *isStep = false;
  const size_t hash = line.find('#');
  // Cutting the comment before splitting makes a comment-only line count as blank: success, with
  // isStep left false.
  if (hash != std::string_view::npos) line = line.substr(0, hash);
  const std::vector<std::string_view> words = Words(line);
  if (words.empty()) return true;
  if (words.size() > 2) {
    *error = "expected an APDU and at most one status word, found " + std::to_string(words.size()) +
             " words (write the APDU without spaces)";
    return false;
  }
  ScriptStep parsed;
  std::string apduError;
  if (!ParseCommandApdu(words[0], &parsed.apdu, &apduError)) {
    *error = "bad APDU: " + apduError;
    return false;
  }
  if (words.size() == 2) {
    if (!ParseStatusWordPattern(words[1], &parsed.expected)) {
      *error = "bad status word \"" + std::string(words[1]) + "\" (four hex digits or x, like 9000 or 61xx)";
      return false;
    }
    parsed.hasExpected = true;
  }
  // The assignment below replaces the whole step, so the caller's line number must be carried over
  // first.
  parsed.line = step->line;
  *step = std::move(parsed);
  *isStep = true;
  return true;
}

bool ParseScript(std::istream& input, std::vector<ScriptStep>* steps, ScriptError* error) {
  steps->clear();
  std::string line;
  unsigned number = 0;
  while (std::getline(input, line)) {
    ++number;
    ScriptStep step;
    step.line = number;
    bool isStep = false;
    std::string message;
    if (!ParseScriptLine(line, &step, &isStep, &message)) {
      error->line = number;
      error->message = message;
      // Earlier steps are dropped too, so a failed parse never leaves a partial script.
      steps->clear();
      return false;
    }
    if (isStep) steps->push_back(std::move(step));
  }
  // The loop ends on a read error as well as at end of input; bad() tells them apart.
  if (input.bad()) {
    error->line = number;
    error->message = "read error";
    steps->clear();
    return false;
  }
  return true;
}

}  // namespace sdsc::tool
