/*
 * Turns a 32-bit result code into its bare name or into a full message line. Both functions search
 * one table, so a row added there serves both. They part on a miss: the name comes back empty,
 * while the description falls back to wording for a phone agent's status word.
 */
#include "result_code.h"

#include <cstdio>

#include "brevoxa_sm.h"

namespace sdsc::tool {
namespace {

struct KnownCode {
  uint32_t code;
  const char* name;
  const char* meaning;
};

// The first row with a matching code wins, so each code needs a row of its own.
constexpr KnownCode kKnownCodes[] = {
    {SDSC_SUCCESS, "SDSC_SUCCESS", "success"},
    {SDSC_ERR_INVALID_PARAMETER, "SDSC_ERR_INVALID_PARAMETER", "an argument is missing, out of range or malformed"},
    {SDSC_ERR_NOT_FOUND, "SDSC_ERR_NOT_FOUND", "the device, handle or port is not known"},
    {SDSC_ERR_NO_MEMORY, "SDSC_ERR_NO_MEMORY", "out of memory"},
    {SDSC_ERR_BUFFER_TOO_SMALL, "SDSC_ERR_BUFFER_TOO_SMALL", "the output buffer is smaller than the result"},
    {SDSC_ERR_DEVICE_REMOVED, "SDSC_ERR_DEVICE_REMOVED", "the port no longer leads to the phone"},
    {SDSC_ERR_COMMUNICATION, "SDSC_ERR_COMMUNICATION",
     "the phone agent did not answer as the protocol requires (or the port could not be used)"},
    {2, "ERROR_FILE_NOT_FOUND", "the device's port does not exist"},
    {5, "ERROR_ACCESS_DENIED", "the device's port is held open by another program"},
};

}  // namespace

std::string ResultCodeName(uint32_t code) {
  for (const KnownCode& known : kKnownCodes) {
    if (known.code == code) return known.name;
  }
  return "";
}

std::string DescribeResultCode(uint32_t code) {
  char text[256];
  for (const KnownCode& known : kKnownCodes) {
    if (known.code != code) continue;
    // Small codes print in decimal, as in "ERROR_ACCESS_DENIED (5): ...", larger ones as eight hex
    // digits.
    if (code < 0x100) {
      std::snprintf(text, sizeof text, "%s (%u): %s", known.name, static_cast<unsigned>(code), known.meaning);
    } else {
      std::snprintf(text, sizeof text, "%s (0x%08X): %s", known.name, static_cast<unsigned>(code), known.meaning);
    }
    return text;
  }
  // Creating a named mutex can fail with a Windows system error code, all
  // of which are below 16000; the phone agent's words may be anything.
  if (code < 16000) {
    // Here the origin cannot be told from the number, so both readings are given: 6 becomes "phone
    // agent status word 0x00000006 (or Windows system error 6)". Codes 2 and 5 were answered from
    // the table.
    std::snprintf(text, sizeof text, "phone agent status word 0x%08X (or Windows system error %u)",
                  static_cast<unsigned>(code), static_cast<unsigned>(code));
  } else {
    std::snprintf(text, sizeof text, "phone agent status word 0x%08X", static_cast<unsigned>(code));
  }
  return text;
}

}  // namespace sdsc::tool
