/*
 * Connects a test to the simulated phone step by step: a port is opened, the open-card command is
 * sent over it, and the channel is registered with the card index from the answer. SetUp does this
 * before a test and then clears the log, so the opening frames are not counted. TearDown drops the
 * connections that remain.
 */
#include "tests/card/card_on_sim.h"

#include "devices/connection_registry.h"
#include "link/protocol.h"
#include "link/serial_channel.h"
#include "link/transact.h"

namespace sdsc::test {

std::vector<uint32_t> Words(const std::vector<uint8_t>& payload) {
  std::vector<uint32_t> words;
  // A rest of fewer than 4 bytes is left out, so a 9-byte payload gives two words.
  for (size_t i = 0; i + 4 <= payload.size(); i += 4) words.push_back(LoadLe32(payload.data() + i));
  return words;
}

std::vector<uint8_t> Bytes(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(uint8_t(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

SDSC_HANDLE ConnectDirectly(const char* port, const char* deviceName) {
  auto* channel = new SerialChannel;
  uint32_t result = channel->Open(port, SDSC_PROFILE_COMMAND);
  if (result != 0) {
    ADD_FAILURE() << "opening " << port << ": " << result;
    delete channel;
    return nullptr;
  }
  uint8_t request[10];
  StoreLe32(request, SDSC_CMD_OPEN_CARD);
  StoreLe32(request + 4, 2);
  request[8] = 'E';
  request[9] = ':';
  uint8_t response[12] = {};
  uint32_t length = sizeof(response);
  result = Transact(channel, request, sizeof(request), response, &length);
  // The word at offset 4 is the phone's status and the one at offset 8 the card index.
  if (result != 0 || length != 12 || LoadLe32(response + 4) != 0) {
    ADD_FAILURE() << "opening the card on " << port << ": " << result;
    delete channel;
    return nullptr;
  }
  SDSC_HANDLE handle = nullptr;
  // Until this succeeds the channel belongs to this function, so each failure deletes it.
  // Afterwards the registry keeps it.
  result = AddConnection(channel, static_cast<int32_t>(LoadLe32(response + 8)), deviceName, &handle);
  if (result != 0) {
    ADD_FAILURE() << "registering " << deviceName << ": " << result;
    delete channel;
    return nullptr;
  }
  return handle;
}

void CardOnSimTest::SetUp() {
  Sim().Reset();
  Sim().Do(std::string("phone ") + kPort);
  handle_ = ConnectDirectly(kPort, kDevice);
  ASSERT_NE(handle_, nullptr);
  ASSERT_EQ(GetCardIndexByHandle(handle_, &cardIndex_), SDSC_SUCCESS);
  Sim().ClearLog(kPort);
}

void CardOnSimTest::TearDown() { RemoveAllConnections(); }

std::vector<std::vector<uint8_t>> CardOnSimTest::Answers() {
  std::vector<std::vector<uint8_t>> answers;
  for (const WireMessage& message : Sim().Log(kPort)) {
    if (message.direction == WireMessage::Direction::ToLibrary && message.kind == WireMessage::Kind::Frame) {
      answers.push_back(message.bytes);
    }
  }
  return answers;
}

}  // namespace sdsc::test
