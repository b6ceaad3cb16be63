// The answers of IFDHControl: PC/SC part 10's feature list, which names one
// feature, the TLV properties, and those properties, which tell clients how
// long an APDU the reader carries (so that they use extended APDUs).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sdsc::pcsc {

// The control code of the TLV properties request, in the range readers use
// for part 10 features.
uint32_t TlvPropertiesControlCode();

// The largest command data an extended APDU may carry here: the library's
// 4092-byte command less the header (4), the extended Lc (3) and Le (2).
constexpr uint32_t kMaxApduDataSize = 4092 - 4 - 3 - 2;

// The feature list: one TLV, FEATURE_GET_TLV_PROPERTIES with its control
// code (big-endian, as part 10 requires).
std::vector<uint8_t> FeatureList();
// The TLV properties: dwMaxAPDUDataSize (little-endian, as part 10 requires).
std::vector<uint8_t> TlvProperties();

}  // namespace sdsc::pcsc
