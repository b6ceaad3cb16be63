// serial_port_holder COMn: a second process that holds a port open through a
// SerialChannel. It tells the test "ready" once the port is open (or
// "error N" with the open's code) and closes it when the test writes a line
// or closes its input.
#include <string>

#include "link/protocol.h"
#include "link/serial_channel.h"
#include "tests/support/child_process.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  sdsc::SerialChannel channel;
  uint32_t code = channel.Open(argv[1], sdsc::SDSC_PROFILE_PROBE);
  if (code != 0) {
    sdsc::test::TellParent("error " + std::to_string(code));
    return 1;
  }
  sdsc::test::TellParent("ready");
  std::string line;
  sdsc::test::ReadFromParent(&line);
  channel.Close();
  return 0;
}
