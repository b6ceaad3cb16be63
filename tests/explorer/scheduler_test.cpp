// The explorer on scenarios of its own, with faults it must find: a lost
// update between two threads, a deadlock of two locks taken in opposite
// orders; and the same scenarios made sound, which must pass every order.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brevoxa_sm.h"
#include "core/sync_point.h"
#include "locks/named_mutex.h"
#include "platform/critical_section.h"
#include "tests/explorer/explorer.h"
#include "tests/support/lock_directory.h"

namespace sdsc::test {
namespace {

const auto* const lockDirectory = testing::AddGlobalTestEnvironment(new LockDirectory);

// A counter that two threads each raise once, by a read and a write with a
// pause point between, with or without the library's lock around both.
struct Counter {
  platform::CriticalSection lock;
  int value = 0;
  Counter() { platform::InitializeCriticalSection(&lock); }
  ~Counter() { platform::DeleteCriticalSection(&lock); }
  void Raise(bool locked) {
    if (locked) platform::EnterCriticalSection(&lock);
    const int read = value;
    SDSC_SYNC_POINT("Toy:BetweenReadAndWrite");
    value = read + 1;
    if (locked) platform::LeaveCriticalSection(&lock);
  }
};

ExploreReport ExploreCounter(bool locked, int threads) {
  auto counter = std::make_shared<Counter>();
  return Explore(
      ExploreLimits{}, [&] { counter->value = 0; },
      [&] {
        std::vector<ScenarioThread> scenario;
        for (int i = 0; i < threads; ++i) scenario.push_back({"raise", [counter, locked] { counter->Raise(locked); }});
        return scenario;
      },
      [&]() -> std::string {
        if (counter->value == threads) return "";
        return "counter is " + std::to_string(counter->value) + " after " + std::to_string(threads) + " raises";
      });
}

TEST(Scheduler, FindsALostUpdate) {
  const ExploreReport report = ExploreCounter(false, 2);
  EXPECT_NE(report.failure, "") << Describe(report);
  EXPECT_NE(report.failure.find("counter is 1"), std::string::npos) << Describe(report);
  // The schedule names the point where the other thread ran, and its
  // replay string is not empty (one preemption).
  EXPECT_NE(report.schedule.find("Toy:BetweenReadAndWrite"), std::string::npos) << Describe(report);
  EXPECT_NE(report.replay, "") << Describe(report);
}

TEST(Scheduler, PassesEveryOrderOfALockedUpdate) {
  for (int threads : {2, 3}) {
    const ExploreReport report = ExploreCounter(true, threads);
    EXPECT_EQ(report.failure, "") << Describe(report);
    EXPECT_TRUE(report.complete) << Describe(report);
    // More than one order was tried: the lock's waits hand the turn over.
    EXPECT_GT(report.schedules, 1) << Describe(report);
  }
}

// Two toy locks that give the turn away while held elsewhere, and give up
// once the schedule has stopped (so that a found deadlock ends the test).
struct ToyLock {
  std::mutex mutex;
  const char* name;
  bool Take() {
    while (!mutex.try_lock()) {
      if (!sync::ScheduleFinding().empty()) return false;
      SDSC_SYNC_WAITING(name);
    }
    return true;
  }
  void Give() {
    mutex.unlock();
    SDSC_SYNC_RELEASED(name);
  }
};

void TakeBoth(ToyLock& first, ToyLock& second) {
  if (!first.Take()) return;
  SDSC_SYNC_POINT("Toy:HoldingOne");
  if (second.Take()) second.Give();
  first.Give();
}

ExploreReport ExploreTwoLocks(bool sameOrder) {
  auto a = std::make_shared<ToyLock>();
  auto b = std::make_shared<ToyLock>();
  a->name = "toy-lock-a";
  b->name = "toy-lock-b";
  return Explore(
      ExploreLimits{}, [] {},
      [&] {
        return std::vector<ScenarioThread>{{"a then b", [a, b] { TakeBoth(*a, *b); }}, {"b then a", [a, b, sameOrder] {
                                                                                          if (sameOrder) {
                                                                                            TakeBoth(*a, *b);
                                                                                          } else {
                                                                                            TakeBoth(*b, *a);
                                                                                          }
                                                                                        }}};
      },
      [] { return std::string(); });
}

TEST(Scheduler, FindsADeadlockOfTwoLocksInOppositeOrders) {
  const ExploreReport report = ExploreTwoLocks(false);
  EXPECT_NE(report.failure.find("deadlock"), std::string::npos) << Describe(report);
  EXPECT_NE(report.failure.find("toy-lock-a"), std::string::npos) << Describe(report);
  EXPECT_NE(report.failure.find("toy-lock-b"), std::string::npos) << Describe(report);
}

TEST(Scheduler, PassesTwoLocksInOneOrder) {
  const ExploreReport report = ExploreTwoLocks(true);
  EXPECT_EQ(report.failure, "") << Describe(report);
  EXPECT_TRUE(report.complete) << Describe(report);
}

// A thread of the schedule that also marks its body with the begin and end
// hooks (as a library thread may) stays in the schedule until its own end:
// the joining thread then goes on.
TEST(Scheduler, NestedBeginAndEndKeepAThreadInTheSchedule) {
  auto counter = std::make_shared<Counter>();
  const ExploreReport report = Explore(
      ExploreLimits{}, [&] { counter->value = 0; },
      [&] {
        return std::vector<ScenarioThread>{{"nested",
                                            [counter] {
                                              SDSC_SYNC_THREAD_BEGINS();
                                              counter->Raise(true);
                                              SDSC_SYNC_THREAD_ENDS();
                                              counter->Raise(true);
                                            }},
                                           {"plain", [counter] { counter->Raise(true); }}};
      },
      [&]() -> std::string { return counter->value == 3 ? "" : "counter is " + std::to_string(counter->value); });
  EXPECT_EQ(report.failure, "") << Describe(report);
  EXPECT_TRUE(report.complete) << Describe(report);
}

// Two threads that take one machine-wide mutex by its name, each through a
// handle of its own, around an update: one handle's wait ends with the
// other's release, so every order passes (a wait that no release ends would
// be a deadlock, a wait that the scheduler is not told of a hang).
TEST(Scheduler, OneNamedMutexIsOneResourceWhicheverHandleWaits) {
  auto counter = std::make_shared<Counter>();
  auto update = [counter] {
    MutexHandle mutex = nullptr;
    if (AcquireNamedMutex("sdsc_test_explorer_update", SDSC_INFINITE, &mutex) != SDSC_SUCCESS) return;
    counter->Raise(false);
    ReleaseNamedMutex(mutex);
  };
  const ExploreReport report = Explore(
      ExploreLimits{}, [&] { counter->value = 0; },
      [&] {
        return std::vector<ScenarioThread>{{"update", update}, {"update", update}};
      },
      [&]() -> std::string { return counter->value == 2 ? "" : "counter is " + std::to_string(counter->value); });
  EXPECT_EQ(report.failure, "") << Describe(report);
  EXPECT_TRUE(report.complete) << Describe(report);
  EXPECT_GT(report.schedules, 1) << Describe(report);
}

// A schedule that crashes the program prints itself as the program ends:
// its points and the replay string (a fault natively and under Wine, a
// report under the sanitizers).
TEST(Scheduler, PrintsTheScheduleOfACrash) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto crash = [] {
    SDSC_SYNC_POINT("Toy:BeforeAFault");
    // Not null, which the undefined-behaviour checks would take first.
    volatile uintptr_t address = 16;
    *reinterpret_cast<volatile char*>(address) = 1;
  };
  auto counter = std::make_shared<Counter>();
  EXPECT_DEATH(
      Explore(
          ExploreLimits{}, [] {},
          [&] {
            return std::vector<ScenarioThread>{{"raise", [counter] { counter->Raise(true); }}, {"crash", crash}};
          },
          [] { return std::string(); }),
      testing::AllOf(testing::HasSubstr("during this schedule:"), testing::HasSubstr("Toy:BeforeAFault"),
                     testing::HasSubstr("replay: SDSC_EXPLORE_REPLAY=")));
}

// Outside a schedule the points and the lock's waits are the plain ones.
TEST(Scheduler, DoesNothingOutsideASchedule) {
  EXPECT_FALSE(sync::Exploring());
  Counter counter;
  counter.Raise(true);
  EXPECT_EQ(counter.value, 1);
}

}  // namespace
}  // namespace sdsc::test
