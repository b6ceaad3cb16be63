// The far side of the in-memory COM port that the fuzz build links in place
// of the system's serial ports: COM1 is the only port, and what the library
// writes to it and reads from it goes to a MemoryLine.
#pragma once

#include <cstdint>

namespace sdsc::fuzz {

inline constexpr char kMemoryPort[] = "COM1";

class MemoryLine {
 public:
  virtual ~MemoryLine() = default;
  // Bytes the library wrote.
  virtual void Written(const uint8_t* bytes, uint32_t count) = 0;
  // One read of at most count bytes: 0 or a Windows error code, with the
  // bytes delivered in *countRead (fewer than asked: the read timed out).
  virtual uint32_t Read(uint8_t* area, uint32_t count, uint32_t* countRead) = 0;
};

// The line behind COM1 from now on (null: COM1 answers nothing).
void SetMemoryLine(MemoryLine* line);

}  // namespace sdsc::fuzz
