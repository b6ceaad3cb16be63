// The shared library as an application meets it: loaded at run time, its
// twelve exports found by name (and on Windows by ordinal and through the
// export directory), each one callable with the calling convention and the
// argument bytes of the public header, unloaded and loaded again.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "brevoxa_sm.h"
#include "tests/sdk/stack_delta.h"
#include "tests/support/child_process.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#endif

namespace sdsc::test {
namespace {

// What each export answers when every argument is zero or null: the argument
// tests fail fast (the four list-mutex exports take the mutex first, the card
// commands look the null handle up first, disconnect refuses a null handle;
// nothing reaches a port).
struct ExportEntry {
  const char* name;
  int ordinal;
  uint32_t stackBytes;  // what the export removes from the stack
  uint32_t nullCallResult;
  uint32_t (*callWithNulls)(void* function);
};

template <typename Function>
Function As(void* function) {
  return reinterpret_cast<Function>(function);
}

const ExportEntry kExports[] = {
    {"SDSCConnectDev_SM", 1, 8, SDSC_ERR_INVALID_PARAMETER,
     [](void* f) { return As<decltype(&SDSCConnectDev_SM)>(f)(nullptr, nullptr); }},
    {"SDSCDisconnectDev_SM", 2, 4, SDSC_ERR_INVALID_PARAMETER,
     [](void* f) { return As<decltype(&SDSCDisconnectDev_SM)>(f)(nullptr); }},
    {"SDSCGetFirmwareVer_SM", 3, 12, SDSC_ERR_NOT_FOUND,
     [](void* f) { return As<decltype(&SDSCGetFirmwareVer_SM)>(f)(nullptr, nullptr, nullptr); }},
    {"SDSCGetFlashID_SM", 4, 12, SDSC_ERR_NOT_FOUND,
     [](void* f) { return As<decltype(&SDSCGetFlashID_SM)>(f)(nullptr, nullptr, nullptr); }},
    {"SDSCGetPhoneInfo_SM", 5, 12, SDSC_ERR_INVALID_PARAMETER,
     [](void* f) { return As<decltype(&SDSCGetPhoneInfo_SM)>(f)(nullptr, nullptr, nullptr); }},
    {"SDSCGetSCIOType_SM", 6, 8, SDSC_ERR_NOT_FOUND,
     [](void* f) { return As<decltype(&SDSCGetSCIOType_SM)>(f)(nullptr, nullptr); }},
    {"SDSCGetSDKVersion_SM", 7, 12, SDSC_ERR_NOT_FOUND,
     [](void* f) { return As<decltype(&SDSCGetSDKVersion_SM)>(f)(nullptr, nullptr, nullptr); }},
    {"SDSCListDevs_SM", 8, 20, SDSC_ERR_INVALID_PARAMETER,
     [](void* f) { return As<decltype(&SDSCListDevs_SM)>(f)(nullptr, nullptr, nullptr, 0, 0); }},
    {"SDSCResetCard_SM", 9, 12, SDSC_ERR_NOT_FOUND,
     [](void* f) { return As<decltype(&SDSCResetCard_SM)>(f)(nullptr, nullptr, nullptr); }},
    {"SDSCResetController_SM", 10, 8, SDSC_ERR_NOT_FOUND,
     [](void* f) { return As<decltype(&SDSCResetController_SM)>(f)(nullptr, 0); }},
    {"SDSCTransmitEx_SM", 11, 24, SDSC_ERR_NOT_FOUND,
     [](void* f) { return As<decltype(&SDSCTransmitEx_SM)>(f)(nullptr, nullptr, 0, 0, nullptr, nullptr); }},
    {"SDSCTransmit_SM", 12, 28, SDSC_ERR_INVALID_PARAMETER,
     [](void* f) { return As<decltype(&SDSCTransmit_SM)>(f)(nullptr, nullptr, 0, 0, nullptr, nullptr, nullptr); }},
};

#ifdef _WIN32

constexpr char kLibraryName[] = "Brevoxa_SM.dll";

// The image this build makes: PE32 for i386, PE32+ for AMD64.
#if defined(__x86_64__)
constexpr WORD kMachine = IMAGE_FILE_MACHINE_AMD64;
constexpr WORD kOptionalHeaderMagic = IMAGE_NT_OPTIONAL_HDR64_MAGIC;
#else
constexpr WORD kMachine = IMAGE_FILE_MACHINE_I386;
constexpr WORD kOptionalHeaderMagic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
#endif

void* Load() { return LoadLibraryA(kLibraryName); }
void Unload(void* library) { FreeLibrary(static_cast<HMODULE>(library)); }
bool IsLoaded() { return GetModuleHandleA(kLibraryName) != nullptr; }
void* Find(void* library, const char* name) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}
void* FindOrdinal(void* library, int ordinal) {
  return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), MAKEINTRESOURCEA(ordinal)));
}

