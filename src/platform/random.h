// Random numbers from the system's random source (getrandom, RtlGenRandom).
#pragma once

#include <cstdint>

namespace sdsc::platform {

// A random 32-bit value. Should the system's source fail, a value mixed from
// the time, the process id and an address: different from one load to the
// next all the same.
uint32_t SystemRandom32();

}  // namespace sdsc::platform
