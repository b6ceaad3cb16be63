// The stale connection check: is the connection this process remembers for
// a port still alive? A dead one is dropped.
//
// The check comes in two steps, so that no phone's answer is ever awaited
// under the list mutex: the liveness test, a firmware version exchange on
// the connection's channel, runs before the list mutex is taken and only
// notes its verdict in the connection's record; VerifyConnection, passing
// the port (a connect's under the list mutex, a listing's scan without it),
// tries the port and acts on that verdict.
#pragma once

#include <cstdint>

namespace sdsc {

class SerialChannel;

// The liveness test of the connection that the key (a port name, or a
// device name, tail-matched) finds: the firmware version exchange on its
// channel, for as long as the command read time lets the phone take, while
// the port's passage keeps this process's other threads out and the port's
// exclusive open every other process; a failure marks the connection for
// the next VerifyConnection to drop. Called without the list mutex. A port
// that another thread passes (a card command, a connect or disconnect under
// way) is alive by that use and is not tested, so the test never waits for
// a command; so is a key without a connection.
void TestConnectionLiveness(const char* key);
// The liveness test of every connection of this process, one after another.
void TestAllConnectionsLiveness();

// The caller passes the port (devices/port_table.h), so no other thread of
// this process uses or drops the connection meanwhile.
// channel: a closed channel of the caller's, used only to try the port and
// closed again on return. 0 (alive, nothing changed); SDSC_ERR_INVALID_PARAMETER;
// SDSC_ERR_NOT_FOUND (no connection remembered for the port, nothing tried);
// SDSC_ERR_DEVICE_REMOVED or SDSC_ERR_COMMUNICATION (dead: the connection
// and the port's phone record have been removed, nothing sent to the agent).
// A port that is still held counts as alive unless the connection's last
// liveness test failed; nothing is sent to the phone here.
uint32_t VerifyConnection(SerialChannel* channel, const char* portName);

}  // namespace sdsc
