#include "fuzz/phone_session.h"

#include <cstdint>
#include <cstring>

#include "brevoxa_sm.h"
#include "devices/connection_registry.h"
#include "devices/phone_registry.h"
#include "link/protocol.h"

namespace sdsc::fuzz {

namespace {

constexpr char kDevice[] = "Symbian:E:-COM1";

// A broken promise of the library: the fuzzer reports it as a crash.
void Require(bool condition) {
  if (!condition) __builtin_trap();
}

// A successful output never claims more than the caller's buffer.
void RequireFits(uint32_t result, uint32_t length, uint32_t capacity) {
  if (result == SDSC_SUCCESS) Require(length <= capacity);
}

void List() {
  char list[4096];
  uint32_t length = sizeof list;
  uint32_t count = 0;
  const uint32_t result = SDSCListDevs_SM(list, &length, &count, SDSC_SCAN_ALL_PORTS, 0);
  RequireFits(result, length, sizeof list);
  if (result != SDSC_SUCCESS) return;
  // Names end in NULs, and the list in an empty name.
  Require(length >= 1 && list[length - 1] == '\0');
  for (uint32_t at = 0; at < length && list[at] != '\0'; at += uint32_t(std::strlen(list + at)) + 1) {
    const char* name = list + at;
    Require(std::strncmp(name, "Symbian:", 8) == 0 || std::strstr(name, "-COM1") != nullptr);
  }
}

// Each output goes to a buffer of exactly the capacity the call is given,
// so that a byte written past it is an error the sanitizer sees.
template <uint32_t Capacity, typename Call>
void WithOutput(Call call) {
  uint8_t buffer[Capacity];
  uint32_t length = Capacity;
  RequireFits(call(buffer, &length), length, Capacity);
}

void CardCommands(SDSC_HANDLE handle) {
  WithOutput<SDSC_MAX_FIRMWARE_VERSION>(
      [&](uint8_t* out, uint32_t* length) { return SDSCGetFirmwareVer_SM(handle, out, length); });
  WithOutput<SDSC_MAX_FLASH_ID>([&](uint8_t* out, uint32_t* length) { return SDSCGetFlashID_SM(handle, out, length); });
  WithOutput<SDSC_MAX_SDK_VERSION>(
      [&](uint8_t* out, uint32_t* length) { return SDSCGetSDKVersion_SM(handle, out, length); });
  uint32_t scio = 0;
  SDSCGetSCIOType_SM(handle, &scio);
  WithOutput<SDSC_MAX_ATR>([&](uint8_t* out, uint32_t* length) { return SDSCResetCard_SM(handle, out, length); });
  SDSCResetController_SM(handle, 0);
  // SELECT of the simulated card's echo application, then an echo.
  const uint8_t select[] = {0x00, 0xA4, 0x04, 0x00, 0x06, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x01};
  uint32_t statusWord = 0;
  WithOutput<SDSC_MAX_RESPONSE_APDU>([&](uint8_t* out, uint32_t* length) {
    return SDSCTransmit_SM(handle, select, sizeof select, 0, out, length, &statusWord);
  });
  const uint8_t echo[] = {0x80, 0x10, 0x00, 0x00, 0x03, 0x41, 0x42, 0x43, 0x00};
  WithOutput<16>(
      [&](uint8_t* out, uint32_t* length) { return SDSCTransmitEx_SM(handle, echo, sizeof echo, 0, out, length); });
}

}  // namespace

void RunPhoneSession() {
  RemoveAllConnections();
  RemoveAllPhoneRecords();
  List();
  char phone[64];
  uint32_t phoneLength = sizeof phone;
  RequireFits(SDSCGetPhoneInfo_SM(kDevice, phone, &phoneLength), phoneLength, sizeof phone);

  SDSC_HANDLE handle = nullptr;
  if (SDSCConnectDev_SM(kDevice, &handle) != SDSC_SUCCESS) {
    Require(handle == nullptr);
    return;
  }
  CardCommands(handle);
  // The live connection is checked by the enumeration and by a repeated
  // connect. The enumeration may find it dead and drop it; a repeated
  // connect then opens the device afresh under a new handle. Only a
  // connection still remembered is handed out again.
  List();
  uint32_t references = 0;
  const bool remembered = GetConnectionRefCount(handle, &references) == SDSC_SUCCESS;
  SDSC_HANDLE again = nullptr;
  if (SDSCConnectDev_SM(kDevice, &again) == SDSC_SUCCESS) {
    Require((again == handle) == remembered);
    SDSCDisconnectDev_SM(again);
  }
  SDSCDisconnectDev_SM(handle);
  RemoveAllConnections();
  RemoveAllPhoneRecords();
}

}  // namespace sdsc::fuzz
