// The lock directory as the library judges it (the rule of
// platform/posix/lock_directory_rule.h), in words: for sdsc doctor's line and
// for the message of a call that the directory made fail. POSIX only.
#pragma once

#include <cstdint>
#include <string>

namespace sdsc::tool {

struct LockDirectoryNote {
  std::string path;
  bool missing = false;
  // The library refuses every call with this directory (3 or 1307).
  bool refused = false;
  // "0775 newbie:newbie"; empty when missing.
  std::string state;
  // Refused: why, with the result code; else what the next call does with
  // it, or empty.
  std::string reason;
  // Refused: what to do.
  std::string fix;
};

LockDirectoryNote ExamineLockDirectory();

// The failure of a call whose result code came from the lock directory,
// explained as that: the directory, the rule it breaks, the fix and
// "sdsc doctor". Empty when the code is not the lock directory's.
std::string LockDirectoryFailure(uint32_t code);

}  // namespace sdsc::tool
