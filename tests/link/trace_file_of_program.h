// The trace file of a test program that switches the wire trace on for
// itself: SDSC_TRACE set (and SDSC_TRACE_DATA unset) before the library
// first looks at them, to a fresh file in the temporary directory named
// after the program and its process.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace sdsc::test {

inline std::string SetTraceFileOfProgram(const char* name) {
#ifdef _WIN32
  char dir[MAX_PATH + 1] = {};
  GetTempPathA(sizeof dir, dir);
  std::string path = std::string(dir) + name + "-" + std::to_string(GetCurrentProcessId());
  SetEnvironmentVariableA("SDSC_TRACE", path.c_str());
  SetEnvironmentVariableA("SDSC_TRACE_DATA", nullptr);
#else
  const char* tmp = std::getenv("TMPDIR");
  std::string path =
      std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + "-" + std::to_string(getpid());
  setenv("SDSC_TRACE", path.c_str(), 1);
  unsetenv("SDSC_TRACE_DATA");
#endif
  std::remove(path.c_str());
  return path;
}

}  // namespace sdsc::test
