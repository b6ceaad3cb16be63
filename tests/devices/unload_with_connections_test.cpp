// Loading and unloading the shared library while connections are open:
// the unload closes their ports and tells the phone agents nothing, and a
// new load starts with empty registries.
#include <gtest/gtest.h>

#include <string>

#include "brevoxa_sm.h"
#include "link/protocol.h"
#include "tests/devices/device_test_support.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

namespace sdsc::test {
namespace {

using ConnectFn = uint32_t(SDSC_API*)(const char*, SDSC_HANDLE*);
using FirmwareFn = uint32_t(SDSC_API*)(SDSC_HANDLE, uint8_t*, uint32_t*);
using PhoneInfoFn = uint32_t(SDSC_API*)(const char*, char*, uint32_t*);

// The shared library, loaded by path for the lifetime of the object or
// until Unload.
class LoadedLibrary {
 public:
  // A failed load leaves module_ null instead of throwing, so Loaded() must be checked before Find
  // is used.
  LoadedLibrary() {
#ifdef _WIN32
    // The configured path has forward slashes and no drive: "/lib/a" becomes "Z:\lib\a".
    std::string path = std::string("Z:") + SDSC_LIBRARY_PATH;
    for (char& c : path)
      if (c == '/') c = '\\';
    module_ = ::LoadLibraryA(path.c_str());
#else
    // RTLD_NOW makes unresolved symbols fail the load here, not at a later call. RTLD_LOCAL keeps
    // the library's symbols out of global lookup, so they are reached through Find.
    module_ = ::dlopen(SDSC_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
#endif
  }
  ~LoadedLibrary() { Unload(); }
  // A copy would hold the same module and unload it a second time.
  LoadedLibrary(const LoadedLibrary&) = delete;
  LoadedLibrary& operator=(const LoadedLibrary&) = delete;

  bool Loaded() const { return module_ != nullptr; }
  // The cast is unchecked: Fn must match the exported function's signature. A missing name gives
  // null, and a pointer found here must not be called after Unload.
  template <typename Fn>
  Fn Find(const char* name) const {
#ifdef _WIN32
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(module_), name)));
#else
    return reinterpret_cast<Fn>(::dlsym(module_, name));
#endif
  }
  void Unload() {
    if (module_ == nullptr) return;
#ifdef _WIN32
    ::FreeLibrary(static_cast<HMODULE>(module_));
#else
    ::dlclose(module_);
#endif
    // Null marks the library as unloaded, so the destructor does nothing after an explicit Unload.
    module_ = nullptr;
  }

 private:
  void* module_ = nullptr;
};

class UnloadTest : public testing::Test {
 protected:
  void SetUp() override {
    PhoneSim::Instance().Reset();
    PhoneSim::Instance().Do("phone COM5 name=NOKIA");
    PhoneSim::Instance().Do("phone COM6 name=OTHER");
  }
  void TearDown() override { PhoneSim::Instance().Reset(); }
};

TEST_F(UnloadTest, ClosesOpenConnectionsSilentlyAndReloadsEmpty) {
  {
    LoadedLibrary library;
    ASSERT_TRUE(library.Loaded());
    auto connect = library.Find<ConnectFn>("SDSCConnectDev_SM");
    auto firmware = library.Find<FirmwareFn>("SDSCGetFirmwareVer_SM");
    ASSERT_NE(connect, nullptr);
    ASSERT_NE(firmware, nullptr);
    SDSC_HANDLE five = nullptr;
    SDSC_HANDLE six = nullptr;
    ASSERT_EQ(connect("Symbian:E:-COM5", &five), SDSC_SUCCESS);
    // The second connect to COM5 leaves two connects without a disconnect, so the unload must
    // close the port whatever the reference count is.
    ASSERT_EQ(connect("Symbian:E:-COM5", &five), SDSC_SUCCESS);
    ASSERT_EQ(connect("Symbian:E:-COM6", &six), SDSC_SUCCESS);
    uint8_t version[8];
    uint32_t length = sizeof version;
    ASSERT_EQ(firmware(five, version, &length), SDSC_SUCCESS);
    EXPECT_EQ(TryOpenPort("COM5"), 5u);
    EXPECT_EQ(TryOpenPort("COM6"), 5u);
    // Cleared as the last step before the unload, so anything logged afterwards was sent by the
    // unload itself.
    PhoneSim::Instance().ClearLog("COM5");
    PhoneSim::Instance().ClearLog("COM6");
    library.Unload();
  }
  EXPECT_TRUE(PhoneSim::Instance().Log("COM5").empty());
  EXPECT_TRUE(PhoneSim::Instance().Log("COM6").empty());
  // The card stays open on the phone.
  EXPECT_EQ(PhoneSim::Instance().Do("state COM5").rfind("open=0 ", 0), 0u);
  EXPECT_EQ(TryOpenPort("COM5"), 0u);
  EXPECT_EQ(TryOpenPort("COM6"), 0u);

  LoadedLibrary again;
  ASSERT_TRUE(again.Loaded());
  auto connect = again.Find<ConnectFn>("SDSCConnectDev_SM");
  auto phoneInfo = again.Find<PhoneInfoFn>("SDSCGetPhoneInfo_SM");
  char phone[16];
  uint32_t phoneLength = sizeof phone;
  // Asked before the new connect, when a record for COM5 could only be left over from the first
  // load.
  EXPECT_EQ(phoneInfo("Symbian:E:-COM5", phone, &phoneLength), SDSC_ERR_NOT_FOUND);
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(connect("Symbian:E:-COM5", &handle), SDSC_SUCCESS);
  // The open command shows a fresh connection; a registry that still knew COM5 would have shared
  // the old one without sending it.
  EXPECT_EQ(PhoneSim::Instance().Commands("COM5"), std::vector<uint32_t>{SDSC_CMD_OPEN_CARD});
}

}  // namespace
}  // namespace sdsc::test
