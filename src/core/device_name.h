// Device names: "Symbian:", the card's two-character drive name, "-" and the
// port name COMn, for example Symbian:E:-COM5.
#pragma once

#include <cstdint>

namespace sdsc {

inline constexpr char SDSC_DEVICE_NAME_PREFIX[] = "Symbian:";
// Longest device name that a connection accepts, without its terminator.
inline constexpr uint32_t SDSC_MAX_DEVICE_NAME = 127;
// "COM255" and its terminator.
inline constexpr uint32_t SDSC_PORT_NAME_BUFFER = 8;

// The port name: everything after the first "-", or null when there is no
// "-" or nothing follows it.
const char* PortNameOf(const char* deviceName);

// The drive: the two characters after the first ":", copied with a
// terminator into drive. False when there is no ":" or fewer than two
// characters follow it.
bool DriveOf(const char* deviceName, char drive[3]);

// The number n of a port name "COM" + n (letters in any case, n from 1 to
// 255 in plain decimal without leading zeros), or 0 for anything else. Only
// such names ever reach a port.
int PortNumberOf(const char* portName);

// Port names (and the device names that end in them) are the same in any
// letter case: COM5, com5 and Com5 name one port. ASCII letters only.
bool EqualIgnoringCase(const char* a, const char* b);
// Whether name ends in key, taken from key's first occurrence in name: COM5
// matches Symbian:E:-com5, not Symbian:E:-COM50. Letter case is ignored.
bool TailMatchesIgnoringCase(const char* name, const char* key);

// "COM%d" of n into out.
void FormatPortName(int portNumber, char out[SDSC_PORT_NAME_BUFFER]);

}  // namespace sdsc
