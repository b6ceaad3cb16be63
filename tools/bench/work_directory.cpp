/*
 * Makes uniquely named directories through mkdtemp and reads files back whole, reporting trouble
 * through the results and not by exceptions.
 */
#include "tools/bench/work_directory.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

namespace sdsc::bench {

bool MakeWorkDirectory(const std::string& name, std::string* directory, std::string* error) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + name + ".XXXXXX";
  // mkdtemp replaces the XXXXXX in place, so pattern holds the real name once it succeeds.
  if (mkdtemp(pattern.data()) == nullptr) {
    *error = "cannot make a work directory " + pattern + ": " + std::strerror(errno);
    return false;
  }
  *directory = pattern;
  return true;
}

std::string ReadFileText(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace sdsc::bench
