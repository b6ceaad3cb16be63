/*
 * Answers 32 bits from the system's generator or, when that call fails, a mix of the performance
 * counter, the process id and a stack address.
 */
#include "platform/random.h"

#include <windows.h>

// RtlGenRandom, exported by advapi32 as SystemFunction036.
extern "C" BOOLEAN WINAPI SystemFunction036(PVOID buffer, ULONG length);

namespace sdsc::platform {

uint32_t SystemRandom32() {
  uint32_t value = 0;
  if (SystemFunction036(&value, sizeof value)) return value;
  LARGE_INTEGER now{};
  ::QueryPerformanceCounter(&now);
  return uint32_t(now.QuadPart ^ (now.QuadPart >> 32)) ^ (uint32_t(::GetCurrentProcessId()) << 16) ^
         uint32_t(reinterpret_cast<uintptr_t>(&value));
}

}  // namespace sdsc::platform
