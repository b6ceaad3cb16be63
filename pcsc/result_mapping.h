// How the library's result codes reach pcscd as IFD handler response codes.
#pragma once

#include <cstdint>

namespace sdsc::pcsc {

// The IFD handler response code for a library result. One table for every
// entry point; the choice for each code is explained where the table is.
long IfdResponseFor(uint32_t libraryResult);

// True when a library result says the phone or its connection is gone (the
// reader then reports no card), as opposed to a phone that answered badly.
bool MeansPhoneGone(uint32_t libraryResult);

}  // namespace sdsc::pcsc
