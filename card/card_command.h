// The sequence every card command follows: the handle's device name, the
// device's COS mutex, argument tests, the channel, one to three exchanges
// with the phone agent, and the release of the mutex on every way out.
#pragma once

#include <cstdint>
#include <optional>

#include "brevoxa_sm.h"
#include "devices/connection_registry.h"
#include "locks/named_mutex.h"

namespace sdsc {

class CardCommand {
 public:
  CardCommand() = default;
  ~CardCommand();
  CardCommand(const CardCommand&) = delete;
  CardCommand& operator=(const CardCommand&) = delete;

  // The handle's device name (a failure is answered holding no lock), then
  // the device's COS mutex.
  uint32_t Begin(SDSC_HANDLE handle);
  // The card index test (SDSC_ERR_INVALID_PARAMETER when negative), then the
  // channel (SDSC_ERR_NOT_FOUND when the connection has gone since Begin).
  // A command runs its own early tests between Begin and Attach.
  uint32_t Attach();
  int32_t cardIndex() const { return cardIndex_; }

  // One exchange: Transact with the exact expected length, then the echo of
  // the request's command and the received length (SDSC_ERR_COMMUNICATION),
  // then, when testStatus, a nonzero status is the result.
  uint32_t Exchange(const uint8_t* request, uint32_t requestLength, uint8_t* response, uint32_t expectedLength,
                    bool testStatus);

  // The two-phase fetch: a header exchange (status tested), then, unless
  // the header announces 0 bytes, the fetch exchange (status not tested),
  // then the output rule. An announcement above maxData, or a fetch whose
  // dataLength differs from the header's, is SDSC_ERR_COMMUNICATION with
  // nothing written.
  uint32_t FetchData(const uint8_t* headerRequest, uint32_t headerRequestLength, const uint8_t* fetchRequest,
                     uint32_t fetchRequestLength, uint32_t maxData, uint8_t* buffer, uint32_t* lengthCell);

 private:
  SDSC_HANDLE handle_ = nullptr;
  NamedMutexHolder cosMutex_;
  int32_t cardIndex_ = -1;
  ChannelRef channel_;
  std::optional<ChannelUse> use_;
};

}  // namespace sdsc
