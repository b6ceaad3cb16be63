// Stale input: bytes that reach the library when none of its requests is
// waiting for them. A phone answers late (after the read time ran out and
// the request went out again), a phone that was unplugged or whose program
// died mid-exchange finishes its answer, a remote link delivers what it had
// buffered. Taken as the answer to the next request they would make it fail
// (a probe's echo) or, worse, look like its answer (a resend's). Before a
// probe and before every resend the line is therefore left to go quiet.
#pragma once

#include <cstdint>

#include "link/byte_channel.h"

namespace sdsc {

// The line counts as quiet after this long without a byte: far longer than
// the gaps inside one answer (a byte takes 87 µs at 115200 baud; a phone or
// a network engine delivers an answer in bursts a few milliseconds apart),
// short enough to cost a probe little.
inline constexpr uint32_t SDSC_QUIET_GAP_MS = 50;
// At most this long is spent waiting for quiet: a line that keeps talking
// for longer (a 4 KB answer takes 360 ms at 115200 baud) is used as it is,
// so that nothing blocks on a chattering line.
inline constexpr uint32_t SDSC_QUIET_WAIT_CAP_MS = 1000;

// Takes and drops whatever arrives until a whole SDSC_QUIET_GAP_MS passes
// without a byte, or SDSC_QUIET_WAIT_CAP_MS has been spent (counted in
// waits of SDSC_QUIET_GAP_MS each). A failing read ends it early; the
// transfer that follows meets the same failure. Answers the number of bytes
// dropped.
uint32_t DiscardUntilQuiet(ByteChannel* channel);

}  // namespace sdsc
