// Connect and disconnect: a device name becomes a handle on an opened card,
// repeated connects of one name share the connection by reference count,
// and the last disconnect closes the card and the port.
#pragma once

#include <cstdint>

#include "brevoxa_sm.h"

namespace sdsc {

// The probe of a new connection comes first, on the port held exclusively
// and passed within the process (devices/port_table.h) until the connect
// ends; then the list mutex, let go again while
// the card's open waits for the phone. A remembered connection's liveness
// test runs before the list mutex is taken. On every failure the
// caller's variable holds null, no port stays open and nothing is sent to
// close a card.
uint32_t ConnectDevice(const char* deviceName, SDSC_HANDLE* deviceHandle);
// Under the list mutex. The last reference's disconnect lets it go to wait
// for the port's passage (another thread's card command or liveness test
// of the connection ends first), takes it again, and closes the card on the
// agent (the list mutex let go while the phone answers), the port, and
// removes the connection and the phone record.
uint32_t DisconnectDevice(SDSC_HANDLE deviceHandle);

}  // namespace sdsc