#else

void* Load() { return dlopen(SDSC_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL); }
void Unload(void* library) { dlclose(library); }
bool IsLoaded() {
  void* library = dlopen(SDSC_SHARED_LIBRARY_PATH, RTLD_NOW | RTLD_NOLOAD);
  if (library == nullptr) return false;
  dlclose(library);
  return true;
}
void* Find(void* library, const char* name) { return dlsym(library, name); }

// The list mutex's lock file goes to a directory of this run's own, made and
// removed here: a fixed one in the build tree would belong to whoever ran
// first, and refuse the run of another user (sudo) after it.
class PrivateLockDirectory : public testing::Environment {
 public:
  void SetUp() override {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sdsc-loader-locks.XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    setenv("SDSC_LOCK_DIR", directory_.c_str(), 1);
  }
  void TearDown() override {
    std::error_code ignored;
    if (!directory_.empty()) std::filesystem::remove_all(directory_, ignored);
  }

 private:
  std::string directory_;
};
testing::Environment* const kPrivateLockDirectory = testing::AddGlobalTestEnvironment(new PrivateLockDirectory);

#endif

class LoaderTest : public testing::Test {
 protected:
  void SetUp() override {
    library_ = Load();
    ASSERT_NE(library_, nullptr) << "the shared library does not load";
  }
  void TearDown() override {
    if (library_ != nullptr) Unload(library_);
  }

  void* library_ = nullptr;
};

TEST_F(LoaderTest, EveryExportIsFoundByName) {
  for (const ExportEntry& entry : kExports) {
    EXPECT_NE(Find(library_, entry.name), nullptr) << entry.name;
  }
}

TEST_F(LoaderTest, NamesAreUndecorated) {
  for (const ExportEntry& entry : kExports) {
    std::string decorated = std::string(entry.name) + "@" + std::to_string(entry.stackBytes);
    EXPECT_EQ(Find(library_, decorated.c_str()), nullptr) << decorated;
    EXPECT_EQ(Find(library_, ("_" + decorated).c_str()), nullptr) << decorated;
  }
}

TEST_F(LoaderTest, EveryExportAnswersANullCallAtOnce) {
  for (const ExportEntry& entry : kExports) {
    void* function = Find(library_, entry.name);
    if (function == nullptr) continue;  // reported by EveryExportIsFoundByName
    EXPECT_EQ(entry.callWithNulls(function), entry.nullCallResult) << entry.name;
  }
}

#ifdef _WIN32

TEST_F(LoaderTest, OrdinalsOneToTwelveFollowTheAlphabet) {
  for (const ExportEntry& entry : kExports) {
    void* byName = Find(library_, entry.name);
    EXPECT_NE(byName, nullptr) << entry.name;
    EXPECT_EQ(FindOrdinal(library_, entry.ordinal), byName) << entry.name << " ordinal " << entry.ordinal;
  }
  EXPECT_EQ(FindOrdinal(library_, 13), nullptr);
}

