#include "devices/connection_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace sdsc {
namespace {

// Every test starts and ends with an empty registry. Records carry no
// channel: the registry never looks into one except to close it.
class ConnectionRegistryTest : public testing::Test {
 protected:
  void SetUp() override { RemoveAllConnections(); }
  void TearDown() override { RemoveAllConnections(); }

  // Adds a record with a null channel and returns its handle, or null after a reported failure.
  // EXPECT is used because gtest's ASSERT macros cannot return from a function with a result.
  SDSC_HANDLE Add(const std::string& name, int32_t cardIndex = 0) {
    SDSC_HANDLE handle = nullptr;
    EXPECT_EQ(AddConnection(nullptr, cardIndex, name.c_str(), &handle), SDSC_SUCCESS) << name;
    return handle;
  }
};

struct TailCase {
  const char* recordName;
  const char* key;
  bool matches;
};

// A key matches when its first occurrence ends exactly where the name ends. "COM5" in
// "Symbian:E:-COM50" ends at 15 of 16 characters, so it fails; in "COM5-COM5" the first occurrence
// ends at 4 of 9, and the later one is not tried.
TEST_F(ConnectionRegistryTest, KeysMatchOnlyAtTheEndOfTheName) {
  const TailCase cases[] = {
      {"Symbian:E:-COM5", "COM5", true},
      {"Symbian:E:-COM50", "COM5", false},
      {"Symbian:E:-COM50", "COM50", true},
      {"Symbian:E:-COM5", "Symbian:E:-COM5", true},
      // Port names take any letter case.
      {"Symbian:E:-COM5", "com5", true},
      {"Symbian:E:-com5", "COM5", true},
      {"Symbian:E:-COM5", "symbian:e:-com5", true},
      {"Symbian:E:-com50", "COM5", false},
      {"Symbian:E:-COM5", "COM55", false},
      // Only the first occurrence of the key counts.
      {"COM5-COM5", "COM5", false},
      {"Symbian:E:-COM15", "COM5", false},
  };
  for (const TailCase& c : cases) {
    SCOPED_TRACE(std::string(c.recordName) + " / " + c.key);
    // Cases share port names, so a record left from the case before could match in place of the
    // one under test.
    RemoveAllConnections();
    SDSC_HANDLE added = Add(c.recordName);
    EXPECT_EQ(IsPortConnected(c.key), c.matches);
    SDSC_HANDLE found = nullptr;
    EXPECT_EQ(FindHandleByPort(c.key, &found), c.matches ? SDSC_SUCCESS : SDSC_ERR_NOT_FOUND);
    if (c.matches) {
      EXPECT_EQ(found, added);
    }
    char name[128] = {};
    uint32_t length = sizeof(name);
    // For an unmatched port this call gives SDSC_ERR_INVALID_PARAMETER, where FindHandleByPort
    // gives SDSC_ERR_NOT_FOUND.
    EXPECT_EQ(GetDeviceNameByPort(c.key, name, &length), c.matches ? SDSC_SUCCESS : SDSC_ERR_INVALID_PARAMETER);
  }
}

// Two drives may be recorded on one port. A lookup by port then returns the record added last,
// while AddConnectionRef compares the whole name and so can reach the older one.
TEST_F(ConnectionRegistryTest, NewestRecordWinsAndNamesMatchInAnyLetterCase) {
  SDSC_HANDLE older = Add("Symbian:E:-COM5");
  SDSC_HANDLE newer = Add("Symbian:F:-COM5");
  SDSC_HANDLE found = nullptr;
  ASSERT_EQ(FindHandleByPort("COM5", &found), SDSC_SUCCESS);
  EXPECT_EQ(found, newer);
  EXPECT_NE(older, newer);

  EXPECT_EQ(AddConnectionRef("Symbian:G:-COM5"), SDSC_ERR_NOT_FOUND);
  EXPECT_TRUE(IsPortConnected("com5"));
  // Raises the older record from its starting count of 1 to 2. The newer one stays at 1, although
  // a lookup by port would have chosen it.
  ASSERT_EQ(AddConnectionRef("symbian:e:-com5"), SDSC_SUCCESS);
  uint32_t count = 0;
  ASSERT_EQ(GetConnectionRefCount(older, &count), SDSC_SUCCESS);
  EXPECT_EQ(count, 2u);
  ASSERT_EQ(GetConnectionRefCount(newer, &count), SDSC_SUCCESS);
  EXPECT_EQ(count, 1u);
}

// 127 characters and the terminator fill a 128-byte buffer. An empty name is accepted at this
// level, and a refused one leaves the output handle null.
TEST_F(ConnectionRegistryTest, NamesUpTo127CharactersAreAccepted) {
  struct {
    size_t length;
    uint32_t result;
  } const cases[] = {{0, SDSC_SUCCESS},
                     {126, SDSC_SUCCESS},
                     {127, SDSC_SUCCESS},
                     {128, SDSC_ERR_INVALID_PARAMETER},
                     {3000, SDSC_ERR_INVALID_PARAMETER}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    const std::string exact(c.length, 'n');
    SDSC_HANDLE handle = nullptr;
    EXPECT_EQ(AddConnection(nullptr, 0, exact.c_str(), &handle), c.result);
    if (c.result != SDSC_SUCCESS) {
      EXPECT_EQ(handle, nullptr);
      continue;
    }
    char buffer[128] = {};
    uint32_t size = sizeof(buffer);
    ASSERT_EQ(GetDeviceNameByHandle(handle, buffer, &size), SDSC_SUCCESS);
    EXPECT_EQ(size, c.length + 1);
    EXPECT_EQ(std::string(buffer), exact);
  }
  EXPECT_EQ(AddConnection(nullptr, 0, nullptr, nullptr), SDSC_ERR_INVALID_PARAMETER);
}

// A new record starts with count 1, so the first release succeeds and reports 0. The second is
// refused without writing to its output, which is why 99 must survive.
TEST_F(ConnectionRegistryTest, ReleasingACountOfZeroChangesNothing) {
  SDSC_HANDLE handle = Add("Symbian:E:-COM5");
  uint32_t remaining = 99;
  ASSERT_EQ(ReleaseConnectionRef(handle, &remaining), SDSC_SUCCESS);
  EXPECT_EQ(remaining, 0u);
  remaining = 99;
  EXPECT_EQ(ReleaseConnectionRef(handle, &remaining), SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(remaining, 99u);
  uint32_t count = 7;
  ASSERT_EQ(GetConnectionRefCount(handle, &count), SDSC_SUCCESS);
  EXPECT_EQ(count, 0u);
  // The record stays: card commands still find it.
  ChannelRef channel;
  EXPECT_EQ(FindChannelByHandle(handle, &channel), SDSC_SUCCESS);
  // The reference is true for a found record even though Add passed a null channel, so it does not
  // tell whether a port is open.
  EXPECT_TRUE(channel);
  EXPECT_TRUE(IsPortConnected("COM5"));
  // A further connect brings it back to 1.
  ASSERT_EQ(AddConnectionRef("Symbian:E:-COM5"), SDSC_SUCCESS);
  ASSERT_EQ(GetConnectionRefCount(handle, &count), SDSC_SUCCESS);
  EXPECT_EQ(count, 1u);
}

// The size given back is 16, the 15 characters plus the terminator, whether or not the name was
// copied. A null buffer is a size query and succeeds; a buffer that is too small stays untouched.
TEST_F(ConnectionRegistryTest, NameByHandleCountsTheTerminator) {
  SDSC_HANDLE handle = Add("Symbian:E:-COM5");  // 15 characters
  struct {
    bool withBuffer;
    uint32_t capacity;
    uint32_t result;
    bool copied;
  } const cases[] = {
      {false, 0, SDSC_SUCCESS, false},
      {true, 15, SDSC_ERR_BUFFER_TOO_SMALL, false},
      {true, 16, SDSC_SUCCESS, true},
      {true, 128, SDSC_SUCCESS, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    char buffer[128];
    std::memset(buffer, '#', sizeof(buffer));
    uint32_t size = c.capacity;
    EXPECT_EQ(GetDeviceNameByHandle(handle, c.withBuffer ? buffer : nullptr, &size), c.result);
    EXPECT_EQ(size, 16u);
    if (c.copied) {
      EXPECT_STREQ(buffer, "Symbian:E:-COM5");
    } else {
      EXPECT_EQ(buffer[0], '#');
    }
  }
  uint32_t size = 128;
  EXPECT_EQ(GetDeviceNameByHandle(reinterpret_cast<SDSC_HANDLE>(uintptr_t{0x5D5C}), nullptr, &size),
            SDSC_ERR_NOT_FOUND);
}

// Here the length given back is 15, without the terminator, but the buffer must still hold 16. A
// caller that allocates exactly the reported length is refused and has to add one.
TEST_F(ConnectionRegistryTest, NameByPortDoesNotCountTheTerminator) {
  Add("Symbian:E:-COM5");
  struct {
    uint32_t capacity;
    uint32_t result;
    bool copied;
  } const cases[] = {
      {0, SDSC_ERR_BUFFER_TOO_SMALL, false},
      {15, SDSC_ERR_BUFFER_TOO_SMALL, false},
      {16, SDSC_SUCCESS, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.capacity);
    char buffer[128];
    std::memset(buffer, '#', sizeof(buffer));
    uint32_t length = c.capacity;
    EXPECT_EQ(GetDeviceNameByPort("COM5", buffer, &length), c.result);
    EXPECT_EQ(length, 15u);
    if (c.copied) {
      EXPECT_STREQ(buffer, "Symbian:E:-COM5");
    } else {
      EXPECT_EQ(buffer[0], '#');
    }
  }
  char buffer[128];
  uint32_t length = sizeof(buffer);
  EXPECT_EQ(GetDeviceNameByPort("COM6", buffer, &length), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(GetDeviceNameByPort(nullptr, buffer, &length), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(GetDeviceNameByPort("COM5", nullptr, &length), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(GetDeviceNameByPort("COM5", buffer, nullptr), SDSC_ERR_INVALID_PARAMETER);
}

TEST_F(ConnectionRegistryTest, RemovedHandlesAreGoneForGood) {
  SDSC_HANDLE handle = Add("Symbian:E:-COM5", 3);
  int32_t cardIndex = -1;
  ASSERT_EQ(GetCardIndexByHandle(handle, &cardIndex), SDSC_SUCCESS);
  EXPECT_EQ(cardIndex, 3);
  ASSERT_EQ(RemoveConnection(handle), SDSC_SUCCESS);

  ChannelRef channel;
  EXPECT_EQ(FindChannelByHandle(handle, &channel), SDSC_ERR_NOT_FOUND);
  EXPECT_FALSE(channel);
  EXPECT_EQ(GetCardIndexByHandle(handle, &cardIndex), SDSC_ERR_NOT_FOUND);
  uint32_t size = 128;
  EXPECT_EQ(GetDeviceNameByHandle(handle, nullptr, &size), SDSC_ERR_NOT_FOUND);
  // A removed record gives SDSC_ERR_NOT_FOUND for each later call with its handle, a second
  // removal included.
  uint32_t remaining = 0;
  EXPECT_EQ(ReleaseConnectionRef(handle, &remaining), SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(RemoveConnection(handle), SDSC_ERR_NOT_FOUND);
  EXPECT_FALSE(IsPortConnected("COM5"));

  // Connecting the same device again gives a new handle; the old one stays
  // unknown.
  SDSC_HANDLE again = Add("Symbian:E:-COM5", 3);
  EXPECT_NE(again, handle);
  EXPECT_EQ(FindChannelByHandle(handle, &channel), SDSC_ERR_NOT_FOUND);
}

TEST_F(ConnectionRegistryTest, HandlesAreUniqueAndNeverReserved) {
  // Remembers the handles of all rounds, removed ones too, so that a value reused after its record
  // is gone fails the insert. In the end it holds 400 different handles.
  std::set<SDSC_HANDLE> seen;
  for (int round = 0; round < 200; ++round) {
    SDSC_HANDLE a = Add("Symbian:E:-COM5");
    SDSC_HANDLE b = Add("Symbian:E:-COM6");
    for (SDSC_HANDLE h : {a, b}) {
      EXPECT_NE(h, nullptr);
      EXPECT_NE(reinterpret_cast<uintptr_t>(h), uintptr_t{0xFFFFFFFFu});
      EXPECT_TRUE(seen.insert(h).second) << "handle handed out twice";
    }
    // Odd rounds remove a first and even rounds b, so uniqueness is tested with both orders of
    // removal.
    ASSERT_EQ(RemoveConnection(round % 2 ? a : b), SDSC_SUCCESS);
    ASSERT_EQ(RemoveConnection(round % 2 ? b : a), SDSC_SUCCESS);
  }
  // The two reserved values and the address of a local object must be looked up as plain values
  // and reported as not found.
  for (SDSC_HANDLE unknown : {static_cast<SDSC_HANDLE>(nullptr), reinterpret_cast<SDSC_HANDLE>(uintptr_t{0xFFFFFFFFu}),
                              reinterpret_cast<SDSC_HANDLE>(&seen)}) {
    ChannelRef channel;
    EXPECT_EQ(FindChannelByHandle(unknown, &channel), SDSC_ERR_NOT_FOUND);
  }
}

TEST_F(ConnectionRegistryTest, RemovingAllEmptiesTheRegistry) {
  Add("Symbian:E:-COM5");
  Add("Symbian:E:-COM6");
  Add("Symbian:E:-COM7");
  EXPECT_EQ(RemoveAllConnections(), SDSC_SUCCESS);
  for (const char* port : {"COM5", "COM6", "COM7"}) EXPECT_FALSE(IsPortConnected(port));
}

TEST_F(ConnectionRegistryTest, ChannelReferencesOutliveTheRecord) {
  SDSC_HANDLE handle = Add("Symbian:E:-COM5");
  ChannelRef held;
  ASSERT_EQ(FindChannelByHandle(handle, &held), SDSC_SUCCESS);
  ASSERT_EQ(RemoveConnection(handle), SDSC_SUCCESS);
  // The command's reference keeps the shared channel alive.
  EXPECT_TRUE(held);
  ChannelRef moved = std::move(held);
  EXPECT_FALSE(held);
  EXPECT_TRUE(moved);
  moved.reset();
  EXPECT_FALSE(moved);
}

TEST_F(ConnectionRegistryTest, LookupsRaceRemovalSafely) {
  for (int round = 0; round < 20; ++round) {
    SDSC_HANDLE handle = Add("Symbian:E:-COM5");
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i) {
      users.emplace_back([handle] {
        for (int n = 0; n < 200; ++n) {
          ChannelRef channel;
          if (FindChannelByHandle(handle, &channel) != SDSC_SUCCESS) return;
          char name[128];
          uint32_t size = sizeof(name);
          GetDeviceNameByHandle(handle, name, &size);
        }
      });
    }
    std::thread remover([handle] { EXPECT_EQ(RemoveConnection(handle), SDSC_SUCCESS); });
    remover.join();
    for (std::thread& user : users) user.join();
    ChannelRef channel;
    EXPECT_EQ(FindChannelByHandle(handle, &channel), SDSC_ERR_NOT_FOUND);
  }
}

}  // namespace
}  // namespace sdsc
