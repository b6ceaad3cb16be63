/*
 * Atomic counters shared by all threads: a start or exit-code read first asks here whether it has
 * to fail, and successful starts and closes move the totals that GetThreadCounts reads.
 */
#include "platform/thread_accounting.h"

#include <atomic>
#include <cstdint>

#include "platform/thread.h"

namespace sdsc::platform {

namespace {

std::atomic<uint32_t> threadsStarted{0};
std::atomic<uint32_t> handlesOpen{0};
std::atomic<uint32_t> startFaults{0};
std::atomic<uint32_t> exitCodeFaults{0};

bool TakeFault(std::atomic<uint32_t>& faults) {
  uint32_t left = faults.load();
  while (left != 0) {
    // A failed exchange reloads left with the current count, so when two threads race for a count
    // of 1, one gets true, the other false, and the count does not wrap below zero.
    if (faults.compare_exchange_weak(left, left - 1)) return true;
  }
  return false;
}

}  // namespace

namespace thread_accounting {

bool RefuseStart() { return TakeFault(startFaults); }
bool RefuseExitCode() { return TakeFault(exitCodeFaults); }
void CountStarted() {
  threadsStarted.fetch_add(1);
  handlesOpen.fetch_add(1);
}
void CountClosed() { handlesOpen.fetch_sub(1); }

}  // namespace thread_accounting

ThreadCounts GetThreadCounts() { return ThreadCounts{threadsStarted.load(), handlesOpen.load()}; }

void InjectThreadFaults(uint32_t failCreates, uint32_t failExitCodes) {
  startFaults.store(failCreates);
  exitCodeFaults.store(failExitCodes);
}

}  // namespace sdsc::platform
