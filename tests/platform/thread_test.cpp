// The thread layer's waiting: one wait for a whole list of threads returns
// only once every one of them has ended, skips empty slots, handles more
// threads than one system wait takes, and does not depend on reading exit
// codes.
#include "platform/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace sdsc::test {
namespace {

// Threads that hold until the gate opens, then note that they ended.
struct Gate {
  std::atomic<bool> open{false};
  std::atomic<uint32_t> ended{0};
};

struct Worker {
  Gate* gate;
  uint32_t exitCode;
};

uint32_t SDSC_THREAD_CALL HoldThenEnd(void* param) {
  Worker* worker = static_cast<Worker*>(param);
  while (!worker->gate->open.load()) std::this_thread::yield();
  worker->gate->ended.fetch_add(1);
  return worker->exitCode;
}

class WaitForThreadsTest : public testing::TestWithParam<uint32_t> {
 protected:
  void TearDown() override { platform::InjectThreadFaults(0, 0); }
};

// 16 as the port scan starts them; 70 is more than one Win32 wait takes.
TEST_P(WaitForThreadsTest, ReturnsOnlyOnceEveryThreadHasEnded) {
  const uint32_t count = GetParam();
  Gate gate;
  std::vector<Worker> workers(count, Worker{&gate, 0});
  std::vector<platform::Thread*> threads(count, nullptr);
  for (uint32_t i = 0; i < count; ++i) {
    workers[i].exitCode = 1000 + i;
    // Every third slot stays empty, as a refused start leaves it.
    if (i % 3 == 1) continue;
    threads[i] = platform::CreateThread(HoldThenEnd, &workers[i]);
    ASSERT_NE(threads[i], nullptr);
  }
  uint32_t started = 0;
  for (platform::Thread* t : threads) started += t != nullptr;

  // The exit codes cannot be read: the wait must not need them.
  platform::InjectThreadFaults(0, count);
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.open.store(true);
  });
  platform::WaitForThreads(threads.data(), count);
  EXPECT_EQ(gate.ended.load(), started);
  opener.join();

  platform::InjectThreadFaults(0, 0);
  for (uint32_t i = 0; i < count; ++i) {
    if (threads[i] == nullptr) continue;
    uint32_t code = 0;
    ASSERT_TRUE(platform::GetExitCodeThread(threads[i], &code));
    EXPECT_EQ(code, workers[i].exitCode);
    platform::CloseThread(threads[i]);
  }
}

INSTANTIATE_TEST_SUITE_P(Counts, WaitForThreadsTest, testing::Values(1u, 16u, 70u));

TEST(WaitForThreads, AnEmptyListOrOnlyEmptySlotsReturnAtOnce) {
  platform::Thread* none[4] = {};
  platform::WaitForThreads(none, 4);
  platform::WaitForThreads(none, 0);
  platform::WaitForThreads(nullptr, 0);
}

TEST(WaitForThreads, ThreadsThatEndedBeforeTheWaitAreNotWaitedForAgain) {
  Gate gate;
  gate.open.store(true);
  Worker worker{&gate, 7};
  platform::Thread* threads[2] = {platform::CreateThread(HoldThenEnd, &worker),
                                  platform::CreateThread(HoldThenEnd, &worker)};
  ASSERT_NE(threads[0], nullptr);
  ASSERT_NE(threads[1], nullptr);
  platform::WaitForThread(threads[0]);
  platform::WaitForThreads(threads, 2);
  platform::WaitForThreads(threads, 2);
  EXPECT_EQ(gate.ended.load(), 2u);
  for (platform::Thread* t : threads) platform::CloseThread(t);
}

}  // namespace
}  // namespace sdsc::test
