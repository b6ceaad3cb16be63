// The rule by which every export hands out data of variable length.
#pragma once

#include <cstdint>

namespace sdsc {

// n bytes of data: a null buffer receives nothing and n goes to the length
// cell (0); a capacity below n stores n and answers SDSC_ERR_BUFFER_TOO_SMALL
// with the buffer untouched; otherwise the bytes are copied and n stored.
uint32_t DeliverOutput(const void* data, uint32_t n, void* buffer, uint32_t* lengthCell);

}  // namespace sdsc
