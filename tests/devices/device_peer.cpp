// The second process of the two-process device tests. It tells "ready",
// then runs one command a line from its parent and answers each with one
// line:
//   connect NAME  ->  "connect <result>"  (the connection is kept)
//   list          ->  "list <result> <count> <names separated by ,>"
//   disconnect    ->  "disconnect <result>"  (the last connection made)
//   firmware      ->  "firmware <result>"    (on the last connection made)
//   list-loop     ->  "listing", then lists for good, telling "listed
//                     <result> <count> <names>" after each listing (the
//                     parent kills it)
// and ends at "quit" or the end of its input.
#include <cstdio>
#include <string>
#include <vector>

#include "brevoxa_sm.h"
#include "tests/support/child_process.h"

namespace {

std::string ListLine() {
  uint32_t length = 0;
  uint32_t count = 0;
  uint32_t result = SDSCListDevs_SM(nullptr, &length, &count, SDSC_SCAN_ALL_PORTS, 0);
  std::string names;
  if (result == SDSC_SUCCESS) {
    std::vector<char> list(length);
    result = SDSCListDevs_SM(list.data(), &length, &count, SDSC_SCAN_ALL_PORTS, 0);
    for (size_t at = 0; result == SDSC_SUCCESS && at < length && list[at] != '\0';) {
      const std::string name(&list[at]);
      if (!names.empty()) names += ",";
      names += name;
      at += name.size() + 1;
    }
  }
  return "list " + std::to_string(result) + " " + std::to_string(count) + " " + names;
}

}  // namespace

int main() {
  using sdsc::test::ReadFromParent;
  using sdsc::test::TellParent;
  SDSC_HANDLE handle = nullptr;
  TellParent("ready");
  std::string line;
  while (ReadFromParent(&line)) {
    if (line.rfind("connect ", 0) == 0) {
      const uint32_t result = SDSCConnectDev_SM(line.substr(8).c_str(), &handle);
      TellParent("connect " + std::to_string(result));
    } else if (line == "list") {
      TellParent(ListLine());
    } else if (line == "list-loop") {
      TellParent("listing");
      for (;;) TellParent("listed" + ListLine().substr(4));
    } else if (line == "firmware") {
      uint8_t firmware[8];
      uint32_t length = sizeof firmware;
      TellParent("firmware " + std::to_string(SDSCGetFirmwareVer_SM(handle, firmware, &length)));
    } else if (line == "disconnect") {
      TellParent("disconnect " + std::to_string(SDSCDisconnectDev_SM(handle)));
    } else if (line == "quit") {
      break;
    } else {
      TellParent("unknown " + line);
    }
  }
  return 0;
}
