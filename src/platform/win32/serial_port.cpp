// The Windows serial-port calls, one wrapper each; every failure answers the
// GetLastError code of the call that failed.
#include "platform/serial_port.h"

#include <windows.h>

#include <cstring>
#include <new>

#include "core/device_name.h"

namespace sdsc::platform {

struct SerialPort {
  HANDLE handle;
};

namespace {

static_assert(sizeof(DCB) <= sizeof(SerialLineSettings::storage));
static_assert(alignof(DCB) <= alignof(SerialLineSettings));

// "\\.\" and at most 11 characters of port name, with its terminator.
constexpr size_t kPathArea = 16;
constexpr char kDevicePrefix[] = "\\\\.\\";
// 16 bytes less 4 for the prefix and 1 for the terminator leave 11.
constexpr size_t kMaxPortName = kPathArea - (sizeof kDevicePrefix - 1) - 1;

DCB* AsDcb(SerialLineSettings* settings) { return reinterpret_cast<DCB*>(settings->storage); }
const DCB* AsDcb(const SerialLineSettings* settings) { return reinterpret_cast<const DCB*>(settings->storage); }

uint32_t LastError() { return static_cast<uint32_t>(GetLastError()); }

// "\\.\" and the port name; false for anything but COM1 to COM255, which
// is all that is ever opened: "\\.\" before any other name reaches other
// devices (LPT1, PhysicalDrive0, ...).
bool PortPath(const char* portName, char (&path)[kPathArea]) {
  const size_t length = strnlen(portName, kMaxPortName + 1);
  if (length > kMaxPortName || PortNumberOf(portName) == 0) return false;
  std::memset(path, 0, sizeof path);
  std::memcpy(path, kDevicePrefix, sizeof kDevicePrefix - 1);
  std::memcpy(path + sizeof kDevicePrefix - 1, portName, length);
  return true;
}

}  // namespace

// The device is looked for without reading or writing it (no access asked
// for), and closed again at once; one that someone holds exists too.
bool SerialPortMayExist(const char* portName) {
  char path[kPathArea];
  if (portName == nullptr || !PortPath(portName, path)) return false;
  HANDLE handle = CreateFileA(path, 0, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return GetLastError() != ERROR_FILE_NOT_FOUND;
  CloseHandle(handle);
  return true;
}

uint32_t OpenSerialPort(const char* portName, SerialPort** port) {
  if (portName == nullptr || port == nullptr) return SDSC_WIN_ERROR_INVALID_PARAMETER;
  char path[kPathArea];
  if (!PortPath(portName, path)) return SDSC_WIN_ERROR_FILE_NOT_FOUND;

  HANDLE handle = CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (handle == INVALID_HANDLE_VALUE) return LastError();
  SerialPort* opened = new (std::nothrow) SerialPort{handle};
  if (opened == nullptr) {
    CloseHandle(handle);
    return SDSC_WIN_ERROR_NOT_ENOUGH_MEMORY;
  }
  *port = opened;
  return 0;
}

uint32_t GetSerialLineSettings(SerialPort* port, SerialLineSettings* settings) {
  DCB* dcb = AsDcb(settings);
  std::memset(dcb, 0, sizeof *dcb);
  dcb->DCBlength = sizeof *dcb;
  return GetCommState(port->handle, dcb) ? 0 : LastError();
}

uint32_t SetSerialLineSettings(SerialPort* port, const SerialLineSettings* settings) {
  // SetCommState takes a pointer to a non-const DCB, so it gets a copy and the caller's settings
  // stay untouched.
  DCB dcb = *AsDcb(settings);
  return SetCommState(port->handle, &dcb) ? 0 : LastError();
}

void SetLine115200_8N1(SerialLineSettings* settings) {
  DCB* dcb = AsDcb(settings);
  dcb->BaudRate = CBR_115200;
  dcb->ByteSize = 8;
  dcb->Parity = NOPARITY;
  dcb->StopBits = ONESTOPBIT;
}

uint32_t SetupSerialQueues(SerialPort* port, uint32_t inputSize, uint32_t outputSize) {
  return SetupComm(port->handle, inputSize, outputSize) ? 0 : LastError();
}

uint32_t GetSerialTimeouts(SerialPort* port, SerialTimeouts* timeouts) {
  COMMTIMEOUTS values = {};
  if (!GetCommTimeouts(port->handle, &values)) return LastError();
  timeouts->readIntervalTimeout = values.ReadIntervalTimeout;
  timeouts->readTotalTimeoutMultiplier = values.ReadTotalTimeoutMultiplier;
  timeouts->readTotalTimeoutConstant = values.ReadTotalTimeoutConstant;
  timeouts->writeTotalTimeoutMultiplier = values.WriteTotalTimeoutMultiplier;
  timeouts->writeTotalTimeoutConstant = values.WriteTotalTimeoutConstant;
  return 0;
}

// All five values are replaced together, so a caller that wants to change one has to start from
// what GetSerialTimeouts answered.
uint32_t SetSerialTimeouts(SerialPort* port, const SerialTimeouts* timeouts) {
  COMMTIMEOUTS values = {};
  values.ReadIntervalTimeout = timeouts->readIntervalTimeout;
  values.ReadTotalTimeoutMultiplier = timeouts->readTotalTimeoutMultiplier;
  values.ReadTotalTimeoutConstant = timeouts->readTotalTimeoutConstant;
  values.WriteTotalTimeoutMultiplier = timeouts->writeTotalTimeoutMultiplier;
  values.WriteTotalTimeoutConstant = timeouts->writeTotalTimeoutConstant;
  return SetCommTimeouts(port->handle, &values) ? 0 : LastError();
}

uint32_t WriteSerialPort(SerialPort* port, const uint8_t* bytes, uint32_t count, uint32_t* countWritten) {
  DWORD written = 0;
  BOOL done = WriteFile(port->handle, bytes, count, &written, nullptr);
  // The code is fetched right after the failed call, before another call can overwrite it. A
  // time-out counts as success: if 6 of 10 bytes went out in time, the answer is 0 and
  // *countWritten is 6.
  uint32_t error = done ? 0 : LastError();
  *countWritten = written;
  return error;
}

uint32_t ReadSerialPort(SerialPort* port, uint8_t* area, uint32_t count, uint32_t* countRead) {
  DWORD read = 0;
  BOOL done = ReadFile(port->handle, area, count, &read, nullptr);
  // A time-out with nothing received answers 0 with *countRead 0, so the result alone does not
  // show that data came.
  uint32_t error = done ? 0 : LastError();
  *countRead = read;
  return error;
}

void PurgeSerialPortAfterWrite(SerialPort* port) { PurgeComm(port->handle, PURGE_TXCLEAR); }

// Bytes that arrive after this call stay in the queue. Calling it once a request is out could
// therefore throw away part of the answer.
void DiscardSerialInput(SerialPort* port) { PurgeComm(port->handle, PURGE_RXCLEAR); }

void DiscardSerialInputAfterRead(SerialPort* port) { DiscardSerialInput(port); }

void CloseSerialPort(SerialPort* port) {
  if (port == nullptr) return;
  // A driver's close waits for queued output to leave (usbser.sys for a
  // phone whose agent is not running, which takes nothing): it goes first.
  PurgeComm(port->handle, PURGE_TXABORT | PURGE_TXCLEAR);
  CloseHandle(port->handle);
  delete port;
}

}  // namespace sdsc::platform
