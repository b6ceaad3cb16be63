// The tool's commands. Each prints its results on standard output and its
// failures on standard error, and answers the process's exit code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sdsc::tool {

enum ExitCode : int {
  kExitOk = 0,
  kExitFailure = 1,   // the library or the device failed
  kExitUsage = 2,     // bad command line or bad input; nothing was sent
  kExitMismatch = 3,  // a script step got another status word than expected
};

int ListCommand();
int InfoCommand(const std::string& device);
int ApduCommand(const std::string& device, const std::vector<std::string>& apdus, uint32_t transmitParam);
int ResetCommand(const std::string& device);
int ResetControllerCommand(const std::string& device, const std::string& value);
int ScriptCommand(const std::string& device, const std::string& file, uint32_t transmitParam);
int ShellCommand(const std::string& device, uint32_t transmitParam);
#ifndef _WIN32
// A reader.conf entry for pcscd per listed device, naming the driver at
// `driver` (empty: the installed driver).
int ReaderConfCommand(const std::string& driver);
#endif

}  // namespace sdsc::tool
