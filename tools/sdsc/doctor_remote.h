// sdsc doctor on Linux: a port whose phone is on another machine. Either a
// remote client (the socat of sdsc-remote@.service) makes the port's entry,
// a pseudo-terminal, for its TCP or TLS connection to the phone machine's
// ser2net, and its line says whether that connection is up; or the port's
// tty is a USB/IP attached adapter (a device of vhci_hcd).
#pragma once

#include <sys/types.h>

#include <string>

#include "doctor_report.h"

namespace sdsc::tool {

// entry: the port's path in the port directory; ptyIndex: the N of the
// /dev/pts/N it leads to, or -1 when the entry is missing (a client that
// is not connected has taken its link away). Adds a "remote" check when a
// process is the port's remote client, and answers its pid; else adds
// nothing and answers 0.
int CheckRemoteClient(const std::string& port, const std::string& entry, int ptyIndex, DoctorReport* report);

// Adds a "remote" check when the tty (device number rdev) is attached over
// USB/IP.
void CheckUsbipAttached(const std::string& port, const std::string& tty, dev_t rdev, DoctorReport* report);

}  // namespace sdsc::tool
