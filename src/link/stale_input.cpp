#include "link/stale_input.h"

#include "link/protocol.h"
#include "link/wire_trace.h"

namespace sdsc {

namespace {

// One wait's bytes go here: the longest answer the library ever reads, so
// that a late answer that arrives at once (from a network engine's buffer)
// takes one wait. A wait that fills it ends early and counts as one of the
// capped waits all the same.
constexpr uint32_t kDiscardArea = SDSC_MAX_RESPONSE_PAYLOAD + SDSC_FRAME_OVERHEAD;
constexpr uint32_t kMostWaits = SDSC_QUIET_WAIT_CAP_MS / SDSC_QUIET_GAP_MS;

}  // namespace

uint32_t DiscardUntilQuiet(ByteChannel* channel) {
  uint8_t area[kDiscardArea];
  uint32_t dropped = 0;
  for (uint32_t wait = 0; wait < kMostWaits; ++wait) {
    uint32_t count = 0;
    if (channel->ReadUnasked(area, kDiscardArea, SDSC_QUIET_GAP_MS, &count) != 0) break;
    if (count > kDiscardArea) count = kDiscardArea;
    if (count == 0) break;
    dropped += count;
  }
  if (dropped != 0 && WireTraceOn()) TraceStaleInput(channel->TraceContext(), dropped);
  return dropped;
}

}  // namespace sdsc
