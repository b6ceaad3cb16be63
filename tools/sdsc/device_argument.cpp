/*
 * Parses a port name to its number, and sorts a DEVICE argument into device name, port name or
 * neither by trying that parse on the whole text, then on what follows the drive part.
 */
#include "device_argument.h"

namespace sdsc::tool {
namespace {

char Upper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    if (Upper(text[i]) != Upper(prefix[i])) return false;
  }
  return true;
}

}  // namespace

int PortNumber(std::string_view portName) {
  if (!StartsWithNoCase(portName, "COM")) return 0;
  std::string_view digits = portName.substr(3);
  // Three digits at most keep the sum far from overflow; COM256 passes here and falls to 0 at the
  // end.
  if (digits.empty() || digits.size() > 3 || digits[0] < '1' || digits[0] > '9') return 0;
  int number = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return 0;
    number = number * 10 + (c - '0');
  }
  return number <= 255 ? number : 0;
}

DeviceArgumentKind ClassifyDeviceArgument(std::string_view text) {
  if (PortNumber(text) != 0) return DeviceArgumentKind::PortName;
  constexpr std::string_view kPrefix = "Symbian:";
  // The three extra characters make rest[0] to rest[2] below safe to read; for Symbian:E:-COM5
  // they are "E:-", which leaves COM5 for PortNumber.
  if (!StartsWithNoCase(text, kPrefix) || text.size() < kPrefix.size() + 3) return DeviceArgumentKind::Invalid;
  std::string_view rest = text.substr(kPrefix.size());
  if (rest[0] == '-' || rest[1] == '-' || rest[2] != '-') return DeviceArgumentKind::Invalid;
  return PortNumber(rest.substr(3)) != 0 ? DeviceArgumentKind::DeviceName : DeviceArgumentKind::Invalid;
}

std::string PortOfDeviceName(std::string_view deviceName) {
  const size_t dash = deviceName.find('-');
  return dash == std::string_view::npos ? std::string() : std::string(deviceName.substr(dash + 1));
}

}  // namespace sdsc::tool
