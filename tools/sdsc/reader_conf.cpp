#include "reader_conf.h"

#include "device_argument.h"
#include "terminal_text.h"

namespace sdsc::tool {
namespace {

std::string Printable(const std::string& text) {
  std::string kept;
  for (char c : text) {
    const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                       c == '-' || c == '_' || c == '.';
    if (plain) kept += c;
  }
  return kept;
}

// The bytes of a word that pcscd reads outside quotes: letters, digits and
// / \ - . _ @ :. Any other byte ends the word ('#' starts a comment, a space
// leaves the rest of the name as a word of its own) or is a syntax error that
// makes pcscd refuse the whole file, every reader in it included. A quoted
// DEVICENAME reaches the driver with its quotes, so quoting carries nothing.
bool IsReaderConfWordByte(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '\\' ||
         c == '-' || c == '.' || c == '_' || c == '@' || c == ':';
}

// Why the device name cannot stand as the entry's DEVICENAME, or empty when
// it can: pcscd must read it as one word, and the driver must not find
// options in it ('@').
std::string WhyNoEntry(const std::string& deviceName) {
  for (char c : deviceName) {
    if (!IsReaderConfWordByte(c)) {
      const std::string shown = TerminalText(std::string(1, c));
      const std::string quoted = shown.size() != 1 ? shown : c == '\'' ? "\"'\"" : "'" + shown + "'";
      return "pcscd cannot read " + quoted + " in a DEVICENAME";
    }
  }
  if (deviceName.find('@') != std::string::npos) return "the driver takes what follows '@' for its options";
  return std::string();
}

}  // namespace

std::string ReaderConfEntry(const std::string& deviceName, const std::string& phoneName,
                            const std::string& driverPath) {
  const std::string phone = Printable(phoneName);
  const std::string why = WhyNoEntry(deviceName);
  if (!why.empty()) {
    return "# no entry for " + TerminalText(deviceName) + (phone.empty() ? std::string() : " (phone " + phone + ")") +
           ": " + why + "\n";
  }
  const std::string port = Printable(PortOfDeviceName(deviceName));
  const std::string friendly = "Brevoxa SM " + (phone.empty() ? port : phone + " " + port);
  return "# " + (phone.empty() ? std::string("a phone") : phone) + " on " + port + "\n" + "FRIENDLYNAME \"" + friendly +
         "\"\n" + "DEVICENAME   " + deviceName + "\n" + "LIBPATH      " + driverPath + "\n";
}

}  // namespace sdsc::tool
