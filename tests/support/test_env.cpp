/*
 * Looks up environment variables and tells which platform was compiled for.
 */
#include "tests/support/test_env.h"

#include <cstdlib>

namespace sdsc::test {

std::string GetEnv(const char* name, const std::string& fallback) {
  const char* value = std::getenv(name);
  // A set but empty variable yields empty text, not fallback.
  return value != nullptr ? std::string(value) : fallback;
}

bool IsWindowsBuild() {
#ifdef _WIN32
  return true;
#else
  return false;
#endif
}

}  // namespace sdsc::test
