// What a card's status word SW1 SW2 means (ISO/IEC 7816-4).
#pragma once

#include <cstdint>
#include <string>

namespace sdsc::tool {

// A short English meaning of SW1SW2, for example "normal processing" for
// 9000 or "wrong Le field: 16 bytes available (resend with Le 10)" for 6C10.
// Words that the standard does not name get the meaning of their group
// ("warning, state unchanged", "checking error", ...) or "unknown status word".
std::string StatusWordMeaning(uint16_t statusWord);

// True for 9000 and 61xx, which end a command successfully.
bool IsSuccessStatusWord(uint16_t statusWord);

}  // namespace sdsc::tool
