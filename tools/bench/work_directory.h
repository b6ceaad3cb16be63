// A private work directory of a program the benchmarks start (its ports,
// locks, configuration and log), and reading a file back from it.
#pragma once

#include <string>

namespace sdsc::bench {

// A new directory $TMPDIR/NAME.XXXXXX (/tmp without TMPDIR), mode 0700, in
// *directory; false with the reason in *error.
bool MakeWorkDirectory(const std::string& name, std::string* directory, std::string* error);

// The whole file, or nothing when it cannot be read (a report's detail).
std::string ReadFileText(const std::string& path);

}  // namespace sdsc::bench
