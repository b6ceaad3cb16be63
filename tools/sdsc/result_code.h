// The library's result codes: one table of every value the library itself
// makes, with its name, what it means and what to do, from which the tool's
// messages and the result-code table of brevoxa_sm(7) both come.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace sdsc::tool {

struct ResultCodeEntry {
  uint32_t code;
  const char* name;     // "SDSC_ERR_NOT_FOUND", "ERROR_INVALID_OWNER"
  const char* meaning;  // what the code says happened
  const char* remedy;   // what the caller or the user can do about it
};

// Every code the library makes, in the order of the manual page: success,
// the library's own SDSC_ERR_* codes, then the Windows system error codes
// it answers (from a port that cannot be opened, and from the lock
// directory and lock files of the named mutexes). Any other value is a
// phone agent's status word, passed on unchanged.
std::span<const ResultCodeEntry> ResultCodeTable();

// The table's entry for a code; null for a value the library does not make.
const ResultCodeEntry* FindResultCode(uint32_t code);

// "SDSC_SUCCESS", "SDSC_ERR_NOT_FOUND", ..., "ERROR_INVALID_OWNER" (1307);
// an empty text for any other value.
std::string ResultCodeName(uint32_t code);

// One line for a failure message: the name, the value and what it means, for
// example "SDSC_ERR_NOT_FOUND (0x0F000002): the device, handle or port is not known".
// Any value the library does not define is the phone agent's status word,
// passed on unchanged: "phone agent status word 0x80000001" (small values
// may also be a Windows system error from a named mutex, and say so).
std::string DescribeResultCode(uint32_t code);

}  // namespace sdsc::tool
