#include "locks/named_mutex.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "brevoxa_sm.h"
#include "tests/support/child_process.h"
#include "tests/support/lock_directory.h"
#include "tests/support/mutex_contender.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#endif

namespace sdsc {
namespace {

using test::kBlockedFor;
using Contender = test::MutexContender;

int ProcessId() {
#ifdef _WIN32
  return static_cast<int>(GetCurrentProcessId());
#else
  return static_cast<int>(getpid());
#endif
}

// Names of this test program only, so that test programs running at the
// same time do not meet.
std::string UniqueName(const std::string& stem) { return "sdsc_test_" + stem + "_" + std::to_string(ProcessId()); }

using test::LockDirectory;
const auto* const lockDirectory = testing::AddGlobalTestEnvironment(new LockDirectory);

TEST(NamedMutexTest, RefusesANullHandleCellAndFiniteTimeOuts) {
  EXPECT_EQ(AcquireNamedMutex("SDSC_TEST_NULL_CELL", SDSC_INFINITE, nullptr), SDSC_ERR_INVALID_PARAMETER);
  MutexHandle mutex = nullptr;
  EXPECT_EQ(AcquireNamedMutex("SDSC_TEST_TIMEOUT", 1000, &mutex), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(mutex, nullptr);
  EXPECT_EQ(AcquireNamedMutex(nullptr, SDSC_INFINITE, &mutex), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(mutex, nullptr);
  ReleaseNamedMutex(nullptr);
}

TEST(NamedMutexTest, AcquiresAndReleasesRepeatedly) {
  const std::string name = UniqueName("repeat");
  for (int i = 0; i < 3; ++i) {
    NamedMutexHolder holder;
    ASSERT_EQ(holder.Acquire(name.c_str(), LockRank::CosMutex), SDSC_SUCCESS);
    EXPECT_NE(holder.handle(), nullptr);
  }
}

struct ContentionCase {
  const char* first;
  const char* second;
};

TEST(NamedMutexTest, ASecondThreadWaitsUntilTheFirstReleases) {
  // Names that differ only in letter case are one mutex.
  const ContentionCase cases[] = {{"same", "same"}, {"Case", "cASE"}, {"symbian:e:-com5", "Symbian:E:-COM5"}};
  for (const ContentionCase& c : cases) {
    SCOPED_TRACE(std::string(c.first) + " / " + c.second);
    Contender first(UniqueName(c.first));
    ASSERT_TRUE(first.WaitAcquired());
    ASSERT_EQ(first.Result(), SDSC_SUCCESS);
    Contender second(UniqueName(c.second));
    std::this_thread::sleep_for(kBlockedFor);
    EXPECT_FALSE(second.Acquired());
    first.Release();
    ASSERT_TRUE(second.WaitAcquired());
    EXPECT_EQ(second.Result(), SDSC_SUCCESS);
  }
}

TEST(NamedMutexTest, DifferentNamesDoNotExcludeEachOther) {
  Contender first(UniqueName("one"));
  ASSERT_TRUE(first.WaitAcquired());
  Contender second(UniqueName("two"));
  EXPECT_TRUE(second.WaitAcquired());
}

TEST(NamedMutexTest, AnotherProcessWaitsUntilTheHolderReleases) {
  const std::string name = UniqueName("process");
  test::ChildProcess holder;
  ASSERT_TRUE(holder.Start(test::HelperPath("sdsc_test_mutex_holder"), {name}));
  ASSERT_TRUE(holder.WaitForLine("acquired 0"));

  // The same name in another letter case.
  std::string upper = name;
  for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  Contender waiter(upper);
  std::this_thread::sleep_for(kBlockedFor);
  EXPECT_FALSE(waiter.Acquired());
  ASSERT_TRUE(holder.WriteLine("release"));
  ASSERT_TRUE(holder.WaitForLine("released"));
  ASSERT_TRUE(waiter.WaitAcquired());
  EXPECT_EQ(waiter.Result(), SDSC_SUCCESS);
  holder.CloseInput();
  EXPECT_EQ(holder.Wait(), 0);

  // Now the other way round: the child waits for this process.
  test::ChildProcess second;
  ASSERT_TRUE(second.Start(test::HelperPath("sdsc_test_mutex_holder"), {name}));
  std::string line;
  EXPECT_FALSE(second.ReadLine(&line, static_cast<uint32_t>(kBlockedFor.count())));
  waiter.Release();
  ASSERT_TRUE(second.WaitForLine("acquired 0"));
  second.CloseInput();
  EXPECT_EQ(second.Wait(), 0);
}

// A waiter for the list mutex holds the queue mutex while it waits; one that
// never goes on (stopped by a signal or a debugger, its cgroup frozen)
// keeps it for good. Nobody else waits for the queue mutex: the list mutex
// is taken without it.
TEST(NamedMutexTest, AQueueHolderThatNeverGoesOnHoldsUpNobody) {
  Contender stopped(SDSC_LIST_QUEUE_MUTEX_NAME);
  ASSERT_TRUE(stopped.WaitAcquired());
  test::BackgroundCall listing([] {
    NamedMutexHolder list;
    return list.AcquireList();
  });
  ASSERT_TRUE(listing.WaitDone());
  EXPECT_EQ(listing.Result(), SDSC_SUCCESS);
}

#ifndef _WIN32
// A process stopped (SIGSTOP, as Ctrl-Z or a debugger stops it) while it
// waits for the list mutex holds the queue mutex; the list mutex, once let
// go, still reaches the other processes' waiters.
TEST(NamedMutexTest, AStoppedWaiterForTheListMutexHoldsUpNobody) {
  Contender holder(SDSC_LIST_MUTEX_NAME);
  ASSERT_TRUE(holder.WaitAcquired());
  test::ChildProcess waiter;
  ASSERT_TRUE(waiter.Start(test::HelperPath("sdsc_test_mutex_holder"), {"--list"}));
  ASSERT_TRUE(waiter.WaitForLine("queued"));
  // The waiter holds the queue mutex from its start on, until it has the
  // list mutex.
  ASSERT_TRUE(test::WaitUntil([] {
    NamedMutexHolder queue;
    return queue.TryAcquire(SDSC_LIST_QUEUE_MUTEX_NAME, LockRank::ListQueueMutex) == 0 && !queue.Held();
  }));
  ASSERT_EQ(::kill(waiter.Pid(), SIGSTOP), 0);
  test::BackgroundCall listing([] {
    NamedMutexHolder list;
    return list.AcquireList();
  });
  holder.Release();
  ASSERT_TRUE(listing.WaitDone());
  EXPECT_EQ(listing.Result(), SDSC_SUCCESS);
  ::kill(waiter.Pid(), SIGCONT);
  waiter.Kill();
}
#endif

TEST(NamedMutexTest, ATryTakesOnlyAFreeMutex) {
  const std::string name = UniqueName("try");
  {
    NamedMutexHolder first;
    ASSERT_EQ(first.TryAcquire(name.c_str(), LockRank::CosMutex), SDSC_SUCCESS);
    EXPECT_TRUE(first.Held());
    // Another thread: a Windows mutex is recursive for its owner.
    std::thread([&name] {
      NamedMutexHolder second;
      EXPECT_EQ(second.TryAcquire(name.c_str(), LockRank::CosMutex), SDSC_SUCCESS);
      EXPECT_FALSE(second.Held());
      EXPECT_EQ(second.handle(), nullptr);
    }).join();
  }
  NamedMutexHolder third;
  ASSERT_EQ(third.TryAcquire(name.c_str(), LockRank::CosMutex), SDSC_SUCCESS);
  EXPECT_TRUE(third.Held());
}

TEST(NamedMutexTest, AProcessKilledWhileHoldingLeavesTheMutexToTheNextWaiter) {
  const std::string name = UniqueName("killed");
  test::ChildProcess holder;
  ASSERT_TRUE(holder.Start(test::HelperPath("sdsc_test_mutex_holder"), {name}));
  ASSERT_TRUE(holder.WaitForLine("acquired 0"));
  Contender waiter(name);
  std::this_thread::sleep_for(kBlockedFor);
  EXPECT_FALSE(waiter.Acquired());
  holder.Kill();
  ASSERT_TRUE(waiter.WaitAcquired());
  EXPECT_EQ(waiter.Result(), SDSC_SUCCESS);
}

#ifndef _WIN32
// Lock files stay inside the lock directory whatever the name holds.
TEST(NamedMutexTest, LockFilesStayInsideTheDirectory) {
  const std::string names[] = {
      "../escape",
      "a/b",
      "/abs/path",
      "..",
      ".",
      "",
      std::string("ctl\x01\n\x7f", 6),
      "\xc3\xa9t\xc3\xa9",
      std::string(127, 'x'),
      std::string(127, '/'),
      std::string(158, '.'),
      "SDSC_COS_MUTEX_AB6B823CA0BC97D7Symbian:E:-COM5",
  };
  for (const std::string& name : names) {
    NamedMutexHolder holder;
    EXPECT_EQ(holder.Acquire(name.c_str(), LockRank::CosMutex), SDSC_SUCCESS) << name;
  }

  const std::string directory = LockDirectory::Root() + "/locks";
  struct stat status;
  ASSERT_EQ(stat(directory.c_str(), &status), 0);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 01777u);

  // Nothing beside the lock directory, nothing but plain files in it.
  auto entries = [](const std::string& path) {
    std::vector<std::string> found;
    DIR* dir = opendir(path.c_str());
    if (dir == nullptr) return found;
    while (dirent* entry = readdir(dir)) {
      const std::string leaf = entry->d_name;
      if (leaf != "." && leaf != "..") found.push_back(leaf);
    }
    closedir(dir);
    return found;
  };
  EXPECT_EQ(entries(LockDirectory::Root()), std::vector<std::string>{"locks"});
  const auto files = entries(directory);
  EXPECT_GE(files.size(), std::size(names) - 1);  // "." and "" may not share a file
  for (const std::string& leaf : files) {
    SCOPED_TRACE(leaf);
    EXPECT_LE(leaf.size(), 200u);
    EXPECT_EQ(leaf.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-%sha1bcdef"), std::string::npos);
    ASSERT_EQ(lstat((directory + "/" + leaf).c_str(), &status), 0);
    EXPECT_TRUE(S_ISREG(status.st_mode));
    EXPECT_EQ(status.st_mode & 0777, 0666u);
  }
  EXPECT_NE(std::find(files.begin(), files.end(), "SDSC_COS_MUTEX_AB6B823CA0BC97D7SYMBIAN%3AE%3A-COM5"), files.end());
}

TEST(NamedMutexTest, ALockDirectoryThatCannotBeUsedFailsTheAcquisition) {
  const std::string saved = std::getenv("SDSC_LOCK_DIR");
  const std::string file = LockDirectory::Root() + "/plain-file";
  const std::string link = LockDirectory::Root() + "/link";
  std::system(("touch '" + file + "' && ln -s locks '" + link + "'").c_str());
  struct {
    std::string directory;
    uint32_t result;
  } const cases[] = {
      {file, 3},  // ERROR_PATH_NOT_FOUND
      {link, 3},  // a symbolic link is not followed
      {file + "/sub", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.directory);
    setenv("SDSC_LOCK_DIR", c.directory.c_str(), 1);
    MutexHandle mutex = nullptr;
    EXPECT_EQ(AcquireNamedMutex("SDSC_TEST_BAD_DIRECTORY", SDSC_INFINITE, &mutex), c.result);
    EXPECT_EQ(mutex, nullptr);
    ReleaseNamedMutex(mutex);
  }
  setenv("SDSC_LOCK_DIR", saved.c_str(), 1);
}

// What another local user may plant under a lock's name in the shared
// directory: each is refused with ERROR_INVALID_HANDLE (6), as Windows
// answers for a name that belongs to another kind of object, and nothing
// planted is changed.
TEST(NamedMutexTest, SomethingPlantedUnderALockNameIsRefusedAndLeftAsItIs) {
  const std::string directory = LockDirectory::Root() + "/locks";
  const std::string victim = LockDirectory::Root() + "/victim";
  std::system(("touch '" + victim + "' && chmod 0600 '" + victim + "'").c_str());
  struct {
    const char* what;
    std::string plant;  // shell commands run in the lock directory; %s is the lock file's name
  } const cases[] = {
      {"fifo", "mkfifo %s"},     {"symlinkToAFile", "ln -s ../victim %s"}, {"danglingSymlink", "ln -s ../nowhere %s"},
      {"directory", "mkdir %s"}, {"hardLink", "ln ../victim %s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = UniqueName(std::string("planted_") + c.what);
    std::string fileName = name;
    for (char& ch : fileName) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    {
      NamedMutexHolder first;  // makes the directory
      ASSERT_EQ(first.Acquire(UniqueName("make_directory").c_str(), LockRank::CosMutex), SDSC_SUCCESS);
    }
    std::string command = c.plant;
    command.replace(command.find("%s"), 2, "'" + fileName + "'");
    ASSERT_EQ(std::system(("cd '" + directory + "' && " + command).c_str()), 0);
    MutexHandle mutex = nullptr;
    EXPECT_EQ(AcquireNamedMutex(name.c_str(), SDSC_INFINITE, &mutex), 6u);
    EXPECT_EQ(mutex, nullptr);
    ReleaseNamedMutex(mutex);
    struct stat status;
    ASSERT_EQ(stat(victim.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 0777, 0600u);
  }
}

// A lock directory that other users could tamper with (remove or replace
// a held lock file) is refused with ERROR_INVALID_OWNER (1307); one owned by
// root or the caller, private or sticky, is taken.
TEST(NamedMutexTest, ALockDirectoryOthersCouldTamperWithIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give a directory to nobody";
  const std::string saved = std::getenv("SDSC_LOCK_DIR");
  struct {
    const char* what;
    const char* mode;
    bool nobodysOwn;
    uint32_t result;
  } const cases[] = {
      {"nobodysOwn", "0755", true, 1307},
      {"nobodysOwnSticky", "01777", true, 1307},
      {"writableNotSticky", "0777", false, 1307},
      {"groupWritable", "0775", false, 1307},
      {"sharedSticky", "01777", false, SDSC_SUCCESS},
      {"private", "0700", false, SDSC_SUCCESS},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string directory = LockDirectory::Root() + "/dir-" + c.what;
    ASSERT_EQ(std::system(("mkdir '" + directory + "' && chmod " + c.mode + " '" + directory + "'").c_str()), 0);
    if (c.nobodysOwn) {
      ASSERT_EQ(chown(directory.c_str(), 65534, 65534), 0);
    }
    setenv("SDSC_LOCK_DIR", directory.c_str(), 1);
    MutexHandle mutex = nullptr;
    EXPECT_EQ(AcquireNamedMutex(UniqueName("tamper").c_str(), SDSC_INFINITE, &mutex), c.result);
    EXPECT_EQ(mutex != nullptr, c.result == SDSC_SUCCESS);
    ReleaseNamedMutex(mutex);
  }
  setenv("SDSC_LOCK_DIR", saved.c_str(), 1);
}

// Whether /proc/locks shows a waiter for a flock on the file with this
// inode.
bool FlockAwaited(ino_t inode) {
  std::ifstream locks("/proc/locks");
  const std::string suffix = ":" + std::to_string(inode);
  for (std::string line; std::getline(locks, line);) {
    if (line.find("->") == std::string::npos) continue;
    std::istringstream fields(line);
    for (std::string field; fields >> field;) {
      if (field.size() > suffix.size() && field.compare(field.size() - suffix.size(), suffix.size(), suffix) == 0)
        return true;
    }
  }
  return false;
}

// A lock file removed while a taker waits for it: the waiter does not go on
// holding a lock nobody else can find, but takes the file the name gives
// now, so it still waits for whoever holds that one.
TEST(NamedMutexTest, AWaiterWhoseLockFileWasReplacedWaitsForTheNewOne) {
  const std::string name = UniqueName("replaced");
  std::string fileName = name;
  for (char& ch : fileName) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  const std::string path = LockDirectory::Root() + "/locks/" + fileName;

  Contender first(name);
  ASSERT_TRUE(first.WaitAcquired());
  struct stat old;
  ASSERT_EQ(stat(path.c_str(), &old), 0);
  Contender waiter(name);
  ASSERT_TRUE(test::WaitUntil([&] { return FlockAwaited(old.st_ino); }));

  ASSERT_EQ(unlink(path.c_str()), 0);
  Contender newcomer(name);  // creates a new lock file and holds it
  ASSERT_TRUE(newcomer.WaitAcquired());
  struct stat fresh;
  ASSERT_EQ(stat(path.c_str(), &fresh), 0);
  first.Release();
  // Either the waiter goes on at once (holding the removed file: wrong) or
  // it comes to wait for the new file.
  ASSERT_TRUE(test::WaitUntil([&] { return waiter.Acquired() || FlockAwaited(fresh.st_ino); }));
  EXPECT_FALSE(waiter.Acquired());
  newcomer.Release();
  ASSERT_TRUE(waiter.WaitAcquired());
  EXPECT_EQ(waiter.Result(), SDSC_SUCCESS);
}
#endif

}  // namespace
}  // namespace sdsc
