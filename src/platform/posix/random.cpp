/*
 * Returns 32 bits from the kernel, or a mix of clock, process ID and stack address when the kernel
 * gives none.
 */
#include "platform/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace sdsc::platform {

uint32_t SystemRandom32() {
  uint32_t value = 0;
  ssize_t got;
  do {
    // Before the kernel's pool is initialised this fails with EAGAIN instead of blocking, which
    // ends the loop.
    got = ::getrandom(&value, sizeof value, GRND_NONBLOCK);
  } while (got < 0 && errno == EINTR);
  if (got == ssize_t(sizeof value)) return value;
  const auto now = uint64_t(std::chrono::steady_clock::now().time_since_epoch().count());
  return uint32_t(now ^ (now >> 32)) ^ (uint32_t(::getpid()) << 16) ^ uint32_t(reinterpret_cast<uintptr_t>(&value));
}

}  // namespace sdsc::platform
