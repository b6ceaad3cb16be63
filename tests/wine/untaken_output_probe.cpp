// The library's serial channel under Wine on a port that takes no byte (a
// pty whose far side reads nothing and is full): a probe word's write ends
// at the probe profile's write time, the read at its read time, and the
// close, which discards what was not taken, at once; the port opens again.
//   untaken_output_probe PORT
// Prints each step's milliseconds; exit 0 when each stays within a bound
// that only a hang crosses.
#include <windows.h>

#include <cstdio>

#include "link/protocol.h"
#include "link/serial_channel.h"

namespace {

int failures = 0;

void Check(bool ok, const char* what, ULONGLONG ms) {
  std::printf("%s: %llu ms%s\n", what, static_cast<unsigned long long>(ms), ok ? "" : " (FAIL)");
  if (!ok) ++failures;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: untaken_output_probe PORT\n");
    return 2;
  }
  sdsc::SerialChannel channel;
  uint32_t code = channel.Open(argv[1], sdsc::SDSC_PROFILE_PROBE);
  if (code != 0) {
    std::fprintf(stderr, "FAIL: open %s: %u\n", argv[1], code);
    return 1;
  }
  const uint8_t word[19] = {'p', 'r', 'o', 'b', 'e'};
  ULONGLONG start = GetTickCount64();
  code = channel.Write(word, sizeof word);
  ULONGLONG took = GetTickCount64() - start;
  Check(code == 0 && took < 5000, "write of a probe word", took);
  uint8_t area[19];
  uint32_t count = 99;
  start = GetTickCount64();
  code = channel.Read(area, sizeof area, &count);
  took = GetTickCount64() - start;
  Check(code == 0 && count == 0 && took < 5000, "read of its answer", took);
  start = GetTickCount64();
  channel.Close();
  took = GetTickCount64() - start;
  Check(took < 2000, "close", took);
  code = channel.Open(argv[1], sdsc::SDSC_PROFILE_PROBE);
  Check(code == 0, "open again", 0);
  channel.Close();
  return failures == 0 ? 0 : 1;
}
