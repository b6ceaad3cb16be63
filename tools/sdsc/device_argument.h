// The DEVICE argument of the tool's commands: a device name as `sdsc list`
// prints it (Symbian:E:-COM5), or a port name alone (COM5), which stands for
// the device listed on that port.
#pragma once

#include <string>
#include <string_view>

namespace sdsc::tool {

enum class DeviceArgumentKind { DeviceName, PortName, Invalid };

// The number of a port name COM1 to COM255 (any letter case, no leading
// zeros), or 0.
int PortNumber(std::string_view portName);

// Which kind of argument text is. A device name is "Symbian:" (any letter
// case), two drive characters other than '-', "-" and a port name.
DeviceArgumentKind ClassifyDeviceArgument(std::string_view text);

// The port name of a device name: everything after the first '-'.
std::string PortOfDeviceName(std::string_view deviceName);

}  // namespace sdsc::tool
