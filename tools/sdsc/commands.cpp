#include "commands.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>

#ifndef _WIN32
#include <unistd.h>

#include <climits>
#include <cstdlib>
#endif

#include "apdu_script.h"
#include "atr.h"
#include "brevoxa_sm.h"
#include "device_argument.h"
#include "hex.h"
#include "line_reader.h"
#ifndef _WIN32
#include "lock_directory_note.h"
#endif
#include "number.h"
#include "reader_conf.h"
#include "result_code.h"
#include "status_word.h"
#include "terminal_text.h"

namespace sdsc::tool {
namespace {

// The largest response APDU the library hands out.
constexpr uint32_t kMaxResponseApdu = 4096;
// Room for identity values and answers to reset; the library's own limits
// are smaller (8, 16 and 64 bytes).
constexpr uint32_t kValueBuffer = 256;

// "no devices found", with where the library looked.
std::string NoDevicesFound() {
#ifdef _WIN32
  return "no devices found (no phone answered on the COM ports)";
#else
  const char* directory = std::getenv("SDSC_PORT_DIR");
  // An empty SDSC_PORT_DIR is treated like an unset one, and the default directory is named.
  return std::string("no devices found (no phone answered on the ports in ") +
         (directory != nullptr && *directory != '\0' ? directory : "/dev/sdsc") + ", SDSC_PORT_DIR)";
#endif
}

void PrintError(const std::string& text) {
  // stdout may be buffered. Flushing it first keeps the error after the results printed before it
  // when both streams end up in the same place.
  std::fflush(stdout);
  std::fprintf(stderr, "sdsc: %s\n", text.c_str());
  std::fflush(stderr);
}

// A failure the lock directory caused is explained as that, not as a
// phone's answer.
void PrintFailure(const std::string& what, uint32_t code) {
#ifndef _WIN32
  const std::string lockDirectory = LockDirectoryFailure(code);
  if (!lockDirectory.empty()) {
    PrintError(what + ": " + lockDirectory);
    return;
  }
#endif
  PrintError(what + ": " + DescribeResultCode(code));
}

void PrintLine(const std::string& text) { std::printf("%s\n", text.c_str()); }

// names comes from splitting the library's buffer, while count is the number the library stored.
// They are kept apart, and ListCommand prints both.
struct DeviceList {
  std::vector<std::string> names;
  uint32_t count = 0;
};

// The device list. The library's list is never longer than 3329 bytes, so
// one call with a larger buffer gets it with one enumeration; should it still
// be too small, the size the library stored is used.
uint32_t ListDevices(DeviceList* list) {
  uint32_t capacity = 4096;
  uint32_t result = SDSC_ERR_BUFFER_TOO_SMALL;
  // A second attempt is needed only if the list does not fit. The limit of four ends the loop if
  // the library keeps answering that the buffer is too small.
  for (int attempt = 0; attempt < 4 && result == SDSC_ERR_BUFFER_TOO_SMALL; ++attempt) {
    // One byte more than the capacity given, so the last name always ends in a NUL.
    std::vector<char> buffer(static_cast<size_t>(capacity) + 1, '\0');
    // Goes in as the room available and comes back as the length or the size needed, so it has to
    // be set again for each attempt.
    uint32_t length = capacity;
    uint32_t count = 0;
    result = SDSCListDevs_SM(buffer.data(), &length, &count, SDSC_SCAN_ALL_PORTS, 0);
    if (result == SDSC_ERR_BUFFER_TOO_SMALL) {
      // max keeps the buffer from shrinking if the stored size is smaller than the one just tried.
      capacity = std::max(length, capacity);
      continue;
    }
    if (result != SDSC_SUCCESS) return result;
    list->names.clear();
    // The stored length is not relied on beyond the buffer's own capacity.
    const size_t end = std::min<size_t>(length, capacity);
    // The names follow each other, each ended by a NUL, and an empty name ends the list. With "A",
    // NUL, "BC", NUL, NUL, pos goes from 0 to 2 to 5 and stops there.
    for (size_t pos = 0; pos < end && buffer[pos] != '\0';) {
      std::string name(buffer.data() + pos);
      pos += name.size() + 1;
      list->names.push_back(std::move(name));
    }
    list->count = count;
  }
  return result;
}

// Tries a buffer that fits most names and asks once more with the reported size if it was too
// small; a second refusal is returned as the failure. *name is changed only on success.
uint32_t PhoneName(const std::string& device, std::string* name) {
  std::vector<char> buffer(64, '\0');
  uint32_t length = static_cast<uint32_t>(buffer.size() - 1);
  uint32_t result = SDSCGetPhoneInfo_SM(device.c_str(), buffer.data(), &length);
  if (result == SDSC_ERR_BUFFER_TOO_SMALL) {
    buffer.assign(static_cast<size_t>(length) + 1, '\0');
    result = SDSCGetPhoneInfo_SM(device.c_str(), buffer.data(), &length);
  }
  if (result != SDSC_SUCCESS) return result;
  const size_t limit = std::min<size_t>(length, buffer.size() - 1);
  // Stops at the first NUL, so the result is the same whether or not the stored length counts the
  // terminator.
  name->assign(buffer.data(), strnlen(buffer.data(), limit));
  return SDSC_SUCCESS;
}

// Folds only the letters a to z, independent of the locale; other bytes must be equal.
bool SameTextNoCase(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    const auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
    if (upper(a[i]) != upper(b[i])) return false;
  }
  return true;
}

// The listed device name an argument stands for: a device name (any letter
// case) or a port name. Every argument is checked against the device list,
// so that a device that is not there is reported before anything is sent to
// a card.
int ResolveDevice(const std::string& argument, std::string* deviceName) {
  // The result is an exit code, not a library code: an argument that is malformed or matches no
  // device is a usage error, and a list that cannot be read is a failure.
  const DeviceArgumentKind kind = ClassifyDeviceArgument(argument);
  if (kind == DeviceArgumentKind::Invalid) {
    PrintError("\"" + argument + "\" is not a device name (like Symbian:E:-COM5) or a port name (COM1 to COM255)");
    return kExitUsage;
  }
  DeviceList list;
  const uint32_t result = ListDevices(&list);
  if (result != SDSC_SUCCESS) {
    PrintFailure("cannot list the devices", result);
    return kExitFailure;
  }
  // The 0 is a filler for device names, where port is not compared.
  const int port = kind == DeviceArgumentKind::PortName ? PortNumber(argument) : 0;
  // The first match wins. A port argument is compared by number, so COM5 finds Symbian:E:-COM5.
  // The caller gets the name as listed, not as typed, and connects with that.
  for (const std::string& name : list.names) {
    const bool matches = kind == DeviceArgumentKind::PortName ? PortNumber(PortOfDeviceName(name)) == port
                                                              : SameTextNoCase(name, argument);
    if (matches) {
      *deviceName = name;
      return kExitOk;
    }
  }
  std::string known;
  for (const std::string& name : list.names) known += (known.empty() ? "" : ", ") + TerminalText(name);
  PrintError("no device " + argument + (known.empty() ? " (no devices found)" : " (the devices: " + known + ")") +
             "; a phone whose port another program holds open is not listed");
  return kExitUsage;
}

// One connection for the length of a command.
class Session {
 public:
  Session() = default;
  // A copy would hold the same handle and disconnect it a second time.
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session() {
    // Covers leaving a command without Close, for example through an exception. The result is
    // dropped because a destructor has no way to report it.
    if (handle_ != nullptr) SDSCDisconnectDev_SM(handle_);
  }

