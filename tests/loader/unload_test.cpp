// Unloading the library with a connection open: the port is let go without a
// word to the phone agent, and the library loaded again knows nothing of
// the old handle.
#include <gtest/gtest.h>

#include <cstdint>

#include "brevoxa_sm.h"
#include "link/protocol.h"
#include "tests/support/phonesim_client.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace sdsc::test {
namespace {

#ifdef _WIN32
void* Load() { return LoadLibraryA("Brevoxa_SM.dll"); }
void Unload(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
void* Find(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
#else
void* Load() { return dlopen(SDSC_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL); }
void Unload(void* library) { dlclose(library); }
void* Find(void* library, const char* name) { return dlsym(library, name); }
#endif

// The exports this test uses, from one loading of the library.
struct Library {
  void* handle = nullptr;
  decltype(&SDSCConnectDev_SM) connect = nullptr;
  decltype(&SDSCDisconnectDev_SM) disconnect = nullptr;
  decltype(&SDSCGetFirmwareVer_SM) firmware = nullptr;

  bool Open() {
    handle = Load();
    if (handle == nullptr) return false;
    connect = reinterpret_cast<decltype(connect)>(Find(handle, "SDSCConnectDev_SM"));
    disconnect = reinterpret_cast<decltype(disconnect)>(Find(handle, "SDSCDisconnectDev_SM"));
    firmware = reinterpret_cast<decltype(firmware)>(Find(handle, "SDSCGetFirmwareVer_SM"));
    return connect != nullptr && disconnect != nullptr && firmware != nullptr;
  }
  void Close() {
    if (handle != nullptr) Unload(handle);
    handle = nullptr;
  }
};

constexpr char kDevice[] = "Symbian:E:-COM5";

TEST(UnloadTest, AnOpenConnectionIsDroppedSilentlyAndForgotten) {
  PhoneSim& sim = PhoneSim::Instance();
  sim.Reset();
  sim.Do("phone COM5 drive=E:");

  Library first;
  ASSERT_TRUE(first.Open());
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(first.connect(kDevice, &handle), SDSC_SUCCESS);
  ASSERT_NE(handle, nullptr);
  uint32_t length = 0;
  EXPECT_EQ(first.firmware(handle, nullptr, &length), SDSC_SUCCESS);

  sim.ClearLog("COM5");
  first.Close();
  // Nothing reached the agent (no close of the card), and the port is free:
  // another holder can take it.
  EXPECT_TRUE(sim.Commands("COM5").empty());
  sim.Do("hold COM5");
  sim.Do("release COM5");

  Library second;
  ASSERT_TRUE(second.Open());
  length = 0;
  EXPECT_EQ(second.firmware(handle, nullptr, &length), SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(second.disconnect(handle), SDSC_ERR_NOT_FOUND);
  // The device connects afresh.
  SDSC_HANDLE again = nullptr;
  ASSERT_EQ(second.connect(kDevice, &again), SDSC_SUCCESS);
  EXPECT_EQ(second.disconnect(again), SDSC_SUCCESS);
  second.Close();
}

// The handle counter starts afresh at each load, at a random value: a
// handle kept from before the unload reaches no connection after it.
TEST(UnloadTest, AHandleKeptFromBeforeTheReloadReachesNoLaterConnection) {
  PhoneSim& sim = PhoneSim::Instance();
  sim.Reset();
  sim.Do("phone COM5 drive=E:");

  Library first;
  ASSERT_TRUE(first.Open());
  SDSC_HANDLE kept = nullptr;
  ASSERT_EQ(first.connect(kDevice, &kept), SDSC_SUCCESS);
  first.Close();

  Library second;
  ASSERT_TRUE(second.Open());
  SDSC_HANDLE fresh = nullptr;
  ASSERT_EQ(second.connect(kDevice, &fresh), SDSC_SUCCESS);
  EXPECT_NE(fresh, kept);
  uint32_t length = 0;
  EXPECT_EQ(second.firmware(kept, nullptr, &length), SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(second.disconnect(kept), SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(second.disconnect(fresh), SDSC_SUCCESS);
  second.Close();
}

}  // namespace
}  // namespace sdsc::test
