// The serial port layer of the fuzz build: COM1 exists, held exclusively
// like a real port, and talks to the current MemoryLine; every other port
// does not exist. No call waits.
#include <cstring>
#include <mutex>
#include <new>

#include "core/device_name.h"
#include "fuzz/memory_line.h"
#include "platform/serial_port.h"

namespace sdsc::platform {

struct SerialPort {
  SerialTimeouts timeouts{};
  SerialLineSettings line{};
};

namespace {

std::mutex lineLock;
fuzz::MemoryLine* currentLine = nullptr;
bool held = false;

}  // namespace

}  // namespace sdsc::platform

namespace sdsc::fuzz {

void SetMemoryLine(MemoryLine* line) {
  std::lock_guard<std::mutex> lock(platform::lineLock);
  platform::currentLine = line;
}

}  // namespace sdsc::fuzz

namespace sdsc::platform {

bool SerialPortMayExist(const char* portName) {
  return portName != nullptr && PortNumberOf(portName) == PortNumberOf(fuzz::kMemoryPort);
}

uint32_t OpenSerialPort(const char* portName, SerialPort** port) {
  if (portName == nullptr || port == nullptr) return SDSC_WIN_ERROR_INVALID_PARAMETER;
  if (PortNumberOf(portName) != PortNumberOf(fuzz::kMemoryPort)) return SDSC_WIN_ERROR_FILE_NOT_FOUND;
  std::lock_guard<std::mutex> lock(lineLock);
  if (held) return SDSC_WIN_ERROR_ACCESS_DENIED;
  SerialPort* opened = new (std::nothrow) SerialPort;
  if (opened == nullptr) return SDSC_WIN_ERROR_NOT_ENOUGH_MEMORY;
  held = true;
  *port = opened;
  return 0;
}

uint32_t GetSerialLineSettings(SerialPort* port, SerialLineSettings* settings) {
  *settings = port->line;
  return 0;
}

uint32_t SetSerialLineSettings(SerialPort* port, const SerialLineSettings* settings) {
  port->line = *settings;
  return 0;
}

void SetLine115200_8N1(SerialLineSettings*) {}

uint32_t SetupSerialQueues(SerialPort*, uint32_t, uint32_t) { return 0; }

uint32_t GetSerialTimeouts(SerialPort* port, SerialTimeouts* timeouts) {
  *timeouts = port->timeouts;
  return 0;
}

uint32_t SetSerialTimeouts(SerialPort* port, const SerialTimeouts* timeouts) {
  port->timeouts = *timeouts;
  return 0;
}

uint32_t WriteSerialPort(SerialPort*, const uint8_t* bytes, uint32_t count, uint32_t* countWritten) {
  std::lock_guard<std::mutex> lock(lineLock);
  if (currentLine != nullptr) currentLine->Written(bytes, count);
  *countWritten = count;
  return 0;
}

uint32_t ReadSerialPort(SerialPort*, uint8_t* area, uint32_t count, uint32_t* countRead) {
  std::lock_guard<std::mutex> lock(lineLock);
  *countRead = 0;
  if (currentLine == nullptr || count == 0) return 0;
  const uint32_t code = currentLine->Read(area, count, countRead);
  if (*countRead > count) __builtin_trap();  // the line broke its contract
  return code;
}

void PurgeSerialPortAfterWrite(SerialPort*) {}

// Each read delivers one answer of the line's; nothing else is queued.
void DiscardSerialInput(SerialPort*) {}
void DiscardSerialInputAfterRead(SerialPort*) {}

void CloseSerialPort(SerialPort* port) {
  if (port == nullptr) return;
  std::lock_guard<std::mutex> lock(lineLock);
  held = false;
  delete port;
}

}  // namespace sdsc::platform
