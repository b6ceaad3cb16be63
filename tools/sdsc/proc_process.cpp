#include "proc_process.h"

#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>

#include "terminal_text.h"

namespace sdsc::tool {

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

std::vector<int> ProcessIds() {
  std::vector<int> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(int(pid));
  }
  closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
}

std::string ProgramOf(int pid) {
  const std::string comm = ReadFirstLine("/proc/" + std::to_string(pid) + "/comm");
  if (comm.empty()) return "?";
  std::string shown;
  for (char c : TerminalText(comm)) shown += c == ' ' ? std::string("\\x20") : std::string(1, c);
  return shown;
}

std::vector<std::string> CommandLineOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  // A command line is at most a few pages; a process may rewrite its own.
  size_t total = 0;
  while (total < (1u << 20) && std::getline(in, arg, '\0')) {
    total += arg.size() + 1;
    args.push_back(arg);
  }
  return args;
}

bool DescriptorsOf(int pid, std::vector<Descriptor>* descriptors) {
  descriptors->clear();
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = opendir(dir.c_str());
  if (fds == nullptr) return false;
  while (const dirent* e = readdir(fds)) {
    if (e->d_name[0] == '.') continue;
    char target[PATH_MAX] = {};
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), target, sizeof target - 1);
    if (n > 0) descriptors->push_back({std::atoi(e->d_name), std::string(target, size_t(n))});
  }
  closedir(fds);
  return true;
}

int PtyIndexOf(int pid, int fd) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("tty-index:", 0) != 0) continue;
    char* end = nullptr;
    const long index = std::strtol(line.c_str() + 10, &end, 10);
    return end != line.c_str() + 10 && index >= 0 ? int(index) : -1;
  }
  return -1;
}

}  // namespace sdsc::tool
