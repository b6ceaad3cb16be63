// What a test program knows of the environment its runner set up.
#pragma once

#include <string>

namespace sdsc::test {

// The variable's value, or fallback when it is unset.
std::string GetEnv(const char* name, const std::string& fallback = "");
// True in the Windows build, whose tests run under Wine.
bool IsWindowsBuild();

}  // namespace sdsc::test
