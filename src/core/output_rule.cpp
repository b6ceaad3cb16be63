/*
 * Delivers data and answers size queries in one call, storing n on every path through lengthCell,
 * which must not be null.
 */
#include "core/output_rule.h"

#include <cstring>

#include "brevoxa_sm.h"

namespace sdsc {

uint32_t DeliverOutput(const void* data, uint32_t n, void* buffer, uint32_t* lengthCell) {
  if (buffer == nullptr) {
    *lengthCell = n;
    return SDSC_SUCCESS;
  }
  if (*lengthCell < n) {
    *lengthCell = n;
    return SDSC_ERR_BUFFER_TOO_SMALL;
  }
  if (n != 0) std::memcpy(buffer, data, n);
  *lengthCell = n;
  return SDSC_SUCCESS;
}

}  // namespace sdsc
