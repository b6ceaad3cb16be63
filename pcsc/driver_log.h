// Messages to pcscd's log. pcscd exports its log function (log_msg) to the
// drivers it loads; the driver finds it at run time, so that it also loads
// into programs that have none (the tests), where messages go to standard
// error.
#pragma once

namespace sdsc::pcsc {

// One line at pcscd's error level, printf-style.
void LogError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace sdsc::pcsc
