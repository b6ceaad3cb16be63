/*
 * Builds the tool's help texts from one table of commands. The overview prints a line for each
 * row, and a command's own help is put together from the row that FindCommandHelp returns, so a
 * new row shows up in both. The notes on DEVICE and HEX and the --param option are added to a
 * command's help according to its synopsis and its takesParam flag.
 */
#include "usage.h"

#include <cstdio>

namespace sdsc::tool {
namespace {

// Shared by the overview and the help of single commands, so the wording stays the same in both.
// It ends in a newline because the overview goes straight on with --trace.
constexpr const char kParamOption[] =
    "  --param N   the transmit parameter handed to the phone agent with each APDU (default 0)\n";

// The rows fill CommandHelp by position, so their values must keep the order of its fields. Row
// order is also the order in the overview. Each details text ends in a newline, which
// CommandHelpText relies on when it appends further sections. On Windows the reader-conf row is
// left out, so that name is neither listed nor found there.
constexpr CommandHelp kCommands[] = {
    {"list", "list", "the devices and their phones",
     "Lists the devices, one a line with its phone's name, and the card count. Each port from\n"
     "COM1 to COM255 that is there is probed for a phone agent, and each phone found is asked\n"
     "about its card; no card is connected. A phone whose port another program holds open is\n"
     "not listed.\n",
     false},
    {"info", "info DEVICE", "firmware version, flash ID, SDK version, I/O type, phone name",
     "Connects to the card and prints its device name, the phone's name, the controller's\n"
     "firmware version, the flash ID, the phone agent's SDK version and the card's I/O type.\n",
     false},
    {"apdu", "apdu DEVICE HEX...", "send command APDUs, print the responses and status words",
     "Sends each command APDU in turn on one connection and prints it (>), the response data as\n"
     "a hex dump (<) and the status word with its meaning. Every APDU is checked before the\n"
     "first is sent. Exits 0 whatever status words the card answers.\n",
     true},
    {"reset", "reset DEVICE", "reset the card, decode its answer to reset (ATR)",
     "Resets the card and prints its answer to reset, decoded: TS, T0, the interface bytes,\n"
     "the protocols, the historical bytes and TCK.\n",
     false},
    {"reset-controller", "reset-controller DEVICE VALUE", "reset the card's controller with VALUE",
     "Resets the card's controller with VALUE, a number from 0 to 4294967295 in decimal or\n"
     "0x and hex digits.\n",
     false},
    {"script", "script DEVICE FILE", "run a file of APDUs with expected status words",
     "Sends the APDUs of FILE ('-': standard input) on one connection. A line holds an APDU,\n"
     "optionally followed by the status word it must answer (four hex digits, x for any digit);\n"
     "'#' starts a comment. A malformed line stops the script before anything is sent (exit 2);\n"
     "the first other status word stops it, naming the file and line (exit 3).\n",
     true},
    {"shell", "shell DEVICE", "type APDUs, one a line",
     "Connects and reads one line at a time (with line editing and history on a terminal, where\n"
     "built with readline): a command APDU in hex (spaces between bytes allowed), or reset,\n"
     "reset-controller VALUE, info, help, quit. '#' starts a comment.\n",
     true},
    {"doctor", "doctor [--json] [PORT...]", "why a phone is not listed: every step checked, with its fix",
     "Checks every port (or each PORT: COMn or a device name) step by step: the port and where it\n"
     "leads, whether this user may open it, the programs that hold it, the lock directory, the\n"
     "probe (what answers instead of a phone agent) and pcscd's reader entries and readers. One\n"
     "line a check; a failed check says how to fix it. --json: the same for a program. Exits 0\n"
     "when every check passes, else 1.\n",
     false},
#ifndef _WIN32
    {"reader-conf", "reader-conf [DRIVER]", "a reader.conf entry for pcscd per listed device",
     "Lists the devices as 'sdsc list' does and prints, for each, a reader.conf entry for pcscd:\n"
     "its friendly name, its device name and the reader driver's path. DRIVER is that path\n"
     "(default: the libbrevoxa_sm_ifd.so installed beside sdsc). A device whose name pcscd\n"
     "or the driver would not read as written gets a comment saying why instead. Save the\n"
     "output in /etc/reader.conf.d/ and restart pcscd.\n",
     false},
#endif
};

}  // namespace

// The pointer leads into the static table, so it stays valid for the whole run and the caller must
// not free it.
const CommandHelp* FindCommandHelp(const std::string& name) {
  for (const CommandHelp& command : kCommands) {
    // Compares the characters of the whole name, case included: "reset" does not match
    // "reset-controller", and an empty name finds nothing.
    if (name == command.name) return &command;
  }
  return nullptr;
}

// Only the command list comes from the table. The arguments, the options other than --param and
// the exit codes are written out here and must be kept in step with the tool by hand.
std::string OverviewHelp() {
  std::string text =
      "usage: sdsc [--param N] COMMAND [ARGUMENTS]\n"
      "       sdsc COMMAND --help      the command's help (also: sdsc help COMMAND)\n"
      "       sdsc --version\n"
      "\n";
  for (const CommandHelp& command : kCommands) {
    char line[160];
    // Pads the synopsis to 31 columns so that the summaries line up; a longer one pushes its
    // summary to the right. The buffer leaves room for a summary of 124 characters. Beyond that
    // the line is cut and loses its newline, and the next command would run on behind it.
    std::snprintf(line, sizeof line, "  %-31s %s\n", command.synopsis, command.summary);
    text += line;
  }
  text +=
      "\n"
      "DEVICE is a device name as 'sdsc list' prints it (Symbian:E:-COM5) or a port name (COM5).\n"
      "HEX is a command APDU in hex digits, 1 to 4092 bytes, optionally separated by ':'\n"
      "(00A4040006F00102030401).\n"
      "\n"
      "options:\n";
  text += kParamOption;
  text +=
      "  --trace F   append the library's decoded wire trace to file F (as SDSC_TRACE=F;\n"
      "              APDU bytes only with SDSC_TRACE_DATA=1)\n"
      "  --help      this text\n"
      "  --version   the versions of sdsc and of the library it runs with\n"
      "\n"
      "exit codes: 0 success, 1 the library or the device failed, 2 bad command line or input\n"
      "(nothing was sent), 3 a script step answered another status word than expected\n";
  return text;
}

std::string CommandHelpText(const CommandHelp& command) {
  // Gives "usage: sdsc [--param N] apdu DEVICE HEX..." for apdu and "usage: sdsc list" for list.
  // The explicit std::string makes each + a string concatenation, as two char pointers cannot be
  // added.
  std::string text = std::string("usage: sdsc ") + (command.takesParam ? "[--param N] " : "") + command.synopsis +
                     "\n\n" + command.details;
  // The synopsis decides which arguments are explained. The search is case-sensitive and finds
  // parts of words too, so the argument names must be spelled exactly like this in the table; list
  // and doctor have no match.
  if (std::string(command.synopsis).find("DEVICE") != std::string::npos) {
    text += "\nDEVICE: a device name as 'sdsc list' prints it (Symbian:E:-COM5) or a port name (COM5).\n";
  }
  // Has no leading newline because it continues the section that the DEVICE note opens. A synopsis
  // with HEX but no DEVICE would get this line directly under its description.
  if (std::string(command.synopsis).find("HEX") != std::string::npos) {
    text += "HEX: a command APDU in hex digits, 1 to 4092 bytes, optionally separated by ':'.\n";
  }
  // The same flag put [--param N] into the usage line above, so the usage and the options section
  // agree.
  if (command.takesParam) text += std::string("\noptions:\n") + kParamOption;
  return text;
}

}  // namespace sdsc::tool
