// sdsc_test_mutex_holder NAME: acquires the named mutex NAME, reports
// "acquired <result>", and holds it until the parent writes "release"
// (answered with "released"). At the end of its input, or when killed, it
// ends still holding the mutex. sdsc_test_mutex_holder --list takes the list
// mutex as the exports do (through the queue mutex) and then does the same;
// it reports "queued" first.
#include <cstdlib>
#include <string>

#include "locks/named_mutex.h"
#include "tests/support/child_process.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sdsc::MutexHandle mutex = nullptr;
  sdsc::NamedMutexHolder list;
  uint32_t result;
  if (std::string(argv[1]) == "--list") {
    sdsc::test::TellParent("queued");
    result = list.AcquireList();
  } else {
    result = sdsc::AcquireNamedMutex(argv[1], sdsc::SDSC_INFINITE, &mutex);
  }
  sdsc::test::TellParent("acquired " + std::to_string(result));
  if (result != 0) {
    sdsc::ReleaseNamedMutex(mutex);
    return 1;
  }
  std::string line;
  while (sdsc::test::ReadFromParent(&line)) {
    if (line == "release") {
      sdsc::ReleaseNamedMutex(mutex);
      list.Release();
      sdsc::test::TellParent("released");
      return 0;
    }
  }
  // Ends holding the mutex, as a process that dies does: the system lets go
  // of what it held, nothing is released or freed first.
  std::_Exit(0);
}