  int Open(const std::string& argument) {
    const int exitCode = ResolveDevice(argument, &name_);
    if (exitCode != kExitOk) return exitCode;
    // A local variable receives the handle, so whatever a failed connect leaves in it never
    // reaches handle_. After a failed Open, Close and the destructor therefore have nothing to do.
    SDSC_HANDLE handle = nullptr;
    const uint32_t result = SDSCConnectDev_SM(name_.c_str(), &handle);
    if (result != SDSC_SUCCESS) {
      PrintFailure("cannot connect to " + TerminalText(name_), result);
      return kExitFailure;
    }
    handle_ = handle;
    return kExitOk;
  }

  // Disconnects; a failure is reported and makes the command fail.
  int Close() {
    if (handle_ == nullptr) return kExitOk;
    const uint32_t result = SDSCDisconnectDev_SM(handle_);
    // Cleared before the result is looked at, so the destructor does not try again after a failed
    // disconnect.
    handle_ = nullptr;
    if (result != SDSC_SUCCESS) {
      PrintFailure("cannot disconnect from " + TerminalText(name_), result);
      return kExitFailure;
    }
    return kExitOk;
  }

  // Null before a successful Open and again after Close.
  SDSC_HANDLE handle() const { return handle_; }
  const std::string& name() const { return name_; }

