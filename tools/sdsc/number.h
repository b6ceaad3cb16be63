// Numbers on the command line.
#pragma once

#include <cstdint>
#include <string_view>

namespace sdsc::tool {

// An unsigned 32-bit number in decimal or, with a 0x prefix, hex. False for
// an empty text, other characters, a sign, or a value above 0xFFFFFFFF.
bool ParseUint32(std::string_view text, uint32_t* value);

}  // namespace sdsc::tool
