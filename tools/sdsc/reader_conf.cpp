#include "reader_conf.h"

#include "device_argument.h"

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

}  // namespace

std::string ReaderConfEntry(const std::string& deviceName, const std::string& phoneName,
                            const std::string& driverPath) {
  const std::string phone = Printable(phoneName);
  const std::string port = Printable(PortOfDeviceName(deviceName));
  const std::string friendly = "Brevoxa SM " + (phone.empty() ? port : phone + " " + port);
  return "# " + (phone.empty() ? std::string("a phone") : phone) + " on " + port + "\n" + "FRIENDLYNAME \"" + friendly +
         "\"\n" + "DEVICENAME   " + deviceName + "\n" + "LIBPATH      " + driverPath + "\n";
}

}  // namespace sdsc::tool
