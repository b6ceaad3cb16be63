/*
 * Splits a DEVICENAME at each '@' into the device name and its options, and stops at the first
 * part it cannot accept, with a reason for the log. The sharing mode comes from the entry, else
 * from the environment, else from the default in ReaderOptions. The trace file is only checked
 * during that parse; a separate scan of the same text extracts it, without validating anything.
 */
#include "reader_options.h"

#include <cstring>

namespace sdsc::pcsc {
namespace {

// Far above any device name the library makes ("Symbian:E:-COM255").
constexpr size_t kMaxDeviceName = 64;

// A device name has the drive after its first ':' and the port after the
// first '-', with something after both.
bool LooksLikeDeviceName(const std::string& name) {
  // In "Symbian:E:-COM5" these are 7 and 10; the second colon plays no part.
  const size_t colon = name.find(':');
  const size_t dash = name.find('-');
  return !name.empty() && name.size() <= kMaxDeviceName && colon != std::string::npos && colon + 1 < name.size() &&
         dash != std::string::npos && dash + 1 < name.size();
}

}  // namespace

std::optional<Sharing> ParseSharing(const std::string& text) {
  if (text == "hold") return Sharing::Hold;
  if (text == "give-back") return Sharing::GiveBack;
  return std::nullopt;
}

std::string ReaderTraceFile(const char* deviceName) {
  if (deviceName == nullptr) return std::string();
  const std::string text(deviceName, strnlen(deviceName, 1024));
  std::string file;
  // The last trace option wins: "@trace=/a@trace=/b" gives "/b". A value ends at the next '@', so
  // a file name cannot contain one.
  for (size_t at = text.find("@trace="); at != std::string::npos; at = text.find("@trace=", at + 1)) {
    const size_t start = at + 7;
    const size_t end = text.find('@', start);
    file = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
  }
  return file;
}

std::optional<ReaderOptions> ParseReaderOptions(const char* deviceName, const char* environmentSharing,
                                                std::string* why) {
  auto refuse = [why](std::string reason) -> std::optional<ReaderOptions> {
    if (why != nullptr) *why = std::move(reason);
    return std::nullopt;
  };
  if (deviceName == nullptr) return refuse("the reader.conf entry has no DEVICENAME");
  const std::string text(deviceName, strnlen(deviceName, 1024));
  ReaderOptions options;
  bool sharingGiven = false;
  size_t end = text.find('@');
  options.deviceName = text.substr(0, end);
  if (!LooksLikeDeviceName(options.deviceName)) {
    return refuse("DEVICENAME \"" + options.deviceName + "\" is not a device name such as Symbian:E:-COM5");
  }
  // Here end is the '@' before the next option, or npos when none is left. A trailing '@' yields
  // an empty option, which is refused below as unknown.
  while (end != std::string::npos) {
    const size_t start = end + 1;
    end = text.find('@', start);
    const std::string option = text.substr(start, end == std::string::npos ? std::string::npos : end - start);
    const size_t equals = option.find('=');
    // Checked but not stored, since ReaderOptions has no field for it; ReaderTraceFile delivers
    // the value.
    if (equals != std::string::npos && option.substr(0, equals) == "trace") {
      const std::string file = option.substr(equals + 1);
      if (file.empty() || file[0] != '/') {
        return refuse("DEVICENAME option \"" + option + "\" does not name a file by its absolute path");
      }
      continue;
    }
    if (equals == std::string::npos || option.substr(0, equals) != "sharing") {
      return refuse("DEVICENAME option \"" + option +
                    "\" is unknown (the options are sharing=hold, sharing=give-back and trace=FILE)");
    }
    const std::optional<Sharing> sharing = ParseSharing(option.substr(equals + 1));
    if (!sharing) {
      return refuse("DEVICENAME option \"" + option + "\" is neither sharing=hold nor sharing=give-back");
    }
    // A repeated sharing option overrides the earlier one.
    options.sharing = *sharing;
    sharingGiven = true;
  }
  // An empty variable counts as unset. With a sharing option in the entry the variable is not even
  // parsed, so a bad value there refuses only entries that depend on it.
  if (!sharingGiven && environmentSharing != nullptr && environmentSharing[0] != '\0') {
    const std::optional<Sharing> sharing = ParseSharing(environmentSharing);
    if (!sharing) {
      return refuse(std::string(kSharingEnvironment) + "=\"" + environmentSharing + "\" is neither hold nor give-back");
    }
    options.sharing = *sharing;
  }
  return options;
}

}  // namespace sdsc::pcsc
