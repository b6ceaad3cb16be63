// sdsc: a look at the smart SD cards in the phones attached to this machine,
// through the Brevoxa_SM library.
#include <cstdio>
#include <string>
#include <vector>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <stdlib.h>
#endif

#include "commands.h"
#include "doctor.h"
#include "library_version.h"
#include "number.h"
#include "usage.h"

namespace {

// Hands back the exit code, so that main can report and leave in one return statement. The text
// goes to stderr, which keeps stdout for results.
int UsageError(const std::string& message) {
  std::fprintf(stderr, "sdsc: %s\n%s", message.c_str(), sdsc::tool::OverviewHelp().c_str());
  return sdsc::tool::kExitUsage;
}

// A command given the wrong operands: its usage line, not the whole help.
int CommandUsageError(const sdsc::tool::CommandHelp& command, const std::string& message) {
  const std::string help = sdsc::tool::CommandHelpText(command);
  // Takes the help up to and including its first line end. Without one, npos + 1 wraps to 0 and
  // nothing is shown.
  std::fprintf(stderr, "sdsc: %s: %s\n%s(sdsc %s --help for more)\n", command.name, message.c_str(),
               help.substr(0, help.find('\n') + 1).c_str(), command.name);
  return sdsc::tool::kExitUsage;
}

int PrintVersion() {
  const sdsc::tool::LibraryVersion library = sdsc::tool::LoadedLibraryVersion();
  std::printf("sdsc %s\nlibrary %s: %s\n", SDSC_TOOL_VERSION,
              library.version.empty() ? "(version unknown)" : library.version.c_str(),
              library.path.empty() ? "(file unknown)" : library.path.c_str());
  return sdsc::tool::kExitOk;
}

// The library reads SDSC_TRACE once, at its first call: --trace sets it
// before anything calls the library.
bool SetTraceFile(const std::string& path) {
#ifdef _WIN32
  return SetEnvironmentVariableA("SDSC_TRACE", path.c_str()) != 0;
#else
  // The 1 lets --trace replace a value already in the environment.
  return setenv("SDSC_TRACE", path.c_str(), 1) == 0;
#endif
}

}  // namespace

// Options may stand before or after the command; whatever is not an option is gathered in words,
// the command first and its operands after it. Arguments are handled in order: --version or a bad
// option ends the run where it stands, while --help only sets a flag and is answered after the
// loop.
int main(int argc, char** argv) {
#ifdef _WIN32
  // The same bytes on both platforms: no CR added before each LF.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
#endif
  using namespace sdsc::tool;
  // Stays 0 without --param; when the option is repeated, the last value holds. It is passed on to
  // apdu, script and shell.
  uint32_t transmitParam = 0;
  bool help = false;
  bool json = false;
  std::vector<std::string> words;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    if (argument == "--help" || argument == "-h") {
      help = true;
      continue;
    }
    if (argument == "--version") return PrintVersion();
    if (argument == "--param" || argument.rfind("--param=", 0) == 0) {
      std::string value;
      if (argument == "--param") {
        if (i + 1 >= argc) return UsageError("--param needs a value");
        // Stepping i past the value keeps it from being read as an argument of its own, so it may
        // begin with '-'.
        value = argv[++i];
      } else {
        value = argument.substr(std::string("--param=").size());
      }
      if (!ParseUint32(value, &transmitParam)) return UsageError("--param: \"" + value + "\" is not a number");
      continue;
    }
    if (argument == "--json") {
      json = true;
      continue;
    }
    if (argument == "--trace" || argument.rfind("--trace=", 0) == 0) {
      std::string value;
      if (argument == "--trace") {
        if (i + 1 >= argc) return UsageError("--trace needs a FILE");
        value = argv[++i];
      } else {
        value = argument.substr(std::string("--trace=").size());
      }
      if (value.empty()) return UsageError("--trace needs a FILE");
      // Done while the arguments are still being read, and so ahead of every command function.
      if (!SetTraceFile(value)) return UsageError("--trace: cannot set SDSC_TRACE");
      continue;
    }
    // A lone "-" is not an option and goes to words as an operand; "-x" is refused.
    if (argument.size() > 1 && argument[0] == '-' && argument != "-") {
      return UsageError("unknown option " + argument);
    }
    words.push_back(argument);
  }
  // "sdsc help [COMMAND]" is "sdsc [COMMAND] --help".
  if (!words.empty() && words[0] == "help") {
    if (words.size() > 2) return UsageError("help takes at most one command");
    help = true;
    // "help info" leaves just "info" with help set, and "help" alone leaves no words, which prints
    // the overview below.
    words.erase(words.begin());
  }
  if (words.empty()) {
    if (!help) return UsageError("no command given");
    std::fputs(OverviewHelp().c_str(), stdout);
    return kExitOk;
  }
  // A reference into words, which must not be changed from here on.
  const std::string& command = words[0];
  const CommandHelp* about = FindCommandHelp(command);
  if (about == nullptr) return UsageError("unknown command \"" + command + "\"");
  // Answered before operands are counted, so "sdsc info --help" works without a DEVICE.
  if (help) {
    std::fputs(CommandHelpText(*about).c_str(), stdout);
    return kExitOk;
  }
  const size_t operands = words.size() - 1;
  // Used only after the null check above, since it dereferences about.
  auto wrong = [&](const char* what) { return CommandUsageError(*about, what); };
  if (json && command != "doctor") return UsageError("--json is an option of doctor only");
  // Takes any number of operands, none included, so there is no count to check.
  if (command == "doctor") return DoctorCommand(std::vector<std::string>(words.begin() + 1, words.end()), json);
  if (command == "list") {
    if (operands != 0) return wrong("takes no arguments");
    return ListCommand();
  }
  if (command == "info") {
    if (operands != 1) return wrong("takes one DEVICE");
    return InfoCommand(words[1]);
  }
  if (command == "apdu") {
    if (operands < 2) return wrong("takes a DEVICE and one or more APDUs");
    // words[1] is the DEVICE, so the APDUs start at index 2; the check above ensures there is at
    // least one.
    return ApduCommand(words[1], std::vector<std::string>(words.begin() + 2, words.end()), transmitParam);
  }
  if (command == "reset") {
    if (operands != 1) return wrong("takes one DEVICE");
    return ResetCommand(words[1]);
  }
  if (command == "reset-controller") {
    if (operands != 2) return wrong("takes a DEVICE and a VALUE");
    return ResetControllerCommand(words[1], words[2]);
  }
  if (command == "script") {
    if (operands != 2) return wrong("takes a DEVICE and a FILE");
    return ScriptCommand(words[1], words[2], transmitParam);
  }
  if (command == "shell") {
    if (operands != 1) return wrong("takes one DEVICE");
    return ShellCommand(words[1], transmitParam);
  }
#ifndef _WIN32
  if (command == "reader-conf") {
    if (operands > 1) return wrong("takes at most one DRIVER");
    // Without an operand the command gets an empty string for the DRIVER.
    return ReaderConfCommand(operands == 1 ? words[1] : std::string());
  }
#endif
  // Reached when a command has help text but none of the branches above handles it.
  return UsageError("unknown command \"" + command + "\"");
}
