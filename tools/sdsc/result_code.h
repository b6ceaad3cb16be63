// Names and meanings of the library's result codes, for messages.
#pragma once

#include <cstdint>
#include <string>

namespace sdsc::tool {

// "SDSC_SUCCESS", "SDSC_ERR_NOT_FOUND", ..., "ERROR_FILE_NOT_FOUND" (2),
// "ERROR_ACCESS_DENIED" (5); an empty text for any other value.
std::string ResultCodeName(uint32_t code);

// One line for a failure message: the name, the value and what it means, for
// example "SDSC_ERR_NOT_FOUND (0x0F000002): the device or handle is not known".
// Any value the library does not define is the phone agent's status word,
// passed on unchanged: "phone agent status word 0x80000001" (small values
// may also be a Windows system error from a named mutex, and say so).
std::string DescribeResultCode(uint32_t code);

}  // namespace sdsc::tool
