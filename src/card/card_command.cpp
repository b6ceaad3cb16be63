#include "card/card_command.h"

#include <cstring>

#include "core/device_name.h"
#include "core/output_rule.h"
#include "link/protocol.h"
#include "link/serial_channel.h"

namespace sdsc {

// Keeps the strcpy and strcat in Begin inside mutexName. The 1 taken off is the prefix's
// terminator; the device name buffer already counts the one that the joined name needs.
static_assert(sizeof(SDSC_COS_MUTEX_PREFIX) - 1 + SDSC_DEVICE_NAME_BUFFER <= SDSC_MUTEX_NAME_BUFFER);

uint32_t CardCommand::Begin(SDSC_HANDLE handle) {
  handle_ = handle;
  char deviceName[SDSC_DEVICE_NAME_BUFFER] = {};
  uint32_t size = sizeof(deviceName);
  const uint32_t result = GetDeviceNameByHandle(handle, deviceName, &size);
  if (result != SDSC_SUCCESS) return result;
  char mutexName[SDSC_MUTEX_NAME_BUFFER] = {};
  std::strcpy(mutexName, SDSC_COS_MUTEX_PREFIX);
  std::strcat(mutexName, deviceName);
  portNumber_ = PortNumberOf(PortNameOf(deviceName));
  return cosMutex_.Acquire(mutexName, LockRank::CosMutex);
}

uint32_t CardCommand::Attach() {
  passage_.emplace(portNumber_, PortState::Commanding);
  uint32_t result = GetCardIndexByHandle(handle_, &cardIndex_);
  if (result != SDSC_SUCCESS) return result;
  if (cardIndex_ < 0) return SDSC_ERR_INVALID_PARAMETER;
  return FindChannelByHandle(handle_, &channel_);
}

ByteChannel* CardCommand::channel() const { return channel_.get(); }

uint32_t CardCommand::Exchange(const uint8_t* request, uint32_t requestLength, uint8_t* response,
                               uint32_t expectedLength, bool testStatus) {
  return ExchangeCardRequest(channel_.get(), request, requestLength, response, expectedLength, testStatus);
}

uint32_t CardCommand::FetchData(const uint8_t* headerRequest, uint32_t headerRequestLength, const uint8_t* fetchRequest,
                                uint32_t fetchRequestLength, uint32_t maxData, uint8_t* buffer, uint32_t* lengthCell) {
  uint8_t header[SDSC_DATA_HEADER_SIZE];
  uint32_t result = Exchange(headerRequest, headerRequestLength, header, sizeof(header), true);
  if (result != SDSC_SUCCESS) return result;
  const uint32_t announced = LoadLe32(header + SDSC_RESPONSE_DATA_LENGTH_OFFSET);
  // No fetch is sent in this case, and neither the caller's buffer nor its capacity is looked at.
  if (announced == 0) {
    *lengthCell = 0;
    return SDSC_SUCCESS;
  }
  // More than the command's data model holds is no answer the protocol
  // allows; nothing is read beyond the receive area.
  if (announced > maxData) return SDSC_ERR_COMMUNICATION;

  // The largest data of any command: a response APDU.
  uint8_t response[SDSC_DATA_HEADER_SIZE + SDSC_MAX_RESPONSE_APDU];
  // Bounds the local array whatever maxData a command passes, since the next exchange is told to
  // expect the announced number of bytes after the header.
  if (announced > SDSC_MAX_RESPONSE_APDU) return SDSC_ERR_COMMUNICATION;
  // The fetch answer's status is not examined.
  result = Exchange(fetchRequest, fetchRequestLength, response, SDSC_DATA_HEADER_SIZE + announced, false);
  if (result != SDSC_SUCCESS) return result;
  const uint32_t dataLength = LoadLe32(response + SDSC_RESPONSE_DATA_LENGTH_OFFSET);
  // With 20 bytes announced, a fetch answer that states 18 or 24 ends here, before the caller's
  // buffer or length cell changes.
  if (dataLength != announced) return SDSC_ERR_COMMUNICATION;
  return DeliverOutput(response + SDSC_RESPONSE_DATA_OFFSET, dataLength, buffer, lengthCell);
}

}  // namespace sdsc
