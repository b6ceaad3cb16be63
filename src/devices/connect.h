// Connect and disconnect: a device name becomes a handle on an opened card,
// repeated connects of one name share the connection by reference count,
// and the last disconnect closes the card and the port.
#pragma once

#include <cstdint>

#include "brevoxa_sm.h"

namespace sdsc {

// Under the list mutex, except while a remembered connection's liveness
// test or the card's open waits for the phone. On every failure the
// caller's variable holds null, no port stays open and nothing is sent to
// close a card.
uint32_t ConnectDevice(const char* deviceName, SDSC_HANDLE* deviceHandle);
// Under the list mutex, except while the card's close waits for the phone.
// The last reference's disconnect closes the card on the agent, the port,
// and removes the connection and the phone record.
uint32_t DisconnectDevice(SDSC_HANDLE deviceHandle);

}  // namespace sdsc
