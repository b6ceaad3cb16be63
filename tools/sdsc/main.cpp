// sdsc: a look at the smart SD cards in the phones attached to this machine,
// through the Brevoxa_SM library.
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include "commands.h"
#include "number.h"

namespace {

constexpr const char kUsage[] =
    "usage: sdsc COMMAND [ARGUMENTS]\n"
    "\n"
    "  list                            the devices and their phones\n"
    "  info DEVICE                     firmware version, flash ID, SDK version, I/O type, phone name\n"
    "  apdu DEVICE HEX...              send command APDUs, print the responses and status words\n"
    "  reset DEVICE                    reset the card, decode its answer to reset (ATR)\n"
    "  reset-controller DEVICE VALUE   reset the card's controller with VALUE (decimal or 0x hex)\n"
    "  script DEVICE FILE              run a file of APDUs with expected status words ('-': standard input)\n"
    "  shell DEVICE                    type APDUs, one a line\n"
#ifndef _WIN32
    "  reader-conf [DRIVER]            a reader.conf entry for pcscd per listed device (DRIVER: the\n"
    "                                  driver's path, default the installed libbrevoxa_sm_ifd.so)\n"
#endif
    "\n"
    "DEVICE is a device name as 'sdsc list' prints it (Symbian:E:-COM5) or a port name (COM5).\n"
    "HEX is a command APDU in hex digits, bytes optionally separated by ':' (00A4040006F00102030401).\n"
    "\n"
    "options:\n"
    "  --param N     the transmit parameter passed to the phone agent with every APDU (default 0)\n"
    "  --help        this text\n"
    "\n"
    "exit codes: 0 success, 1 the library or the device failed, 2 bad command line or input\n"
    "(nothing was sent), 3 a script step answered another status word than expected\n";

int UsageError(const std::string& message) {
  std::fprintf(stderr, "sdsc: %s\n%s", message.c_str(), kUsage);
  return sdsc::tool::kExitUsage;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // The same bytes on both platforms: no CR added before each LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  using namespace sdsc::tool;
  uint32_t transmitParam = 0;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      std::fputs(kUsage, stdout);
      return kExitOk;
    }
    if (argument == "--param" || argument.rfind("--param=", 0) == 0) {
      std::string value;
      if (argument == "--param") {
        if (i + 1 >= argc) return UsageError("--param needs a value");
        value = argv[++i];
      } else {
        value = argument.substr(std::string("--param=").size());
      }
      if (!ParseUint32(value, &transmitParam)) return UsageError("--param: \"" + value + "\" is not a number");
      continue;
    }
    if (argument.size() > 1 && argument[0] == '-' && argument != "-") {
      return UsageError("unknown option " + argument);
    }
    words.push_back(argument);
  }
  if (words.empty()) return UsageError("no command given");
  const std::string& command = words[0];
  const size_t operands = words.size() - 1;
  auto expect = [&](size_t count) { return operands == count; };
  if (command == "list") {
    if (!expect(0)) return UsageError("list takes no arguments");
    return ListCommand();
  }
  if (command == "info") {
    if (!expect(1)) return UsageError("usage: sdsc info DEVICE");
    return InfoCommand(words[1]);
  }
  if (command == "apdu") {
    if (operands < 2) return UsageError("usage: sdsc apdu DEVICE HEX...");
    return ApduCommand(words[1], std::vector<std::string>(words.begin() + 2, words.end()), transmitParam);
  }
  if (command == "reset") {
    if (!expect(1)) return UsageError("usage: sdsc reset DEVICE");
    return ResetCommand(words[1]);
  }
  if (command == "reset-controller") {
    if (!expect(2)) return UsageError("usage: sdsc reset-controller DEVICE VALUE");
    return ResetControllerCommand(words[1], words[2]);
  }
  if (command == "script") {
    if (!expect(2)) return UsageError("usage: sdsc script DEVICE FILE");
    return ScriptCommand(words[1], words[2], transmitParam);
  }
  if (command == "shell") {
    if (!expect(1)) return UsageError("usage: sdsc shell DEVICE");
    return ShellCommand(words[1], transmitParam);
  }
#ifndef _WIN32
  if (command == "reader-conf") {
    if (operands > 1) return UsageError("usage: sdsc reader-conf [DRIVER]");
    return ReaderConfCommand(operands == 1 ? words[1] : std::string());
  }
#endif
  return UsageError("unknown command \"" + command + "\"");
}
