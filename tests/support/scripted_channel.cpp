/*
 * Plays one queue of scripted entries to both kinds of read, so the order of queueing decides what
 * each read meets. A write is recorded and never touches that queue.
 */
#include "tests/support/scripted_channel.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace sdsc::test {

void ScriptedChannel::QueueRead(Bytes bytes) { reads_.push_back({0, std::move(bytes)}); }

void ScriptedChannel::QueueReadError(uint32_t code) { reads_.push_back({code, {}}); }

void ScriptedChannel::QueueUnasked(Bytes bytes) { reads_.push_back({0, std::move(bytes), true}); }

void ScriptedChannel::FailWrite(size_t index, uint32_t code) { writeFailures_.emplace_back(index, code); }

uint32_t ScriptedChannel::Write(const uint8_t* bytes, uint32_t count) {
  // Taken before the append, so the first write has index 0. With index 1 set to fail, the second
  // write is still recorded, then returns its code.
  size_t index = writes_.size();
  writes_.emplace_back(bytes, bytes + count);
  for (const auto& [failing, code] : writeFailures_) {
    if (failing == index) return code;
  }
  return 0;
}

uint32_t ScriptedChannel::Read(uint8_t* area, uint32_t count, uint32_t* countRead) {
  readCounts_.push_back(count);
  return Deliver(area, count, countRead);
}

uint32_t ScriptedChannel::ReadUnasked(uint8_t* area, uint32_t count, uint32_t waitMs, uint32_t* countRead) {
  unaskedWaits_.push_back(waitMs);
  *countRead = 0;
  // An ordinary answer, time-out or error at the front stays queued for Read.
  if (reads_.empty() || !reads_.front().unasked) return 0;
  const uint32_t code = Deliver(area, count, countRead);
  unaskedTaken_ += *countRead;
  return code;
}

uint32_t ScriptedChannel::Deliver(uint8_t* area, uint32_t count, uint32_t* countRead) {
  if (reads_.empty()) {
    *countRead = 0;
    return 0;
  }
  ScriptedRead next = std::move(reads_.front());
  reads_.pop_front();
  if (next.code != 0) return next.code;
  // The entry is already popped: 10 bytes read with count 4 deliver 4 and lose 6.
  uint32_t delivered = uint32_t(std::min<size_t>(next.bytes.size(), count));
  // An empty vector's data() may be null, which memcpy must not get even for zero bytes.
  if (delivered != 0) std::memcpy(area, next.bytes.data(), delivered);
  *countRead = delivered;
  return 0;
}

}  // namespace sdsc::test
