// The readers pcscd has opened on this driver, by the reader part of the
// logical unit number pcscd passes (Lun >> 16). The low half is the slot:
// each reader has one, slot 0, and a unit with another slot is no reader.
#pragma once

#include <cstdint>
#include <memory>

#include "phone_reader.h"

namespace sdsc::pcsc {

// Whether the unit names slot 0, the only slot of a reader.
bool NamesSlotZero(unsigned long lun);
std::shared_ptr<Reader> FindReader(unsigned long lun);
// False when the unit already has a reader, or names another slot.
bool AddReader(unsigned long lun, std::shared_ptr<Reader> reader);
// The removed reader, to be closed by the caller outside the table's lock.
std::shared_ptr<Reader> RemoveReader(unsigned long lun);

}  // namespace sdsc::pcsc
