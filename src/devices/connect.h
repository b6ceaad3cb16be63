// Connect and disconnect: a device name becomes a handle on an opened card,
// repeated connects of one name share the connection by reference count,
// and the last disconnect closes the card and the port.
#pragma once

#include <cstdint>

#include "brevoxa_sm.h"

namespace sdsc {

// The probe of a new connection comes first, on the port held exclusively
// and claimed within the process; then the list mutex, let go again while
// the card's open waits for the phone. A remembered connection's liveness
// test runs before the list mutex is taken. On every failure the
// caller's variable holds null, no port stays open and nothing is sent to
// close a card.
uint32_t ConnectDevice(const char* deviceName, SDSC_HANDLE* deviceHandle);
// Under the list mutex, except while the card's close waits for the phone
// (and, first, for another thread's liveness test of the connection).
// The last reference's disconnect closes the card on the agent, the port,
// and removes the connection and the phone record.
uint32_t DisconnectDevice(SDSC_HANDLE deviceHandle);

}  // namespace sdsc
