// A thread that takes a named mutex and holds it until told to let go, and a
// call on a thread of its own, for tests that show who waits for whom.
// Header-only: the tests that use it link the library's code themselves.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>

#include "locks/named_mutex.h"

namespace sdsc::test {

// How long something must keep waiting to count as blocked, and how long a
// released lock may take to reach the next waiter.
inline constexpr std::chrono::milliseconds kBlockedFor{300};
inline constexpr std::chrono::milliseconds kReachedWithin{10000};

// Polls predicate until it holds (true) or limit has passed (false).
inline bool WaitUntil(const std::function<bool()>& predicate, std::chrono::milliseconds limit = kReachedWithin) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!predicate()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

class MutexContender {
 public:
  explicit MutexContender(const std::string& name)
      : thread_([this, name] {
          MutexHandle mutex = nullptr;
          result_ = AcquireNamedMutex(name.c_str(), SDSC_INFINITE, &mutex);
          acquired_ = true;
          WaitUntil([this] { return release_.load(); }, std::chrono::minutes(10));
          ReleaseNamedMutex(mutex);
          done_ = true;
        }) {}
  // Releases and joins; a thread still waiting (the test has failed) is
  // left behind.
  ~MutexContender() {
    if (acquired_) {
      Release();
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  MutexContender(const MutexContender&) = delete;
  MutexContender& operator=(const MutexContender&) = delete;

  bool Acquired() const { return acquired_; }
  bool WaitAcquired(std::chrono::milliseconds limit = kReachedWithin) const {
    return WaitUntil([this] { return acquired_.load(); }, limit);
  }
  // AcquireNamedMutex's result, once Acquired().
  uint32_t Result() const { return result_; }
  // Lets go of the mutex and waits until it has.
  void Release() {
    release_ = true;
    WaitUntil([this] { return done_.load(); });
  }

 private:
  std::atomic<bool> acquired_{false};
  std::atomic<bool> release_{false};
  std::atomic<bool> done_{false};
  std::atomic<uint32_t> result_{0};
  std::thread thread_;
};

class BackgroundCall {
 public:
  explicit BackgroundCall(std::function<uint32_t()> call)
      : thread_([this, call] {
          result_ = call();
          done_ = true;
        }) {}
  ~BackgroundCall() {
    if (done_) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }
  BackgroundCall(const BackgroundCall&) = delete;
  BackgroundCall& operator=(const BackgroundCall&) = delete;

  bool Done() const { return done_; }
  bool WaitDone(std::chrono::milliseconds limit = kReachedWithin) const {
    return WaitUntil([this] { return done_.load(); }, limit);
  }
  uint32_t Result() const { return result_; }

 private:
  std::atomic<bool> done_{false};
  std::atomic<uint32_t> result_{0};
  std::thread thread_;
};

}  // namespace sdsc::test
