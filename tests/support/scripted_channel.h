// A ByteChannel in memory for tests of everything above the serial channel:
// it records every write and plays scripted reads (whole, short, empty as
// after a time-out, longer than asked, or failing), and can fail writes.
// Bytes that arrive unasked (a late answer) sit in the same script: a wait
// for quiet takes them, and a read that comes first takes them instead, as
// on a real line. No call ever waits.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "link/byte_channel.h"

namespace sdsc::test {

class ScriptedChannel final : public ByteChannel {
 public:
  using Bytes = std::vector<uint8_t>;

  // The next read delivers these bytes, at most as many as it asks for (the
  // rest is discarded, as the serial channel's purge does); fewer bytes
  // stand for a read whose time ran out.
  void QueueRead(Bytes bytes);
  // The next read delivers nothing: its time ran out.
  void QueueTimeout() { QueueRead({}); }
  // The next read fails with code (a Windows error code, or 0xFFFFFFFF).
  void QueueReadError(uint32_t code);
  // Bytes that arrive by themselves at this point of the script, as one
  // burst: the next ReadUnasked takes them (at most as many as it asks
  // for), or else the next Read.
  void QueueUnasked(Bytes bytes);
  // The write with this 0-based index fails with code.
  void FailWrite(size_t index, uint32_t code);

  // Reads beyond the script deliver nothing, as a time-out would.
  uint32_t Write(const uint8_t* bytes, uint32_t count) override;
  uint32_t Read(uint8_t* area, uint32_t count, uint32_t* countRead) override;
  // A quiet line (nothing at once) unless the script's next entry arrives
  // unasked.
  uint32_t ReadUnasked(uint8_t* area, uint32_t count, uint32_t waitMs, uint32_t* countRead) override;

  // Every write's bytes, in order (failed ones too).
  const std::vector<Bytes>& Writes() const { return writes_; }
  // The count each read asked for, in order.
  const std::vector<uint32_t>& ReadCounts() const { return readCounts_; }
  // The wait each ReadUnasked asked for, in order, and the bytes it took.
  const std::vector<uint32_t>& UnaskedWaits() const { return unaskedWaits_; }
  size_t UnaskedBytesTaken() const { return unaskedTaken_; }
  // Scripted reads not consumed yet.
  size_t PendingReads() const { return reads_.size(); }

 private:
  struct ScriptedRead {
    uint32_t code = 0;
    Bytes bytes;
    bool unasked = false;
  };
  uint32_t Deliver(uint8_t* area, uint32_t count, uint32_t* countRead);
  std::deque<ScriptedRead> reads_;
  std::vector<std::pair<size_t, uint32_t>> writeFailures_;
  std::vector<Bytes> writes_;
  std::vector<uint32_t> readCounts_;
  std::vector<uint32_t> unaskedWaits_;
  size_t unaskedTaken_ = 0;
};

}  // namespace sdsc::test
