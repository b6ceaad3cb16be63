// The two transfer operations that the transaction engine needs from a
// channel. SerialChannel is the real one; tests put scripted channels in its
// place so that no test waits for a real time-out.
#pragma once

#include <cstdint>

#include "link/wire_trace.h"

namespace sdsc {

class ByteChannel {
 public:
  virtual ~ByteChannel() = default;
  // 0, or a Windows error code. The count written is not compared.
  virtual uint32_t Write(const uint8_t* bytes, uint32_t count) = 0;
  // 0 with the count that arrived (possibly fewer than asked when the total
  // read time ran out); 0xFFFFFFFF when the channel refuses reads; or a
  // Windows error code.
  virtual uint32_t Read(uint8_t* area, uint32_t count, uint32_t* countRead) = 0;
  // Waits at most waitMs for bytes that nobody asked for (a late answer, a
  // phone that was mid-answer) and takes what came, at most count: 0 with
  // the count (possibly none), or a Windows error code. Unlike Read it is
  // never refused and leaves the channel's state alone. A channel that
  // cannot hold stale input answers 0 with none at once.
  virtual uint32_t ReadUnasked(uint8_t* area, uint32_t count, uint32_t waitMs, uint32_t* countRead) {
    (void)area;
    (void)count;
    (void)waitMs;
    *countRead = 0;
    return 0;
  }

  // The wire trace's view of this channel (its port, the sequence under
  // way); used only while the trace is on. A channel that passes its
  // transfers to another passes this on too.
  virtual WireTraceContext* TraceContext() { return &traceContext_; }

 private:
  WireTraceContext traceContext_;
};

}  // namespace sdsc