 private:
  SDSC_HANDLE handle_ = nullptr;
  std::string name_;
};

// The worse of two exit codes: the first failure is kept.
int Worse(int current, int next) { return current != kExitOk ? current : next; }

// Sends one command APDU and prints it, the response data and the status
// word. kExitOk once the card has answered, whatever its status word.
int Exchange(SDSC_HANDLE handle, const std::vector<uint8_t>& apdu, uint32_t transmitParam, uint16_t* statusWord) {
  // Printed before the transmission, so the command is visible even when sending it fails.
  PrintLine("> " + FormatHex(apdu, true));
  std::vector<uint8_t> response(kMaxResponseApdu);
  uint32_t length = kMaxResponseApdu;
  uint32_t word = 0;
  const uint32_t result = SDSCTransmit_SM(handle, apdu.data(), static_cast<uint32_t>(apdu.size()), transmitParam,
                                          response.data(), &length, &word);
  if (result != SDSC_SUCCESS) {
    PrintFailure("transmit failed", result);
    return kExitFailure;
  }
  // length now holds what the library stored; min keeps the dump inside the response buffer.
  for (const std::string& line : HexDumpLines(response.data(), std::min(length, kMaxResponseApdu))) {
    PrintLine("< " + line);
  }
  const uint16_t sw = static_cast<uint16_t>(word & 0xFFFF);
  char text[32];
  std::snprintf(text, sizeof text, "< SW %04X: ", sw);
  PrintLine(text + StatusWordMeaning(sw));
  // Written only after an answer from the card. Callers that do not judge the status word pass
  // nullptr.
  if (statusWord != nullptr) *statusWord = sw;
  return kExitOk;
}

using ByteQuery = uint32_t(SDSC_API*)(SDSC_HANDLE, uint8_t*, uint32_t*);

std::string LabelLine(const char* label, const std::string& value) {
  char text[32];
  // The longest label in use, "Firmware version:", has 17 characters, so a width of 18 lines the
  // values up and leaves a space after it.
  std::snprintf(text, sizeof text, "%-18s", label);
  return text + value;
}

std::string DescribeBytes(const uint8_t* data, size_t length) {
  if (length == 0) return "(empty)";
  std::string text = FormatHex(data, length, true);
  // The text is added only when it shows the whole value: 31 2E 30 gets "1.0" behind the hex
  // digits, while a single 00 among the bytes leaves the hex alone.
  const bool printable = std::all_of(data, data + length, [](uint8_t b) { return b >= 0x20 && b < 0x7F; });
  if (printable) text += "  \"" + PrintableAscii(data, length) + "\"";
  return text;
}

// Serves the three identity queries, which share one signature. label heads the printed line, and
// what completes the error message.
int PrintByteQuery(SDSC_HANDLE handle, ByteQuery query, const char* label, const char* what) {
  uint8_t buffer[kValueBuffer] = {};
  uint32_t length = kValueBuffer;
  const uint32_t result = query(handle, buffer, &length);
  if (result != SDSC_SUCCESS) {
    PrintFailure(std::string("cannot read the ") + what, result);
    return kExitFailure;
  }
  PrintLine(LabelLine(label, DescribeBytes(buffer, std::min(length, kValueBuffer))));
  return kExitOk;
}

int PrintInfo(const Session& session) {
  // A query that fails is reported and the next one still runs, so one unreadable value does not
  // hide the others. The exit code remembers the failure.
  int exitCode = kExitOk;
  PrintLine(LabelLine("Device:", TerminalText(session.name())));
  std::string phone;
  // The phone name is looked up by device name; the other queries use the open handle.
  const uint32_t phoneResult = PhoneName(session.name(), &phone);
  if (phoneResult != SDSC_SUCCESS) {
    PrintFailure("cannot read the phone name", phoneResult);
    exitCode = kExitFailure;
  } else {
    PrintLine(LabelLine("Phone:", TerminalText(phone)));
  }
  exitCode =
      Worse(exitCode, PrintByteQuery(session.handle(), SDSCGetFirmwareVer_SM, "Firmware version:", "firmware version"));
  exitCode = Worse(exitCode, PrintByteQuery(session.handle(), SDSCGetFlashID_SM, "Flash ID:", "flash identifier"));
  exitCode = Worse(exitCode, PrintByteQuery(session.handle(), SDSCGetSDKVersion_SM, "SDK version:", "SDK version"));
  uint32_t scioType = 0;
  const uint32_t scioResult = SDSCGetSCIOType_SM(session.handle(), &scioType);
  if (scioResult != SDSC_SUCCESS) {
    PrintFailure("cannot read the I/O type", scioResult);
    exitCode = Worse(exitCode, kExitFailure);
  } else {
    char text[48];
    std::snprintf(text, sizeof text, "%u (0x%08X)", static_cast<unsigned>(scioType), static_cast<unsigned>(scioType));
    PrintLine(LabelLine("I/O type:", text));
  }
  return exitCode;
}

int PrintReset(const Session& session) {
  uint8_t atr[kValueBuffer] = {};
  uint32_t length = kValueBuffer;
  const uint32_t result = SDSCResetCard_SM(session.handle(), atr, &length);
  if (result != SDSC_SUCCESS) {
    PrintFailure("cannot reset the card", result);
    return kExitFailure;
  }
  const std::vector<uint8_t> bytes(atr, atr + std::min(length, kValueBuffer));
  PrintLine("ATR: " + (bytes.empty() ? std::string("(empty)") : FormatHex(bytes, true)));
  // Problems found in the answer are printed among these lines but do not change the exit code.
  // Only a failed reset does.
  for (const std::string& line : FormatAtr(DecodeAtr(bytes))) PrintLine(line);
  return kExitOk;
}

int ParseResetValue(const std::string& text, uint32_t* value) {
  if (!ParseUint32(text, value)) {
    PrintError("\"" + text + "\" is not a reset value (a number from 0 to 4294967295, or 0x and hex digits)");
    return kExitUsage;
  }
  return kExitOk;
}

int PrintResetController(const Session& session, uint32_t value) {
  const uint32_t result = SDSCResetController_SM(session.handle(), value);
  if (result != SDSC_SUCCESS) {
    PrintFailure("cannot reset the controller", result);
    return kExitFailure;
  }
  char text[64];
  std::snprintf(text, sizeof text, "controller reset (value %u, 0x%08X)", static_cast<unsigned>(value),
                static_cast<unsigned>(value));
  PrintLine(text);
  return kExitOk;
}

// Printed by the shell's help command. The words must stay in step with the comparisons in
// ShellCommand.
constexpr const char kShellHelp[] =
    "  HEX                      send a command APDU (spaces between bytes allowed)\n"
    "  reset                    reset the card and decode its answer to reset\n"
    "  reset-controller VALUE   reset the card's controller\n"
    "  info                     identity values of the card and the phone\n"
    "  help                     this text\n"
    "  quit                     leave (also exit, or end of input)\n";

}  // namespace

