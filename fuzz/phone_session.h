// One application's use of a phone through every export that reads what
// the phone sends: the enumeration (probe, card query), the phone
// information, connect (probe, card open), every card command, an
// enumeration and a connect that check the live connection, and the
// disconnects (card close). Each step runs whatever the steps before it
// answered; the outputs are checked against the output rule.
#pragma once

namespace sdsc::fuzz {

// Starts from empty registries; leaves no connection behind.
void RunPhoneSession();

}  // namespace sdsc::fuzz
