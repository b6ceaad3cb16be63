// What /proc shows of the system's processes, for sdsc doctor on Linux: their
// ids, the names they call themselves, their command lines and open files.
// Only what this user may read: another user's process shows its id, name
// and command line, never its descriptors.
#pragma once

#include <string>
#include <vector>

namespace sdsc::tool {

struct Process {
  int pid = 0;
  std::string program;
};

// The first line of a file ("" when it cannot be read).
std::string ReadFirstLine(const std::string& path);
// Every process's id, in order.
std::vector<int> ProcessIds();
// A process's name as it calls itself (any process may take any name): for
// showing only, escaped, with no space that a line could break at.
std::string ProgramOf(int pid);
// Its command line's arguments, raw (for matching only; escape to show).
std::vector<std::string> CommandLineOf(int pid);

// A process's open descriptors as their links read ("socket:[123]",
// "/dev/ptmx"), with the number of each; false when this user may not
// look into them.
struct Descriptor {
  int fd = 0;
  std::string target;
};
bool DescriptorsOf(int pid, std::vector<Descriptor>* descriptors);
// The "tty-index:" of a pseudo-terminal master descriptor's fdinfo (the N
// of /dev/pts/N), or -1.
int PtyIndexOf(int pid, int fd);

}  // namespace sdsc::tool
