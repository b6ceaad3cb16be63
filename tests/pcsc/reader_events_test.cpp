// The body of the driver's polling function, in process with real ptys in a
// private port directory: it returns when the port entry changes (and tells
// the reader), when the reader's next question falls due or its answer
// changed, when pcscd's limit passes or pcscd stops it; where nothing can be
// watched it says why in the log once and lets pcscd poll.
#include "reader_events.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "port_directory.h"

namespace sdsc::pcsc {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPcscdLimit{600000};  // pcscd's own, ten minutes

std::mutex gLogMutex;
std::vector<std::string> gLog;

void Record(const char* format, ...) {
  char line[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  std::lock_guard<std::mutex> lock(gLogMutex);
  gLog.emplace_back(line);
}

// A reader as the waiting thread sees it: when it next wants a question,
// and the port entry's changes it was told.
class Source : public EventSource {
 public:
  Clock::duration UntilNextQuestion() override {
    std::lock_guard<std::mutex> lock(mutex_);
    ++questions_;
    asked_.notify_all();
    if (next_ == Clock::time_point::max()) return Clock::duration::max();
    if (next_ == Clock::time_point::min()) return Clock::duration::zero();
    return next_ - Clock::now();
  }
  void PortEntryChanged(bool present) override {
    std::lock_guard<std::mutex> lock(mutex_);
    changes_.push_back(present);
  }
  void Ask(Clock::time_point next) {
    std::lock_guard<std::mutex> lock(mutex_);
    next_ = next;
  }
  std::chrono::milliseconds LongestWait() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return longest_;
  }
  void Limit(milliseconds longest) {
    std::lock_guard<std::mutex> lock(mutex_);
    longest_ = longest;
  }
  // Blocks until the waiting thread has asked when its next question is
  // due once more than `seen` times in all.
  void AwaitQuestionAfter(unsigned seen) {
    std::unique_lock<std::mutex> lock(mutex_);
    asked_.wait(lock, [&] { return questions_ > seen; });
  }
  unsigned questions() {
    std::lock_guard<std::mutex> lock(mutex_);
    return questions_;
  }
  std::vector<bool> changes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return changes_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable asked_;
  unsigned questions_ = 0;
  Clock::time_point next_ = Clock::time_point::max();  // min(): at once
  milliseconds longest_ = milliseconds::max();
  std::vector<bool> changes_;
};

class ReaderEventsTest : public PortDirectoryTest {
 protected:
  void SetUp() override {
    PortDirectoryTest::SetUp();
    ASSERT_FALSE(pty_.slave.empty());
    slave_ = pty_.slave;
    std::lock_guard<std::mutex> lock(gLogMutex);
    gLog.clear();
  }
  std::string Link() const { return ports_ + "/COM8"; }
  static std::vector<std::string> Log() {
    std::lock_guard<std::mutex> lock(gLogMutex);
    return gLog;
  }

