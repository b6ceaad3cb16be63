// The stale connection check: is the connection this process remembers for
// a port still alive? A dead one is dropped.
#pragma once

#include <cstdint>

namespace sdsc {

class SerialChannel;

// channel: a closed channel of the caller's, used only to try the port and
// closed again on return. 0 (alive, nothing changed); SDSC_ERR_INVALID_PARAMETER;
// SDSC_ERR_NOT_FOUND (no connection remembered for the port, nothing tried);
// SDSC_ERR_DEVICE_REMOVED or SDSC_ERR_COMMUNICATION (dead: the connection
// and the port's phone record have been removed, nothing sent to the agent).
// A connection whose channel a card command of this process is using is
// alive and is not checked, so that the check never waits for a command.
uint32_t VerifyConnection(SerialChannel* channel, const char* portName);

}  // namespace sdsc
