/*
 * Builds both answers as a tag, the length 4 and a four-byte value; the first carries the control
 * code with which a client then asks for the second.
 */
#include "reader_features.h"

#include <reader.h>

namespace sdsc::pcsc {
namespace {

// Where part 10 feature control codes start by the readers' convention.
constexpr uint32_t kFeatureControlBase = 0x330000;

}  // namespace

uint32_t TlvPropertiesControlCode() { return SCARD_CTL_CODE(kFeatureControlBase + FEATURE_GET_TLV_PROPERTIES); }

std::vector<uint8_t> FeatureList() {
  const uint32_t code = TlvPropertiesControlCode();
  return {FEATURE_GET_TLV_PROPERTIES,       4,
          static_cast<uint8_t>(code >> 24), static_cast<uint8_t>(code >> 16),
          static_cast<uint8_t>(code >> 8),  static_cast<uint8_t>(code)};
}

std::vector<uint8_t> TlvProperties() {
  const uint32_t size = kMaxApduDataSize;
  // Lowest byte first, unlike the control code above: 4083 is 0x0FF3 and goes out as F3 0F 00 00.
  return {PCSCv2_PART10_PROPERTY_dwMaxAPDUDataSize,
          4,
          static_cast<uint8_t>(size),
          static_cast<uint8_t>(size >> 8),
          static_cast<uint8_t>(size >> 16),
          static_cast<uint8_t>(size >> 24)};
}

}  // namespace sdsc::pcsc