  Pty pty_;
  std::string slave_;
};

TEST_F(ReaderEventsTest, PortEntryChangesWakeAndAreTold) {
  ReaderEvents events("Symbian:E:-COM8", ports_.c_str(), Record);
  Source reader;
  // The first Wait sets the watch up; it holds from then on.
  reader.Ask(Clock::time_point::min());
  EXPECT_EQ(events.Wait(reader, kPcscdLimit), kAskPresenceNow);
  EXPECT_TRUE(events.watching());
  reader.Ask(Clock::time_point::max());
  ASSERT_EQ(symlink(slave_.c_str(), Link().c_str()), 0);
  EXPECT_EQ(events.Wait(reader, kPcscdLimit), kAskPresenceNow);
  ASSERT_EQ(unlink(Link().c_str()), 0);
  EXPECT_EQ(events.Wait(reader, kPcscdLimit), kAskPresenceNow);
  EXPECT_EQ(reader.changes(), (std::vector<bool>{true, false}));
  EXPECT_TRUE(Log().empty());
}

TEST_F(ReaderEventsTest, ReturnsWhenTheReaderAsksOrPcscdsLimitPasses) {
  ReaderEvents events("Symbian:E:-COM8", ports_.c_str(), Record);
  Source reader;
  reader.Ask(Clock::time_point::min());
  EXPECT_EQ(events.Wait(reader, kPcscdLimit), kAskPresenceNow) << "the answer changed";
  // Each of these ends when its moment has come, not before.
  const Clock::time_point due = Clock::now() + milliseconds(30);
  reader.Ask(due);
  EXPECT_EQ(events.Wait(reader, kPcscdLimit), kAskPresenceNow) << "a look falls due";
  EXPECT_GE(Clock::now(), due);
  reader.Ask(Clock::time_point::max());
  Clock::time_point start = Clock::now();
  EXPECT_EQ(events.Wait(reader, milliseconds(30)), kAskPresenceNow) << "pcscd's limit";
  EXPECT_GE(Clock::now() - start, milliseconds(30));
  reader.Limit(milliseconds(30));
  start = Clock::now();
  EXPECT_EQ(events.Wait(reader, kPcscdLimit), kAskPresenceNow) << "the reader's own limit";
  EXPECT_GE(Clock::now() - start, milliseconds(30));
  reader.Limit(milliseconds::max());
  // The reader's answer changes while the thread waits: nothing but the
  // reader's Notify ends that wait (within the test's time-out).
  reader.Ask(Clock::time_point::max());
  const unsigned before = reader.questions();
  std::thread changer([&] {
    reader.AwaitQuestionAfter(before);
    reader.Ask(Clock::time_point::min());
    events.Notify();
  });
  EXPECT_EQ(events.Wait(reader, std::chrono::hours(1)), kAskPresenceNow);
  changer.join();
  EXPECT_TRUE(reader.changes().empty());
}

// pcscd calls its stop function before it ends the thread, and also when a
// client's disconnect starts the power-off grace period: it ends one wait.
TEST_F(ReaderEventsTest, StopEndsTheCurrentOrTheNextWaitOnly) {
  ReaderEvents events("Symbian:E:-COM8", ports_.c_str(), Record);
  Source reader;
  std::thread stopper([&] { events.Stop(); });
  EXPECT_EQ(events.Wait(reader, kPcscdLimit), kAskPresenceNow);
  stopper.join();
  // The next wait is an ordinary one: it ends with the port entry's change.
  ASSERT_EQ(symlink(slave_.c_str(), Link().c_str()), 0);
  EXPECT_EQ(events.Wait(reader, kPcscdLimit), kAskPresenceNow);
  EXPECT_EQ(reader.changes(), std::vector<bool>{true});
}

std::atomic<int> gInstancesLeft{0};
int InotifyInitWhileInstancesLast(int flags) {
  if (gInstancesLeft.fetch_sub(1) > 0) return inotify_init1(flags);
  errno = EMFILE;
  return -1;
}

// The watch reads the unplug and then cannot set itself up again (inotify
// instances used up): the reader is told of the unplug all the same, and
// pcscd polls from then on, the log saying why.
TEST_F(ReaderEventsTest, ChangeIsToldWhenTheWatchCannotBeSetUpAgain) {
  ASSERT_EQ(symlink(slave_.c_str(), Link().c_str()), 0);
  gInstancesLeft = 1;
  ReaderEvents events("Symbian:E:-COM8", ports_.c_str(), Record, &InotifyInitWhileInstancesLast);
  Source reader;
  reader.Ask(Clock::time_point::min());
  EXPECT_EQ(events.Wait(reader, kPcscdLimit), kAskPresenceNow);
  reader.Ask(Clock::time_point::max());
  ASSERT_EQ(unlink(Link().c_str()), 0);
  EXPECT_EQ(events.Wait(reader, kPcscdLimit), kAskPresenceNow);
  EXPECT_EQ(reader.changes(), std::vector<bool>{false});
  EXPECT_EQ(events.Wait(reader, kPcscdLimit), kPollInstead);
  const std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Too many open files"), std::string::npos) << log[0];
}

TEST_F(ReaderEventsTest, WhatCannotBeWatchedLetsPcscdPollAndSaysWhyOnce) {
  const std::string missing = root_ + "/missing/ports";
  ReaderEvents events("Symbian:E:-COM8", missing.c_str(), Record);
  Source reader;
  EXPECT_EQ(events.Wait(reader, kPcscdLimit), kPollInstead);
  EXPECT_EQ(events.Wait(reader, kPcscdLimit), kPollInstead);
  std::vector<std::string> log = Log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_NE(log[0].find("Symbian:E:-COM8: cannot watch the port directory"), std::string::npos) << log[0];
  EXPECT_NE(log[0].find(missing), std::string::npos) << log[0];
  EXPECT_NE(log[0].find("polling every 400 ms instead"), std::string::npos) << log[0];

  // Once it can be watched, it is, and the log says so.
  ASSERT_EQ(mkdir((root_ + "/missing").c_str(), 0755), 0);
  reader.Ask(Clock::time_point::min());
  EXPECT_EQ(events.Wait(reader, kPcscdLimit), kAskPresenceNow);
  log = Log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_NE(log[1].find("watching the port directory " + missing + " again"), std::string::npos) << log[1];

  ReaderEvents noPort("Symbian:E:-LPT1", ports_.c_str(), Record);
  EXPECT_EQ(noPort.Wait(reader, kPcscdLimit), kPollInstead);
  log = Log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_NE(log[2].find("no port COM1 to COM255"), std::string::npos) << log[2];
}

}  // namespace
}  // namespace sdsc::pcsc
