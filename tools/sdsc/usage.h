// sdsc's help texts: the overview of every command, and each command's own
// usage line and description.
#pragma once

#include <string>

namespace sdsc::tool {

struct CommandHelp {
  const char* name;      // "apdu"
  const char* synopsis;  // "apdu DEVICE HEX..."
  const char* summary;   // one line for the overview
  const char* details;   // the command's own help, after its usage line
  bool takesParam;       // sends APDUs, so --param applies
};

// The command of that name, or null.
const CommandHelp* FindCommandHelp(const std::string& name);

// `sdsc --help`: every command, the arguments, the options, the exit codes.
std::string OverviewHelp();

// `sdsc COMMAND --help`: "usage: sdsc SYNOPSIS" and the description.
std::string CommandHelpText(const CommandHelp& command);

}  // namespace sdsc::tool