// The export directory of the loaded image: exactly the twelve names, sorted,
// based at ordinal 1.
TEST_F(LoaderTest, ExportDirectoryHoldsExactlyTheTwelve) {
  auto* base = static_cast<const uint8_t*>(library_);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
  EXPECT_EQ(nt->FileHeader.Machine, kMachine);
  EXPECT_EQ(nt->OptionalHeader.Magic, kOptionalHeaderMagic);
  const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
  ASSERT_NE(directory.VirtualAddress, 0u);
  auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + directory.VirtualAddress);
  EXPECT_EQ(exports->Base, 1u);
  EXPECT_EQ(exports->NumberOfFunctions, 12u);
  ASSERT_EQ(exports->NumberOfNames, 12u);
  auto* names = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
  auto* ordinals = reinterpret_cast<const WORD*>(base + exports->AddressOfNameOrdinals);
  for (int i = 0; i < 12; ++i) {
    EXPECT_STREQ(reinterpret_cast<const char*>(base + names[i]), kExports[i].name);
    EXPECT_EQ(ordinals[i] + exports->Base, static_cast<DWORD>(kExports[i].ordinal)) << kExports[i].name;
  }
}

// x86 only: x64 has one calling convention, in which the caller owns the
// stack.
#if defined(__i386__)
TEST_F(LoaderTest, EveryExportRemovesItsArgumentsFromTheStack) {
  for (const ExportEntry& entry : kExports) {
    void* function = Find(library_, entry.name);
    if (function == nullptr) continue;
    uint32_t result = 0;
    EXPECT_EQ(StackDeltaOfCall(reinterpret_cast<void (*)()>(function), entry.stackBytes / 4, &result), 0) << entry.name;
    EXPECT_EQ(result, entry.nullCallResult) << entry.name;
  }
}
#endif

// The entry point answers TRUE for the thread notices too, should they come.
TEST_F(LoaderTest, EntryPointAnswersTrueForThreadNotices) {
  auto* base = static_cast<const uint8_t*>(library_);
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  ASSERT_NE(nt->OptionalHeader.AddressOfEntryPoint, 0u);
  using EntryPoint = BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID);
  auto entry = reinterpret_cast<EntryPoint>(const_cast<uint8_t*>(base) + nt->OptionalHeader.AddressOfEntryPoint);
  auto module = static_cast<HINSTANCE>(library_);
  EXPECT_EQ(entry(module, DLL_THREAD_ATTACH, nullptr), TRUE);
  EXPECT_EQ(entry(module, DLL_THREAD_DETACH, nullptr), TRUE);
  // The library still works.
  uint32_t length = 0;
  auto firmware = As<decltype(&SDSCGetFirmwareVer_SM)>(Find(library_, "SDSCGetFirmwareVer_SM"));
  EXPECT_EQ(firmware(nullptr, nullptr, &length), SDSC_ERR_NOT_FOUND);
}

// The C runtime constructs a DLL's static objects before DllMain sees the
// attach and destroys them after it has seen the detach: the library's
// load/unload guard relies on that order.
TEST(LoadOrderTest, StaticObjectsLiveFromBeforeAttachToAfterDetach) {
  SetEnvironmentVariableA("SDSC_LOAD_ORDER", nullptr);
  HMODULE probe = LoadLibraryA((ExecutableDirectory() + "\\load_order_probe.dll").c_str());
  ASSERT_NE(probe, nullptr);
  FreeLibrary(probe);
  char order[512] = {};
  GetEnvironmentVariableA("SDSC_LOAD_ORDER", order, sizeof order);
  EXPECT_STREQ(order, "construct;attach;detach;destroy;");
}

#endif

TEST(UnloadTest, TheLibraryUnloadsAndLoadsAgain) {
  for (int round = 0; round < 3; ++round) {
    void* library = Load();
    ASSERT_NE(library, nullptr) << "round " << round;
    // The registry locks exist at once: a card command on a null handle
    // looks it up in the connection registry.
    void* firmware = Find(library, "SDSCGetFirmwareVer_SM");
    ASSERT_NE(firmware, nullptr);
    uint32_t length = 0;
    EXPECT_EQ(As<decltype(&SDSCGetFirmwareVer_SM)>(firmware)(nullptr, nullptr, &length), SDSC_ERR_NOT_FOUND);
    Unload(library);
    EXPECT_FALSE(IsLoaded()) << "round " << round;
  }
}

}  // namespace
}  // namespace sdsc::test
