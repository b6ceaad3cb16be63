#include "link/transact.h"

#include <cstring>
#include <memory>
#include <new>

#include "brevoxa_sm.h"
#include "link/frame.h"
#include "link/protocol.h"
#include "link/stale_input.h"
#include "link/wire_trace.h"

namespace sdsc {

namespace {

constexpr int kAttempts = 4;

using Area = std::unique_ptr<uint8_t[]>;

// A zero-filled heap area, or null.
Area AllocateArea(uint32_t size) { return Area(new (std::nothrow) uint8_t[size]()); }

}  // namespace

uint32_t Transact(ByteChannel* channel, const uint8_t* request, uint32_t requestLength, uint8_t* response,
                  uint32_t* responseLength) {
  if (channel == nullptr || responseLength == nullptr) return SDSC_ERR_INVALID_PARAMETER;
  if (request == nullptr && requestLength != 0) return SDSC_ERR_INVALID_PARAMETER;
  // The response frame must fit the receive area, and the payload a frame.
  const uint32_t expected = *responseLength;
  if (expected > SDSC_MAX_RESPONSE_PAYLOAD || requestLength > SDSC_FRAME_MAX_PAYLOAD) return SDSC_ERR_INVALID_PARAMETER;
  if (response == nullptr && expected != 0) return SDSC_ERR_INVALID_PARAMETER;

  uint32_t outgoingLength = requestLength + SDSC_FRAME_OVERHEAD;
  Area outgoing = AllocateArea(outgoingLength);
  if (outgoing == nullptr) return SDSC_ERR_NO_MEMORY;
  uint32_t built = BuildFrame(request, requestLength, outgoing.get(), &outgoingLength);
  if (built != SDSC_SUCCESS) return built;
  // One read's bytes, and the frame being verified: a read never takes more
  // than the expected frame (at most SDSC_MAX_RESPONSE_PAYLOAD and the
  // overhead), so the areas are that long and no longer, and clearing them
  // costs what the answer is long.
  const uint32_t wanted = expected + SDSC_FRAME_OVERHEAD;
  Area received = AllocateArea(wanted);
  Area work = AllocateArea(wanted);
  if (received == nullptr || work == nullptr) return SDSC_ERR_NO_MEMORY;

  const bool tracing = WireTraceOn();
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    // Before anything goes out again, the line is left to go quiet: an
    // answer to the earlier attempt that is still arriving (late, or
    // longer than the frame read) would otherwise be read as the answer
    // to this one.
    if (attempt != 0) DiscardUntilQuiet(channel);
    if (tracing) {
      if (outgoingLength == 4) {
        TraceResendRequest(channel->TraceContext());
      } else {
        TraceRequest(channel->TraceContext(), request, requestLength);
      }
    }
    if (channel->Write(outgoing.get(), outgoingLength) != 0) return SDSC_ERR_COMMUNICATION;
    std::memset(received.get(), 0, wanted);
    uint32_t count = 0;
    if (channel->Read(received.get(), wanted, &count) != 0) return SDSC_ERR_COMMUNICATION;
    if (count > wanted) count = wanted;
    if (tracing) TraceResponse(channel->TraceContext(), received.get(), count, wanted, expected);

    const uint32_t start = LoadLe32(received.get());
    // The agent wants our last transmission again, or its answer is short or
    // no frame at all: send the same bytes again.
    if (start == SDSC_FRAME_RESEND || count < wanted || start != SDSC_FRAME_MAGIC) continue;

    const uint32_t frameLength = LoadLe16(received.get() + 4);
    if (frameLength <= count) {
      std::memcpy(work.get(), received.get(), frameLength);
      if (VerifyFrame(work.get(), frameLength) == 1) {
        const uint32_t payloadLength = frameLength - SDSC_FRAME_OVERHEAD;
        if (payloadLength != 0) std::memcpy(response, work.get() + 6, payloadLength);
        *responseLength = payloadLength;
        return SDSC_SUCCESS;
      }
    }
    // A damaged frame: from now on ask the agent to send its response again.
    StoreLe32(outgoing.get(), SDSC_FRAME_RESEND);
    outgoingLength = 4;
  }
  if (tracing) TraceGiveUp(channel->TraceContext(), kAttempts);
  return SDSC_ERR_COMMUNICATION;
}

}  // namespace sdsc
