// The reader.conf entry that makes a phone a PC/SC reader for pcscd through
// the driver libbrevoxa_sm_ifd.so.
#pragma once

#include <string>

namespace sdsc::tool {

// FRIENDLYNAME "Brevoxa SM <phone> <port>", DEVICENAME the device name,
// LIBPATH the driver, after a comment line naming the phone. The phone name
// keeps only letters, digits, space, '-', '_' and '.', so that the entry
// stays one that pcscd reads as written. A device name that pcscd would not
// read as one word, or in which the driver would find options ('@'), gets
// one comment line saying why instead of an entry.
std::string ReaderConfEntry(const std::string& deviceName, const std::string& phoneName, const std::string& driverPath);

}  // namespace sdsc::tool
