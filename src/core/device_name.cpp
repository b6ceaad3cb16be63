/*
 * Takes device and port names apart, compares them and converts between port names and numbers, on
 * plain C strings without allocating. PortNameOf returns a pointer into its argument, valid only
 * as long as that string. Letter case is folded by hand, so results do not depend on the locale.
 */
#include "core/device_name.h"

#include <cstdio>
#include <cstring>

namespace sdsc {

const char* PortNameOf(const char* deviceName) {
  const char* dash = std::strchr(deviceName, '-');
  if (dash == nullptr || dash[1] == '\0') return nullptr;
  return dash + 1;
}

bool DriveOf(const char* deviceName, char drive[3]) {
  const char* colon = std::strchr(deviceName, ':');
  // Evaluated left to right, so colon[2] is read only when colon[1] is not the terminator.
  if (colon == nullptr || colon[1] == '\0' || colon[2] == '\0') return false;
  drive[0] = colon[1];
  drive[1] = colon[2];
  drive[2] = '\0';
  return true;
}

namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c; }

// Whether text begins with prefix, letter case ignored.
bool StartsWithIgnoringCase(const char* text, const char* prefix) {
  for (; *prefix != '\0'; ++text, ++prefix) {
    if (Upper(*text) != Upper(*prefix)) return false;
  }
  return true;
}

}  // namespace

bool EqualIgnoringCase(const char* a, const char* b) {
  for (; *a != '\0' || *b != '\0'; ++a, ++b) {
    if (Upper(*a) != Upper(*b)) return false;
  }
  return true;
}

bool TailMatchesIgnoringCase(const char* name, const char* key) {
  for (const char* at = name; *at != '\0'; ++at) {
    if (StartsWithIgnoringCase(at, key)) return EqualIgnoringCase(at, key);
  }
  // An empty key matches only an empty name; with a longer name the loop's first step finds the
  // key and compares unequal.
  return key[0] == '\0';
}

int PortNumberOf(const char* portName) {
  if (portName == nullptr || !StartsWithIgnoringCase(portName, "COM")) return 0;
  const char* digits = portName + 3;
  if (digits[0] < '1' || digits[0] > '9') return 0;
  int number = 0;
  for (int i = 0; digits[i] != '\0'; ++i) {
    // Stopping at a fourth digit keeps number small: COM1000 fails here, while COM256 passes and
    // is refused by the range test below.
    if (i == 3 || digits[i] < '0' || digits[i] > '9') return 0;
    number = number * 10 + (digits[i] - '0');
  }
  return number <= 255 ? number : 0;
}

void FormatPortName(int portNumber, char out[SDSC_PORT_NAME_BUFFER]) {
  std::snprintf(out, SDSC_PORT_NAME_BUFFER, "COM%d", portNumber);
}

}  // namespace sdsc
