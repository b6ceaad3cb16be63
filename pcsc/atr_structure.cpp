#include "atr_structure.h"

namespace sdsc::pcsc {
namespace {

constexpr uint8_t kDirectConvention = 0x3B;
constexpr uint8_t kInverseConvention = 0x3F;

// The number of interface bytes that the high nibble of T0 or of a TDi
// announces: one for each of its bits (TAi, TBi, TCi, TDi).
size_t InterfaceBytesOf(uint8_t formatByte) {
  size_t count = 0;
  for (unsigned bit = 0x10; bit <= 0x80; bit <<= 1) {
    if ((formatByte & bit) != 0) ++count;
  }
  return count;
}

}  // namespace

bool IsWellFormedAtr(const uint8_t* atr, size_t length) {
  if (atr == nullptr || length < 2) return false;
  if (atr[0] != kDirectConvention && atr[0] != kInverseConvention) return false;
  const size_t historicalBytes = atr[1] & 0x0F;
  bool checkByteRequired = false;
  // The byte whose high nibble announces the next group: T0, then each TDi.
  size_t format = 1;
  size_t next = 2;
  for (;;) {
    const uint8_t announced = atr[format];
    next += InterfaceBytesOf(announced);
    if (next > length) return false;
    if ((announced & 0x80) == 0) break;
    // TDi is the last byte of its group; its low nibble is a protocol.
    format = next - 1;
    if ((atr[format] & 0x0F) != 0) checkByteRequired = true;
  }
  const size_t expected = next + historicalBytes + (checkByteRequired ? 1 : 0);
  if (expected != length) return false;
  if (!checkByteRequired) return true;
  // TCK: every byte from T0 to TCK exclusive-ored gives zero.
  uint8_t check = 0;
  for (size_t i = 1; i < length; ++i) check ^= atr[i];
  return check == 0;
}

}  // namespace sdsc::pcsc
