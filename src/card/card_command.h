// The sequence every card command follows: the handle's device name, the
// device's COS mutex, argument tests, the channel, one to three exchanges
// with the phone agent, and the release of the mutex on every way out.
//
// A command is an object on the stack of the export: Begin, the command's
// own early tests, Attach, its output-cell test, then Exchange or FetchData.
// Its destructor gives the channel back and releases the COS mutex, so every
// way out of the export releases what it took.
#pragma once

#include <cstdint>
#include <optional>

#include "brevoxa_sm.h"
#include "devices/connection_registry.h"
#include "devices/port_table.h"
#include "link/card_request.h"
#include "locks/named_mutex.h"

namespace sdsc {

// Working storage: the device name of the handle, the COS mutex name.
inline constexpr uint32_t SDSC_DEVICE_NAME_BUFFER = 128;
inline constexpr uint32_t SDSC_MUTEX_NAME_BUFFER = 260;

class ByteChannel;

class CardCommand {
 public:
  CardCommand() = default;
  ~CardCommand() = default;
  CardCommand(const CardCommand&) = delete;
  CardCommand& operator=(const CardCommand&) = delete;

  // The handle's device name (a failure, SDSC_ERR_NOT_FOUND for a handle
  // that is not registered, is answered holding no lock and without looking
  // at the handle further), then the device's COS mutex.
  uint32_t Begin(SDSC_HANDLE handle);
  // The device's port passed (waiting for this process's other threads on
  // it: a connect's card open, a liveness test, another command), held
  // from here to the end of the command; then the card index test
  // (SDSC_ERR_INVALID_PARAMETER when negative) and the channel
  // (SDSC_ERR_NOT_FOUND when the connection has gone since Begin). A
  // command runs its own early tests between Begin and Attach.
  uint32_t Attach();
  int32_t cardIndex() const { return cardIndex_; }
  ByteChannel* channel() const;

  // ExchangeCardRequest on the command's channel.
  uint32_t Exchange(const uint8_t* request, uint32_t requestLength, uint8_t* response, uint32_t expectedLength,
                    bool testStatus);

  // The two-phase fetch: a header exchange (status tested); a header that
  // announces 0 bytes stores 0 in the length cell and ends the command;
  // otherwise the fetch exchange (status not tested), then the output rule.
  // An announcement above maxData, or a fetch whose dataLength differs from
  // the header's, is SDSC_ERR_COMMUNICATION with nothing written.
  uint32_t FetchData(const uint8_t* headerRequest, uint32_t headerRequestLength, const uint8_t* fetchRequest,
                     uint32_t fetchRequestLength, uint32_t maxData, uint8_t* buffer, uint32_t* lengthCell);

 private:
  SDSC_HANDLE handle_ = nullptr;
  // Destroyed in reverse order: the channel reference, the port's passage,
  // then the COS mutex.
  NamedMutexHolder cosMutex_;
  int portNumber_ = 0;
  std::optional<PortPassage> passage_;
  int32_t cardIndex_ = -1;
  ChannelRef channel_;
};

}  // namespace sdsc
