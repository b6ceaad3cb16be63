#include "reader_table.h"

#include <map>
#include <mutex>

namespace sdsc::pcsc {
namespace {

struct ReaderTable {
  std::mutex mutex;
  std::map<unsigned long, std::shared_ptr<Reader>> readers;
};

// Never destroyed: pcscd ends with exit(), and a reader still open then
// (its client busy in a command) must not be closed from an exit handler.
ReaderTable& Table() {
  static ReaderTable* const table = new ReaderTable;
  return *table;
}

unsigned long ReaderOf(unsigned long lun) { return lun >> 16; }

}  // namespace

bool NamesSlotZero(unsigned long lun) { return (lun & 0xFFFF) == 0; }

std::shared_ptr<Reader> FindReader(unsigned long lun) {
  if (!NamesSlotZero(lun)) return nullptr;
  ReaderTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.readers.find(ReaderOf(lun));
  return found == table.readers.end() ? nullptr : found->second;
}

bool AddReader(unsigned long lun, std::shared_ptr<Reader> reader) {
  if (!NamesSlotZero(lun)) return false;
  ReaderTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  return table.readers.emplace(ReaderOf(lun), std::move(reader)).second;
}

std::shared_ptr<Reader> RemoveReader(unsigned long lun) {
  if (!NamesSlotZero(lun)) return nullptr;
  ReaderTable& table = Table();
  std::lock_guard<std::mutex> lock(table.mutex);
  auto found = table.readers.find(ReaderOf(lun));
  if (found == table.readers.end()) return nullptr;
  std::shared_ptr<Reader> reader = std::move(found->second);
  table.readers.erase(found);
  return reader;
}

}  // namespace sdsc::pcsc
