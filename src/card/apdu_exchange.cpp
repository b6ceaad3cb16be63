/*
 * Runs a command APDU through the card in three exchanges: an announcement whose status is
 * checked, the body, whose answer gives the response's size, and a bare command word that collects
 * the response. One CardCommand on the stack spans all three. The split variant calls the plain
 * one with a full-size local buffer and then separates the trailing status word.
 */
#include "card/apdu_exchange.h"

#include <cstring>

#include "card/card_command.h"
#include "core/output_rule.h"
#include "link/protocol.h"

namespace sdsc {

namespace {

constexpr uint32_t kAnnouncementSize = 16;
constexpr uint32_t kCommandWordSize = 4;
constexpr uint32_t kStatusWordSize = 2;

}  // namespace

uint32_t TransmitApdu(SDSC_HANDLE handle, const uint8_t* commandApdu, uint32_t commandLength, uint32_t transmitParam,
                      uint8_t* response, uint32_t* responseLength) {
  CardCommand card;
  uint32_t result = card.Begin(handle);
  if (result != SDSC_SUCCESS) return result;
  // Tested after Begin, so a bad handle is reported ahead of bad arguments, and before Attach, so
  // they are reported ahead of a negative card index. A null APDU passes only with length 0.
  if (responseLength == nullptr || commandLength > SDSC_MAX_COMMAND_APDU ||
      (commandApdu == nullptr && commandLength != 0)) {
    return SDSC_ERR_INVALID_PARAMETER;
  }
  result = card.Attach();
  if (result != SDSC_SUCCESS) return result;

  // Note the order: the caller's parameter before the length.
  uint8_t announcement[kAnnouncementSize];
  StoreLe32(announcement, SDSC_CMD_TRANSMIT);
  StoreLe32(announcement + 4, static_cast<uint32_t>(card.cardIndex()));
  StoreLe32(announcement + 8, transmitParam);
  StoreLe32(announcement + 12, commandLength);
  uint8_t status[SDSC_STATUS_RESPONSE_SIZE];
  result = card.Exchange(announcement, sizeof(announcement), status, sizeof(status), true);
  if (result != SDSC_SUCCESS) return result;

  // The body carries the APDU alone after the command word; the command
  // word by itself is the fetch request.
  uint8_t body[kCommandWordSize + SDSC_MAX_COMMAND_APDU];
  StoreLe32(body, SDSC_CMD_TRANSMIT);
  if (commandLength != 0) std::memcpy(body + kCommandWordSize, commandApdu, commandLength);
  // One array serves as both requests: for a 5-byte APDU the first sends 9 bytes and the second
  // only the leading 4. A null response still sends the command, so a size query followed by a
  // real call sends it twice.
  return card.FetchData(body, kCommandWordSize + commandLength, body, kCommandWordSize, SDSC_MAX_RESPONSE_APDU,
                        response, responseLength);
}

uint32_t TransmitApduSplitStatus(SDSC_HANDLE handle, const uint8_t* commandApdu, uint32_t commandLength,
                                 uint32_t transmitParam, uint8_t* response, uint32_t* responseLength,
                                 uint32_t* statusWord) {
  if (statusWord == nullptr || responseLength == nullptr) return SDSC_ERR_INVALID_PARAMETER;
  uint8_t whole[SDSC_MAX_RESPONSE_APDU];
  uint32_t length = sizeof(whole);
  const uint32_t result = TransmitApdu(handle, commandApdu, commandLength, transmitParam, whole, &length);
  if (result != SDSC_SUCCESS) return result;
  // Every response APDU ends with SW1 SW2; without them there is no answer
  // to split.
  if (length < kStatusWordSize) return SDSC_ERR_COMMUNICATION;
  // For the answer 41 90 00, length is 3, dataLength is 1 and the status word is 0x9000. An answer
  // of just the status word delivers 0 data bytes.
  const uint32_t dataLength = length - kStatusWordSize;
  *statusWord = uint32_t(whole[dataLength]) << 8 | whole[dataLength + 1];
  return DeliverOutput(whole, dataLength, response, responseLength);
}

}  // namespace sdsc
