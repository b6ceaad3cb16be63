// The lock order of locks/lock_order.h, checked in test builds: a wait out
// of order aborts with both locks' names, tries never do, and the port
// passages, ranked locks and named mutexes note what they hold.
#include "locks/lock_order.h"

#include <gtest/gtest.h>

#include "devices/library_state.h"
#include "devices/port_table.h"
#include "locks/named_mutex.h"
#include "locks/ranked_lock.h"

namespace sdsc {
namespace {

TEST(LockOrder, WaitsDownTheOrderPass) {
  NoteLockHeld(LockRank::CosMutex, "cos");
  CheckLockOrder(LockRank::PortPassage, "port");
  NoteLockHeld(LockRank::PortPassage, "port");
  CheckLockOrder(LockRank::ListMutex, "list");
  EXPECT_EQ(HeldLockCount(), 2u);
  NoteLockReleased(LockRank::CosMutex, "cos");
  NoteLockReleased(LockRank::PortPassage, "port");
  EXPECT_EQ(HeldLockCount(), 0u);
}

struct OutOfOrderCase {
  const char* what;
  LockRank held;
  const char* heldName;
  LockRank awaited;
  const char* awaitedName;
};

class LockOrderDeath : public testing::TestWithParam<OutOfOrderCase> {};

TEST_P(LockOrderDeath, AWaitUpTheOrderAbortsWithBothNames) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const OutOfOrderCase& c = GetParam();
  EXPECT_DEATH(
      {
        NoteLockHeld(c.held, c.heldName);
        CheckLockOrder(c.awaited, c.awaitedName);
      },
      std::string("waits for ") + c.awaitedName + " while holding " + c.heldName);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LockOrderDeath,
    testing::Values(
        // A holder of the list mutex never waits for a port: the port's
        // holder may be waiting for the list mutex.
        OutOfOrderCase{"PortUnderTheListMutex", LockRank::ListMutex, "list", LockRank::PortPassage, "PortIdle:COM5"},
        OutOfOrderCase{"CosUnderThePort", LockRank::PortPassage, "PortIdle:COM5", LockRank::CosMutex, "cos"},
        OutOfOrderCase{"ListUnderTheRegistry", LockRank::ConnectionRegistry, "registry", LockRank::ListMutex, "list"},
        OutOfOrderCase{"TwoPortsAtOnce", LockRank::PortPassage, "PortIdle:COM5", LockRank::PortPassage,
                       "PortIdle:COM6"}),
    [](const testing::TestParamInfo<OutOfOrderCase>& info) { return std::string(info.param.what); });

class LockOrderOfTheLibrary : public testing::Test {
 protected:
  void SetUp() override { InitRegistryLocks(); }
};

// The listing's scan tries the ports under the list mutex; a try never
// waits, so it is allowed out of order, and is noted as held.
TEST_F(LockOrderOfTheLibrary, TriesAreAllowedAnywhere) {
  NamedMutexHolder list;
  ASSERT_EQ(list.Acquire(SDSC_LIST_MUTEX_NAME, LockRank::ListMutex), 0u);
  {
    PortPassage passage(7, PortState::Probing, PortPassage::TryOnly{});
    EXPECT_TRUE(passage.Holds());
    EXPECT_EQ(HeldLockCount(), 2u);
    // Another thread's try meets the busy port.
    PortPassage second(7, PortState::Querying, PortPassage::TryOnly{});
    EXPECT_FALSE(second.Holds());
  }
  list.Release();
  EXPECT_EQ(HeldLockCount(), 0u);
}

TEST_F(LockOrderOfTheLibrary, APassageWaitedForUnderTheListMutexAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        NamedMutexHolder list;
        list.Acquire(SDSC_LIST_MUTEX_NAME, LockRank::ListMutex);
        PortPassage passage(9, PortState::Closing);
      },
      "waits for PortIdle:COM9 while holding SDSC_LIST_MUTEX_AB6B823CA0BC97D7");
}

TEST_F(LockOrderOfTheLibrary, TheListMutexUnderAPassageIsInOrder) {
  PortPassage passage(9, PortState::Closing);
  NamedMutexHolder list;
  EXPECT_EQ(list.AcquireList(), 0u);
  EXPECT_EQ(HeldLockCount(), 2u);
}

}  // namespace
}  // namespace sdsc
