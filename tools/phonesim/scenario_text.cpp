/*
 * Turns scenario lines and their arguments into words, numbers, bytes and port numbers. The
 * functions keep no state, and the parsers report bad input through their return value, so a
 * caller can split a line first and then check each word by itself.
 */
#include "tools/phonesim/scenario_text.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>

namespace sdsc::phonesim {

std::vector<std::string> SplitWords(const std::string& line) {
  std::vector<std::string> words;
  std::string word;
  bool inWord = false, quoted = false;
  for (char c : line) {
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else {
        word += c;
      }
      continue;
    }
    if (c == '#') break;
    if (c == '"') {
      quoted = true;
      // Marks a word even when nothing stands between the quotes, so "" yields an empty word
      // instead of vanishing.
      inWord = true;
      continue;
    }
    if (std::isspace(static_cast<unsigned char>(c))) {
      if (inWord) words.push_back(word);
      word.clear();
      inWord = false;
      continue;
    }
    word += c;
    inWord = true;
  }
  if (inWord) words.push_back(word);
  return words;
}

bool ParseNumber(const std::string& text, int64_t* value) {
  if (text.empty()) return false;
  const char* s = text.c_str();
  bool negative = false;
  if (*s == '-') {
    negative = true;
    ++s;
  }
  int base = 10;
  if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s += 2;
  }
  if (*s == '\0') return false;
  errno = 0;
  char* end = nullptr;
  unsigned long long v = std::strtoull(s, &end, base);
  // strtoull stops at the first character it cannot use, so "12x" fails on *end. The bound applies
  // before the sign: -0x10 gives -16, and -4294967295 is the lowest value.
  if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull) return false;
  *value = negative ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  return true;
}

bool ParseHex(const std::string& text, std::vector<uint8_t>* bytes) {
  bytes->clear();
  int high = -1;
  for (char c : text) {
    if (c == ' ' || c == ':' || c == '\t') {
      // A separator may stand between bytes but not inside one: "0a:1b" gives 0A 1B, while "0 a"
      // fails.
      if (high >= 0) return false;
      continue;
    }
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (high < 0) {
      high = v;
    } else {
      bytes->push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return high < 0;
}

int ParsePortName(const std::string& text) {
  if (text.size() < 4 || text.size() > 6) return 0;
  if (std::toupper(text[0]) != 'C' || std::toupper(text[1]) != 'O' || std::toupper(text[2]) != 'M') return 0;
  int n = 0;
  for (size_t i = 3; i < text.size(); ++i) {
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return 0;
    n = n * 10 + (text[i] - '0');
  }
  // Six characters at most keep n below 1000, so it cannot overflow; the leading-zero test refuses
  // COM05 as a second spelling of COM5.
  if (text[3] == '0' || n < 1 || n > 255) return 0;
  return n;
}

std::string PortName(int number) { return "COM" + std::to_string(number); }

}  // namespace sdsc::phonesim
