/*
 * Formats a message into a fixed buffer and passes it to the host process's log function, or to
 * standard error when there is none.
 */
#include "driver_log.h"

#include <dlfcn.h>

#include <cstdarg>
#include <cstdio>

namespace sdsc::pcsc {
namespace {

// pcsc-lite's PCSC_LOG_ERROR (debuglog.h).
constexpr int kPcscLogError = 2;

using LogFunction = void (*)(int priority, const char* format, ...);

LogFunction PcscdLog() {
  // Looked up once, at the first message; a null result is kept too.
  static const LogFunction function = reinterpret_cast<LogFunction>(dlsym(RTLD_DEFAULT, "log_msg"));
  return function;
}

}  // namespace

void LogError(const char* format, ...) {
  // Longer messages are cut to 511 characters.
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (const LogFunction log = PcscdLog(); log != nullptr) {
    log(kPcscLogError, "brevoxa_sm: %s", line);
  } else {
    std::fprintf(stderr, "brevoxa_sm: %s\n", line);
  }
}

}  // namespace sdsc::pcsc