int ListCommand() {
  DeviceList list;
  const uint32_t result = ListDevices(&list);
  if (result != SDSC_SUCCESS) {
    PrintFailure("cannot list the devices", result);
    return kExitFailure;
  }
  // Names and drives come from the phones: shown with their control bytes
  // escaped, and aligned as shown.
  size_t width = 0;
  for (const std::string& name : list.names) width = std::max(width, TerminalText(name).size());
  for (const std::string& name : list.names) {
    std::string phone;
    const uint32_t phoneResult = PhoneName(name, &phone);
    // A phone name that cannot be read takes its place in the row as an explanation; the other
    // devices are still listed and the command succeeds.
    phone = phoneResult == SDSC_SUCCESS ? TerminalText(phone)
                                        : "(phone name unknown: " + DescribeResultCode(phoneResult) + ")";
    std::printf("%-*s  %s\n", static_cast<int>(width), TerminalText(name).c_str(), phone.c_str());
  }
  if (list.names.empty()) {
    // Finding no device is a valid result here, printed to stdout with exit code kExitOk.
    PrintLine(NoDevicesFound());
  } else {
    std::printf("%zu device%s, card count %u\n", list.names.size(), list.names.size() == 1 ? "" : "s",
                static_cast<unsigned>(list.count));
  }
  return kExitOk;
}

#ifndef _WIN32
namespace {

// The PC/SC driver installed beside this tool (bin/../lib/pcsc/drivers/
// serial/), or else the place this build installs it to.
std::string DriverPath() {
  char self[PATH_MAX];
  // readlink adds no NUL, so the string below is built from the returned length.
  const ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
  if (length > 0) {
    std::string candidate(self, static_cast<size_t>(length));
    // Drops the program's own file name and climbs from its directory: /usr/bin/sdsc becomes
    // /usr/bin/../ followed by the driver directory and file.
    candidate = candidate.substr(0, candidate.rfind('/')) + "/../" SDSC_IFD_DRIVER_DIR "/libbrevoxa_sm_ifd.so";
    char resolved[PATH_MAX];
    // realpath fails when the file does not exist, so it also serves as the test for a driver
    // beside the tool. On failure the path fixed at build time is used.
    if (realpath(candidate.c_str(), resolved) != nullptr) return resolved;
  }
  return SDSC_IFD_DRIVER_INSTALLED_PATH;
}

}  // namespace

