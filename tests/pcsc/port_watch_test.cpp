// The watch on a phone's port entry, in a private directory with real ptys:
// which port entry a device name means, the entry's links appearing,
// vanishing and renamed into place, a tty that goes while its link stays,
// the port directory removed and made again, wake-ups from another thread,
// what cannot be watched, a change met by a used-up inotify limit, and a
// port directory that comes to lead elsewhere (a link pointed at another
// directory, a file system mounted over it).
#include "port_watch.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <string>
#include <thread>

#include "port_directory.h"

namespace sdsc::pcsc {
namespace {

using std::chrono::milliseconds;

// Long enough never to be waited out when the event is due; an event that
// is queued already is read at once.
constexpr milliseconds kEventDue{10000};
constexpr milliseconds kNothingQueued{0};

TEST(PortEntryOf, TheLibrarysPortNamesInTheirDirectory) {
  struct Case {
    const char* deviceName;
    const char* directory;
    bool valid;
    const char* expectedDirectory;
    const char* expectedName;
  };
  const Case cases[] = {
      {"Symbian:E:-COM5", nullptr, true, "/dev/sdsc", "COM5"},
      {"Symbian:E:-COM5", "", true, "/dev/sdsc", "COM5"},
      {"Symbian:E:-com17", "/tmp/ports/", true, "/tmp/ports", "COM17"},
      {"Symbian:F:-Com255", "ports", true, "ports", "COM255"},
      {"Symbian:E:-COM1", "/", true, "/", "COM1"},
      {"Symbian:E:-COM0", nullptr, false, "", ""},
      {"Symbian:E:-COM256", nullptr, false, "", ""},
      {"Symbian:E:-COM05", nullptr, false, "", ""},
      {"Symbian:E:-COM1000", nullptr, false, "", ""},
      {"Symbian:E:-COM5x", nullptr, false, "", ""},
      {"Symbian:E:-LPT1", nullptr, false, "", ""},
      {"Symbian:E:-", nullptr, false, "", ""},
      {"Symbian:E:COM5", nullptr, false, "", ""},
  };
  for (const Case& c : cases) {
    const std::optional<PortEntry> entry = PortEntryOf(c.deviceName, c.directory);
    ASSERT_EQ(entry.has_value(), c.valid) << c.deviceName;
    if (!c.valid) continue;
    EXPECT_EQ(entry->directory, c.expectedDirectory) << c.deviceName;
    EXPECT_EQ(entry->name, c.expectedName) << c.deviceName;
  }
  EXPECT_EQ(PortEntryOf("Symbian:E:-COM5", "/tmp/ports")->path(), "/tmp/ports/COM5");
}

class PortWatchTest : public PortDirectoryTest {
 protected:
  PortEntry Entry() const { return {ports_, "COM5"}; }
  std::string Link() const { return ports_ + "/COM5"; }
};

TEST_F(PortWatchTest, LinkAppearsVanishesAndIsRenamedIntoPlace) {
  Pty pty;
  ASSERT_FALSE(pty.slave.empty());
  PortWatch watch(Entry());
  ASSERT_TRUE(watch.Start()) << watch.failure();
  EXPECT_EQ(watch.Wait(kNothingQueued), PortWake::TimedOut);
  EXPECT_FALSE(PortEntryPresent(watch.entry()));

  ASSERT_EQ(symlink(pty.slave.c_str(), Link().c_str()), 0);
  EXPECT_EQ(watch.Wait(kEventDue), PortWake::Changed);
  EXPECT_TRUE(PortEntryPresent(watch.entry()));

  // Another port's entry is not this reader's business.
  ASSERT_EQ(symlink(pty.slave.c_str(), (ports_ + "/COM50").c_str()), 0);
  ASSERT_EQ(unlink((ports_ + "/COM50").c_str()), 0);
  EXPECT_EQ(watch.Wait(kNothingQueued), PortWake::TimedOut);

  ASSERT_EQ(unlink(Link().c_str()), 0);
  EXPECT_EQ(watch.Wait(kEventDue), PortWake::Changed);
  EXPECT_FALSE(PortEntryPresent(watch.entry()));

  // udev makes a link under a temporary name and renames it into place.
  const std::string temporary = ports_ + "/.COM5.udev-tmp";
  ASSERT_EQ(symlink(pty.slave.c_str(), temporary.c_str()), 0);
  ASSERT_EQ(rename(temporary.c_str(), Link().c_str()), 0);
  EXPECT_EQ(watch.Wait(kEventDue), PortWake::Changed);
  EXPECT_TRUE(PortEntryPresent(watch.entry()));
}

TEST_F(PortWatchTest, TtyThatGoesWhileItsLinkStays) {
  Pty pty;
  ASSERT_FALSE(pty.slave.empty());
  ASSERT_EQ(symlink(pty.slave.c_str(), Link().c_str()), 0);
  PortWatch watch(Entry());
  ASSERT_TRUE(watch.Start()) << watch.failure();
  EXPECT_TRUE(PortEntryPresent(watch.entry()));
  // The node goes with the pty. (Whether the link dangles then is checked
  // below, in a directory of the test's own: a pty that another program
  // opens meanwhile may be given the same number in /dev/pts.)
  pty.Close();
  EXPECT_EQ(watch.Wait(kEventDue), PortWake::Changed);

  // A link made by hand names its tty: the node's return shows as well.
  const std::string ttys = root_ + "/ttys";
  ASSERT_EQ(mkdir(ttys.c_str(), 0755), 0);
  ASSERT_EQ(unlink(Link().c_str()), 0);
  ASSERT_EQ(symlink("../ttys/ttyACM0", Link().c_str()), 0);
  EXPECT_EQ(watch.Wait(kEventDue), PortWake::Changed);
  EXPECT_FALSE(PortEntryPresent(watch.entry())) << "the link is left dangling";
  const int node = open((ttys + "/ttyACM0").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(node, 0);
  close(node);
  EXPECT_EQ(watch.Wait(kEventDue), PortWake::Changed);
  // Other names in the tty's directory do not count.
  ASSERT_EQ(mkdir((ttys + "/other").c_str(), 0755), 0);
  EXPECT_EQ(watch.Wait(kNothingQueued), PortWake::TimedOut);
}

TEST_F(PortWatchTest, PortDirectoryRemovedAndMadeAgain) {
  Pty pty;
  ASSERT_FALSE(pty.slave.empty());
  ASSERT_EQ(symlink(pty.slave.c_str(), Link().c_str()), 0);
  PortWatch watch(Entry());
  ASSERT_TRUE(watch.Start()) << watch.failure();
  // udev removes the emptied directory with the last link.
  ASSERT_EQ(unlink(Link().c_str()), 0);
  ASSERT_EQ(rmdir(ports_.c_str()), 0);
  PortWake wake = watch.Wait(kEventDue);
  EXPECT_EQ(wake, PortWake::Changed);
  while (wake == PortWake::Changed) wake = watch.Wait(kNothingQueued);
  EXPECT_EQ(wake, PortWake::TimedOut) << watch.failure();

  ASSERT_EQ(mkdir(ports_.c_str(), 0755), 0);
  EXPECT_EQ(watch.Wait(kEventDue), PortWake::Changed);
  ASSERT_EQ(symlink(pty.slave.c_str(), Link().c_str()), 0);
  EXPECT_EQ(watch.Wait(kEventDue), PortWake::Changed);
  EXPECT_TRUE(PortEntryPresent(watch.entry()));
}

TEST_F(PortWatchTest, PortDirectoryMissingAtStartIsWaitedFor) {
  ASSERT_EQ(rmdir(ports_.c_str()), 0);
  Pty pty;
  ASSERT_FALSE(pty.slave.empty());
  PortWatch watch(Entry());
  ASSERT_TRUE(watch.Start()) << watch.failure();
  ASSERT_EQ(mkdir(ports_.c_str(), 0755), 0);
  EXPECT_EQ(watch.Wait(kEventDue), PortWake::Changed);
  ASSERT_EQ(symlink(pty.slave.c_str(), Link().c_str()), 0);
  EXPECT_EQ(watch.Wait(kEventDue), PortWake::Changed);
  EXPECT_TRUE(PortEntryPresent(watch.entry()));
}

TEST_F(PortWatchTest, WhatCannotBeWatchedSaysWhy) {
  struct Case {
    std::string directory;
    const char* reason;
  };
  const std::string file = root_ + "/file";
  const int fd = open(file.c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  close(fd);
  const Case cases[] = {
      {root_ + "/missing/ports", "nor its parent"},
      {file, "Not a directory"},
  };
  for (const Case& c : cases) {
    PortWatch watch({c.directory, "COM5"});
    EXPECT_FALSE(watch.Start()) << c.directory;
    EXPECT_FALSE(watch.watching());
    EXPECT_NE(watch.failure().find(c.directory), std::string::npos) << watch.failure();
    EXPECT_NE(watch.failure().find(c.reason), std::string::npos) << watch.failure();
    EXPECT_EQ(watch.Wait(kNothingQueued), PortWake::Failed);
  }
}

// An inotify instance for the first call only, then what a user who has used
// up their instances gets.
std::atomic<int> gInstancesLeft{0};
int InotifyInitWhileInstancesLast(int flags) {
  if (gInstancesLeft.fetch_sub(1) > 0) return inotify_init1(flags);
  errno = EMFILE;
  return -1;
}

TEST_F(PortWatchTest, ChangeIsToldWhenTheWatchCannotBeSetUpAgain) {
  Pty pty;
  ASSERT_FALSE(pty.slave.empty());
  ASSERT_EQ(symlink(pty.slave.c_str(), Link().c_str()), 0);
  gInstancesLeft = 1;
  PortWatch watch(Entry(), &InotifyInitWhileInstancesLast);
  ASSERT_TRUE(watch.Start()) << watch.failure();
  ASSERT_EQ(unlink(Link().c_str()), 0);
  EXPECT_EQ(watch.Wait(kEventDue), PortWake::Changed) << "the unplug is told";
  EXPECT_FALSE(watch.watching());
  EXPECT_NE(watch.failure().find("Too many open files"), std::string::npos) << watch.failure();
  EXPECT_EQ(watch.Wait(kNothingQueued), PortWake::Failed);
  EXPECT_FALSE(watch.Start());
  // Once an instance can be had, the watch starts again.
  gInstancesLeft = 1;
  ASSERT_TRUE(watch.Start()) << watch.failure();
  ASSERT_EQ(symlink(pty.slave.c_str(), Link().c_str()), 0);
  EXPECT_EQ(watch.Wait(kEventDue), PortWake::Changed);
  EXPECT_TRUE(PortEntryPresent(watch.entry()));
}

// SDSC_PORT_DIR is a symbolic link that is pointed at another directory
// (renamed into place, as tools replace links): the phone behind the new
// directory's entry is seen without any event in the directory watched.
TEST_F(PortWatchTest, PortDirectoryLinkPointedElsewhere) {
  Pty pty;
  ASSERT_FALSE(pty.slave.empty());
  const std::string first = root_ + "/first";
  const std::string second = root_ + "/second";
  const std::string link = root_ + "/link";
  ASSERT_EQ(mkdir(first.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(second.c_str(), 0755), 0);
  ASSERT_EQ(symlink(pty.slave.c_str(), (second + "/COM5").c_str()), 0);
  ASSERT_EQ(symlink("first", link.c_str()), 0);
  PortWatch watch({link, "COM5"});
  ASSERT_TRUE(watch.Start()) << watch.failure();
  EXPECT_FALSE(PortEntryPresent(watch.entry()));
  ASSERT_EQ(symlink("second", (root_ + "/link.new").c_str()), 0);
  ASSERT_EQ(rename((root_ + "/link.new").c_str(), link.c_str()), 0);
  EXPECT_EQ(watch.Wait(kEventDue), PortWake::Changed);
  EXPECT_TRUE(PortEntryPresent(watch.entry()));
  // Watched where it leads now: the entry's removal there is an event.
  ASSERT_EQ(unlink((second + "/COM5").c_str()), 0);
  EXPECT_EQ(watch.Wait(kEventDue), PortWake::Changed);
  EXPECT_FALSE(PortEntryPresent(watch.entry()));
  EXPECT_EQ(watch.Wait(kNothingQueued), PortWake::TimedOut);
}

// A file system mounted over the port directory, and taken away again, in a
// private mount namespace of a child process.
TEST_F(PortWatchTest, FileSystemMountedOverThePortDirectory) {
  Pty pty;
  ASSERT_FALSE(pty.slave.empty());
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // 77: no private mount namespace here; 1 and up: the step that failed.
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) _exit(77);
    PortWatch watch(Entry());
    if (!watch.Start()) _exit(1);
    if (mount("tmpfs", ports_.c_str(), "tmpfs", 0, "mode=0755") != 0) _exit(2);
    if (symlink(pty.slave.c_str(), Link().c_str()) != 0) _exit(3);
    if (watch.Wait(kEventDue) != PortWake::Changed) _exit(4);
    if (!PortEntryPresent(watch.entry())) _exit(5);
    if (umount(ports_.c_str()) != 0) _exit(6);
    if (watch.Wait(kEventDue) != PortWake::Changed) _exit(7);
    if (PortEntryPresent(watch.entry())) _exit(8);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace can be made here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the step that failed";
}

TEST_F(PortWatchTest, WakeFromAnotherThreadAndBeforeStart) {
  PortWatch early(Entry());
  early.Wake();
  ASSERT_TRUE(early.Start()) << early.failure();
  EXPECT_EQ(early.Wait(kEventDue), PortWake::Woken);
  EXPECT_EQ(early.Wait(kNothingQueued), PortWake::TimedOut) << "a wake-up counts once";

  PortWatch watch(Entry());
  ASSERT_TRUE(watch.Start()) << watch.failure();
  std::thread waker([&watch] { watch.Wake(); });
  EXPECT_EQ(watch.Wait(kEventDue), PortWake::Woken);
  waker.join();
  EXPECT_EQ(watch.Wait(milliseconds(20)), PortWake::TimedOut);
}

}  // namespace
}  // namespace sdsc::pcsc
