// Whether an answer to reset is built as ISO/IEC 7816-3 describes: the
// initial character TS, the format byte T0 (which interface bytes follow
// and how many historical bytes end the answer), the chain of TDi bytes,
// and the check byte TCK whenever a protocol other than T=0 is indicated.
// A card that answers otherwise cannot be used: pcscd refuses to connect to
// it, so the reader treats such an answer as a failed power-up.
#pragma once

#include <cstddef>
#include <cstdint>

namespace sdsc::pcsc {

bool IsWellFormedAtr(const uint8_t* atr, size_t length);

}  // namespace sdsc::pcsc