int ReaderConfCommand(const std::string& driverArgument) {
  DeviceList list;
  const uint32_t result = ListDevices(&list);
  if (result != SDSC_SUCCESS) {
    PrintFailure("cannot list the devices", result);
    return kExitFailure;
  }
  if (list.names.empty()) {
    // Goes to stderr, unlike in ListCommand, so that stdout carries nothing but configuration
    // entries and can be redirected to a file.
    PrintError(NoDevicesFound());
    return kExitOk;
  }
  const std::string driver = driverArgument.empty() ? DriverPath() : driverArgument;
  bool first = true;
  for (const std::string& name : list.names) {
    std::string phone;
    // A missing phone name does not cost the device its entry; the entry is made with an empty
    // name.
    if (PhoneName(name, &phone) != SDSC_SUCCESS) phone.clear();
    // The blank line separates two entries, so there is none before the first or after the last.
    if (!first) PrintLine("");
    first = false;
    std::fputs(ReaderConfEntry(name, phone, driver).c_str(), stdout);
  }
  return kExitOk;
}
#endif

int InfoCommand(const std::string& device) {
  Session session;
  const int exitCode = session.Open(device);
  if (exitCode != kExitOk) return exitCode;
  // The command runs before the disconnect (argument order is unspecified).
  const int commandExit = PrintInfo(session);
  // Close runs even when the command failed. Its own failure counts only if the command succeeded.
  return Worse(commandExit, session.Close());
}

int ApduCommand(const std::string& device, const std::vector<std::string>& apdus, uint32_t transmitParam) {
  // The whole list is parsed before the session opens: a mistake in the third APDU means that the
  // first two are not sent either.
  std::vector<std::vector<uint8_t>> commands;
  for (size_t i = 0; i < apdus.size(); ++i) {
    std::vector<uint8_t> apdu;
    std::string error;
    if (!ParseCommandApdu(apdus[i], &apdu, &error)) {
      PrintError("APDU " + std::to_string(i + 1) + ": " + error + "; nothing was sent");
      return kExitUsage;
    }
    commands.push_back(std::move(apdu));
  }
  Session session;
  int exitCode = session.Open(device);
  if (exitCode != kExitOk) return exitCode;
  for (const std::vector<uint8_t>& apdu : commands) {
    exitCode = Exchange(session.handle(), apdu, transmitParam, nullptr);
    // Only a failed transmission ends the loop. An error status word from the card is a normal
    // answer here, and the next APDU follows.
    if (exitCode != kExitOk) break;
  }
  return Worse(exitCode, session.Close());
}

int ResetCommand(const std::string& device) {
  Session session;
  const int exitCode = session.Open(device);
  if (exitCode != kExitOk) return exitCode;
  const int commandExit = PrintReset(session);
  return Worse(commandExit, session.Close());
}

int ResetControllerCommand(const std::string& device, const std::string& value) {
  uint32_t resetParam = 0;
  // Checked first, so a bad value is reported without connecting to the device.
  int exitCode = ParseResetValue(value, &resetParam);
  if (exitCode != kExitOk) return exitCode;
  Session session;
  exitCode = session.Open(device);
  if (exitCode != kExitOk) return exitCode;
  const int commandExit = PrintResetController(session, resetParam);
  return Worse(commandExit, session.Close());
}

