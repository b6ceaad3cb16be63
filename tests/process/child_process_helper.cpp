// The second process of the child-process tests:
//   exit N        says "ready" and ends with exit code N
//   args A...     says each argument on a line of its own, then "end"
//   echo          says "ready", repeats every line it reads until end of input
//   hang          says "ready" and waits until it is killed
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/child_process.h"

using sdsc::test::ReadFromParent;
using sdsc::test::TellParent;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "exit" && argc > 2) {
    TellParent("ready");
    return std::atoi(argv[2]);
  }
  if (mode == "args") {
    for (int i = 2; i < argc; ++i) TellParent(argv[i]);
    TellParent("end");
    return 0;
  }
  if (mode == "echo") {
    TellParent("ready");
    std::string line;
    while (ReadFromParent(&line)) TellParent(line);
    return 0;
  }
  if (mode == "hang") {
    TellParent("ready");
    for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  return 100;
}
