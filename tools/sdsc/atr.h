// Decoding of a card's answer to reset (ISO/IEC 7816-3): TS, T0, the
// interface bytes TAi TBi TCi TDi with the protocols they offer, the
// historical bytes and the check byte TCK.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sdsc::tool {

struct AtrField {
  std::string name;  // "TS", "T0", "TA1", ..., "TCK"
  uint8_t value = 0;
  std::string meaning;  // what the byte says, in words
};

struct AtrDecoding {
  // Every byte the decoder could place, in order, TS first.
  std::vector<AtrField> fields;
  // Protocols offered by the TDi bytes, in their order, without repeats;
  // T=0 alone when there is no TD1. T=15 (global bytes) is not a protocol.
  std::vector<unsigned> protocols;
  std::vector<uint8_t> historical;
  bool tckPresent = false;
  bool tckValid = false;  // the XOR of T0 to TCK is 0
  // Everything that is wrong with the answer: a bad TS, bytes missing,
  // bytes left over, a wrong TCK. Empty for a well-formed answer.
  std::vector<std::string> problems;
};

AtrDecoding DecodeAtr(const std::vector<uint8_t>& atr);

// What the historical bytes say: their category and, for COMPACT-TLV, one
// line per object (tag, meaning, value). Empty for no historical bytes.
std::vector<std::string> DescribeHistoricalBytes(const std::vector<uint8_t>& historical);

// The decoding as text lines, one per field, then the protocols, the
// historical bytes and any problems.
std::vector<std::string> FormatAtr(const AtrDecoding& decoding);

}  // namespace sdsc::tool