int ScriptCommand(const std::string& device, const std::string& file, uint32_t transmitParam) {
  std::vector<ScriptStep> steps;
  ScriptError error;
  bool parsed;
  if (file == "-") {
    parsed = ParseScript(std::cin, &steps, &error);
  } else {
    // Binary mode passes the line ends on as they are in the file; the parser deals with carriage
    // returns.
    std::ifstream input(file, std::ios::binary);
    if (!input) {
      PrintError("cannot read " + file + ": no such file or not readable");
      return kExitUsage;
    }
    parsed = ParseScript(input, &steps, &error);
  }
  if (!parsed) {
    // The file name and line number let the user find the malformed line. For standard input the
    // name shown is "-".
    PrintError(file + ":" + std::to_string(error.line) + ": " + error.message + "; nothing was sent");
    return kExitUsage;
  }
  Session session;
  int exitCode = session.Open(device);
  if (exitCode != kExitOk) return exitCode;
  for (const ScriptStep& step : steps) {
    uint16_t statusWord = 0;
    // Plain assignment is enough without Worse, because the loop is left at the first code that is
    // not kExitOk.
    exitCode = Exchange(session.handle(), step.apdu, transmitParam, &statusWord);
    if (exitCode != kExitOk) {
      PrintError(file + ":" + std::to_string(step.line) + ": the script stops here");
      break;
    }
    // Steps without an expected word accept any answer. For 61xx the value is 0x6100 and the mask
    // 0xFF00, so 0x6110 matches and 0x9000 does not.
    if (step.hasExpected && !step.expected.Matches(statusWord)) {
      char text[32];
      std::snprintf(text, sizeof text, "%04X", statusWord);
      PrintError(file + ":" + std::to_string(step.line) + ": status word " + text + " (" +
                 StatusWordMeaning(statusWord) + "), expected " + step.expected.text);
      // A code of its own lets a caller tell an unexpected answer from a transmission that failed.
      // The remaining steps are not sent, as they may depend on this one.
      exitCode = kExitMismatch;
      break;
    }
  }
  if (exitCode == kExitOk) {
    // Reached only when no step broke off the loop, so steps.size() is the number sent; a script
    // without steps reports 0 APDUs. A failing Close can still change the exit code afterwards.
    std::printf("%zu APDU%s sent, every status word as expected\n", steps.size(), steps.size() == 1 ? "" : "s");
  }
  return Worse(exitCode, session.Close());
}

int ShellCommand(const std::string& device, uint32_t transmitParam) {
  Session session;
  int exitCode = session.Open(device);
  if (exitCode != kExitOk) return exitCode;
  LineReader reader("sdsc> ");
  // The greeting is left out for input that is not interactive, which keeps it out of the output
  // of piped commands.
  if (reader.Interactive()) {
    PrintLine("connected to " + TerminalText(session.name()) + "; type an APDU in hex, 'help' or 'quit'");
  }
  std::string line;
  while (reader.Read(&line)) {
    const size_t hash = line.find('#');
    // The comment is cut off before trimming, so "  reset  # again" becomes "reset" and a line
    // with only a comment counts as blank.
    if (hash != std::string::npos) line.resize(hash);
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos) continue;
    const size_t last = line.find_last_not_of(" \t");
    const std::string text = line.substr(first, last - first + 1);
    if (text == "quit" || text == "exit") break;
    if (text == "help") {
      std::fputs(kShellHelp, stdout);
    } else if (text == "reset") {
      // A failed command does not end the shell. Its code is kept, and the first failure of the
      // session becomes the exit code.
      exitCode = Worse(exitCode, PrintReset(session));
    } else if (text == "info") {
      exitCode = Worse(exitCode, PrintInfo(session));
    } else if (text.rfind("reset-controller", 0) == 0) {
      // The branch tests only the beginning of the text, so what follows the word is examined
      // here. Plain "reset" was compared as a whole earlier and cannot take this path.
      const size_t valueStart = text.find_first_not_of(" \t", std::strlen("reset-controller"));
      uint32_t value = 0;
      // npos means there is no value; a position right behind the word means no blank between
      // them, so "reset-controller5" gets the usage message.
      if (valueStart == std::string::npos || valueStart == std::strlen("reset-controller")) {
        PrintError("usage: reset-controller VALUE");
        exitCode = Worse(exitCode, kExitUsage);
      } else if (ParseResetValue(text.substr(valueStart), &value) != kExitOk) {
        exitCode = Worse(exitCode, kExitUsage);
      } else {
        exitCode = Worse(exitCode, PrintResetController(session, value));
      }
    } else {
      // Whatever is not a known word is taken as an APDU. A mistyped command normally fails as
      // hex, which is why the message points to 'help'.
      std::vector<uint8_t> apdu;
      std::string error;
      if (!ParseCommandApdu(text, &apdu, &error)) {
        PrintError(error + "; nothing was sent ('help' lists the commands)");
        exitCode = Worse(exitCode, kExitUsage);
      } else {
        exitCode = Worse(exitCode, Exchange(session.handle(), apdu, transmitParam, nullptr));
      }
    }
    // Brings the output out before the next line is awaited, also when stdout is a pipe and would
    // otherwise hold it back.
    std::fflush(stdout);
  }
  return Worse(exitCode, session.Close());
}

}  // namespace sdsc::tool
