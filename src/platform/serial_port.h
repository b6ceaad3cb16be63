// A COM port at the level of the operating system's calls: open, line
// settings, driver queues, time-outs, one transfer, the purge after it,
// close. The layer only wraps the calls and maps their errors; the order of
// the steps and the channel's states live in link/serial_channel.cpp.
//
// Every function that can fail answers 0 or a Windows error code: the Win32
// backend passes GetLastError on, the POSIX backend maps errno onto the same
// codes (table in platform/posix/serial_port.cpp).
#pragma once

#include <cstdint>

namespace sdsc::platform {

// An open port (a HANDLE, a tty file descriptor), owned by whoever opened it
// until CloseSerialPort.
struct SerialPort;

// Windows error codes that the serial layer and its callers name.
inline constexpr uint32_t SDSC_WIN_ERROR_INVALID_FUNCTION = 1;
inline constexpr uint32_t SDSC_WIN_ERROR_FILE_NOT_FOUND = 2;
inline constexpr uint32_t SDSC_WIN_ERROR_ACCESS_DENIED = 5;
inline constexpr uint32_t SDSC_WIN_ERROR_INVALID_HANDLE = 6;
inline constexpr uint32_t SDSC_WIN_ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr uint32_t SDSC_WIN_ERROR_GEN_FAILURE = 31;
inline constexpr uint32_t SDSC_WIN_ERROR_INVALID_PARAMETER = 87;
inline constexpr uint32_t SDSC_WIN_ERROR_INVALID_NAME = 123;
inline constexpr uint32_t SDSC_WIN_ERROR_IO_DEVICE = 1117;
inline constexpr uint32_t SDSC_WIN_ERROR_DEVICE_NOT_CONNECTED = 1167;

// The five COMMTIMEOUTS values, in milliseconds, with their Windows meaning:
// a read waits at most ReadTotalTimeoutMultiplier * count +
// ReadTotalTimeoutConstant in all (both 0: no total limit), and at most
// ReadIntervalTimeout between two bytes (0: no limit; 0xFFFFFFFF with both
// total values 0: return at once with what has arrived); a write waits at
// most WriteTotalTimeoutMultiplier * count + WriteTotalTimeoutConstant (both
// 0: no limit). Running into a limit is not an error: the transfer answers
// 0 with fewer bytes.
struct SerialTimeouts {
  uint32_t readIntervalTimeout;
  uint32_t readTotalTimeoutMultiplier;
  uint32_t readTotalTimeoutConstant;
  uint32_t writeTotalTimeoutMultiplier;
  uint32_t writeTotalTimeoutConstant;
};

// The port's line settings as the system keeps them: a DCB on Windows, a
// termios on POSIX. Read with GetSerialLineSettings, changed with
// SetLine115200_8N1, written back with SetSerialLineSettings.
struct SerialLineSettings {
  alignas(8) unsigned char storage[128];
};

// Opens the port portName (COM1 to COM255, at most 11 characters; the caller
// has checked the form) for reading and writing, exclusively: a port that
// another handle holds, in this process or another, answers 5; one that does
// not exist answers 2. On success *port is the open port; on failure *port
// is left alone and nothing stays open.
uint32_t OpenSerialPort(const char* portName, SerialPort** port);

// Whether the port may exist, without taking it: on POSIX, whether the port
// directory has a character device of that name (what OpenSerialPort would
// open); on Windows, whether the device opens without any access asked for,
// or is held (closed again at once). Lets a caller skip what belongs to a
// port (its mutex, its lock file, a thread for it) where there is none.
bool SerialPortMayExist(const char* portName);

// GetCommState / SetCommState.
uint32_t GetSerialLineSettings(SerialPort* port, SerialLineSettings* settings);
uint32_t SetSerialLineSettings(SerialPort* port, const SerialLineSettings* settings);
// 115200 baud, 8 data bits, no parity, one stop bit; on POSIX also raw mode.
// Everything else stays as read from the port.
void SetLine115200_8N1(SerialLineSettings* settings);

// SetupComm: the driver's input and output queue sizes.
uint32_t SetupSerialQueues(SerialPort* port, uint32_t inputSize, uint32_t outputSize);

// GetCommTimeouts / SetCommTimeouts.
uint32_t GetSerialTimeouts(SerialPort* port, SerialTimeouts* timeouts);
uint32_t SetSerialTimeouts(SerialPort* port, const SerialTimeouts* timeouts);

// One synchronous transfer within the port's time-outs. *countWritten /
// *countRead receive the bytes transferred, also when the time ran out.
uint32_t WriteSerialPort(SerialPort* port, const uint8_t* bytes, uint32_t count, uint32_t* countWritten);
uint32_t ReadSerialPort(SerialPort* port, uint8_t* area, uint32_t count, uint32_t* countRead);

// After a write: PurgeComm(PURGE_TXCLEAR) on Windows, where a synchronous
// write has ended when its bytes have left or its time ran out. A POSIX
// write returns once the tty holds the bytes: only what a write that ran out
// of time could not hand over is discarded at once; what it handed over
// leaves at the line's pace (waiting for it would only delay the answer),
// and what is still queued when the write's total time has passed is
// discarded before the next write and at close. Errors are ignored.
void PurgeSerialPortAfterWrite(SerialPort* port);
// The receive queue is discarded (PurgeComm(PURGE_RXCLEAR); on POSIX
// tcflush(TCIFLUSH) when FIONREAD shows bytes left, since a flush costs more
// than the look): at open, after a read, and before anything is sent, so
// that a late answer to an earlier request (of a process that died, of a
// phone unplugged mid-exchange) is never taken for the next answer. Errors
// are ignored.
void DiscardSerialInput(SerialPort* port);
// The same discard right after a read: on POSIX without a look of its own
// when that read took every byte there was (it reads what lies beyond its
// count in the same call, and drops it).
void DiscardSerialInputAfterRead(SerialPort* port);

// Discards the output the other side has not taken (PurgeComm with
// PURGE_TXABORT and PURGE_TXCLEAR; tcflush(TCOFLUSH)), so that the close
// never waits for it, then closes the port and frees it; errors are ignored.
void CloseSerialPort(SerialPort* port);

}  // namespace sdsc::platform
