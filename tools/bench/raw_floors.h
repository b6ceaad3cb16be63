// What the system calls alone cost, without the library around them: the
// floors that the library's figures are set beside.
//
// RawLine is a minimal loop over one simulated port: opened with plain
// open/termios calls, ready-made frames written with one write and their
// responses read with blocking reads, nothing else. The time of an exchange
// through it is what the pty pair and the simulator cost (unpaced) or what
// the simulator's line pacing gives (paced).
//
// PortOpenFloor is the time sixteen threads take to try the port entries
// COM1 to COM255 with open and close, as a scan's threads do, without any
// probe: what the ports take to open.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace sdsc::bench {

// The payload in an agent frame: magic, length, payload, SHA-1.
std::vector<uint8_t> Framed(const std::vector<uint8_t>& payload);

class RawLine {
 public:
  RawLine() = default;
  ~RawLine();
  RawLine(const RawLine&) = delete;
  RawLine& operator=(const RawLine&) = delete;

  // Opens the port entry (a symlink to the pty) raw, 115200 8N1, blocking.
  bool Open(const std::string& path, std::string* error);
  void Close();
  // Writes the request in one write and reads exactly responseBytes into
  // response (at most 5 s for it); false on a failed call or a hang-up.
  bool Exchange(const std::vector<uint8_t>& request, uint8_t* response, size_t responseBytes);

 private:
  int fd_ = -1;
};

// The port directory's COMn entry.
std::string PortPath(int portNumber);

// Seconds for sixteen threads to open and close (or fail to open) the
// entries COM1 to COM255 of the port directory, group g taking g, g + 16, ...
double PortOpenFloor();

}  // namespace sdsc::bench
