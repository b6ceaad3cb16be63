// The readers pcscd has opened on this driver, by the reader part of the
// logical unit number pcscd passes (Lun >> 16; the low half is the slot,
// always 0 here).
#pragma once

#include <cstdint>
#include <memory>

#include "phone_reader.h"

namespace sdsc::pcsc {

std::shared_ptr<Reader> FindReader(unsigned long lun);
// False when the unit already has a reader.
bool AddReader(unsigned long lun, std::shared_ptr<Reader> reader);
// The removed reader, to be closed by the caller outside the table's lock.
std::shared_ptr<Reader> RemoveReader(unsigned long lun);

}  // namespace sdsc::pcsc
