// The reader driver's own decisions, without a phone: the result-code table,
// the structure of an answer to reset, the reader.conf options, when presence polls look at the phone, the
// back-off after failed power-ups, the control answers, and the repairs of
// the readers' lock directory while library calls run.
#include <gtest/gtest.h>

extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "atr_structure.h"
#include "brevoxa_sm.h"
#include "lock_directory.h"
#include "presence_tracker.h"
#include "reader_features.h"
#include "reader_options.h"
#include "result_mapping.h"

namespace sdsc::pcsc {
namespace {

using std::chrono::milliseconds;

TEST(ResultMapping, EveryLibraryResultHasItsIfdCode) {
  struct Case {
    uint32_t result;
    long ifd;
    bool gone;
  };
  const Case cases[] = {
      {SDSC_SUCCESS, IFD_SUCCESS, false},
      {SDSC_ERR_NOT_FOUND, IFD_ICC_NOT_PRESENT, true},
      {SDSC_ERR_DEVICE_REMOVED, IFD_ICC_NOT_PRESENT, true},
      {2, IFD_ICC_NOT_PRESENT, true},  // the port does not exist
      {5, IFD_ICC_NOT_PRESENT, true},  // another program holds the port
      {SDSC_ERR_COMMUNICATION, IFD_COMMUNICATION_ERROR, false},
      {SDSC_ERR_BUFFER_TOO_SMALL, IFD_ERROR_INSUFFICIENT_BUFFER, false},
      {SDSC_ERR_INVALID_PARAMETER, IFD_COMMUNICATION_ERROR, false},
      {SDSC_ERR_NO_MEMORY, IFD_COMMUNICATION_ERROR, false},
      {0x00FD0101u, IFD_COMMUNICATION_ERROR, false},  // an agent's status word
      {0xFFFFFFFFu, IFD_COMMUNICATION_ERROR, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IfdResponseFor(c.result), c.ifd) << std::hex << c.result;
    EXPECT_EQ(MeansPhoneGone(c.result), c.gone) << std::hex << c.result;
  }
}

TEST(AtrStructure, WellFormedAnswersToReset) {
  struct Case {
    std::vector<uint8_t> atr;
    bool wellFormed;
  };
  const Case cases[] = {
      // The simulated card's: TA1, TD1 (T=1), TD2 (T=1), TA3 TB3, 12
      // historical bytes, TCK.
      {{0x3B, 0x9C, 0x13, 0x81, 0x31, 0xFE, 0x45, 0x80, 0x5A, 0x42,
        0x52, 0x45, 0x56, 0x4F, 0x58, 0x41, 0x20, 0x53, 0x4D, 0x35},
       true},
      {{0x3B, 0x00}, true},                     // T=0 only: no TCK
      {{0x3F, 0x02, 0x41, 0x42}, true},         // inverse convention, two historical bytes
      {{0x3B, 0x80, 0x01, 0x81}, true},         // TD1 T=1: TCK 80^01 = 81
      {{0x3B, 0x90, 0x11, 0x00}, true},         // TA1, TD1 T=0: no TCK
      {{}, false},                              // nothing
      {{0x3B}, false},                          // TS alone
      {{0x3A, 0x00}, false},                    // no such convention
      {{0x3B, 0x02, 0x41}, false},              // a historical byte missing
      {{0x3B, 0x00, 0x41}, false},              // a byte too many
      {{0x3B, 0x80, 0x81}, false},              // TD1 announces TD2, which is missing
      {{0x3B, 0x80, 0x01}, false},              // TD1 T=1 and no TCK
      {{0x3B, 0x80, 0x01, 0x80}, false},        // wrong TCK
      {{0x3B, 0xF0, 0x11, 0x22, 0x33}, false},  // TA1 TB1 TC1 TD1 announced, TD1 missing
      {{0x3B, 0x80, 0x80, 0x0F, 0x0F}, true},   // TD1 T=0, TD2 T=15: TCK required
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsWellFormedAtr(c.atr.data(), c.atr.size()), c.wellFormed) << ::testing::PrintToString(c.atr);
  }
  EXPECT_FALSE(IsWellFormedAtr(nullptr, 2));
}

TEST(ReaderOptions, DeviceNamesAndSharing) {
  struct Case {
    const char* deviceName;
    const char* environment;
    bool valid;
    const char* name;
    Sharing sharing;
  };
  const Case cases[] = {
      {"Symbian:E:-COM5", nullptr, true, "Symbian:E:-COM5", Sharing::Hold},
      {"Symbian:E:-COM5@sharing=give-back", nullptr, true, "Symbian:E:-COM5", Sharing::GiveBack},
      {"Symbian:E:-COM5@sharing=hold", "give-back", true, "Symbian:E:-COM5", Sharing::Hold},
      {"Symbian:E:-COM5", "give-back", true, "Symbian:E:-COM5", Sharing::GiveBack},
      {"Symbian:E:-COM5", "", true, "Symbian:E:-COM5", Sharing::Hold},
      {"Symbian:F:-COM255", "hold", true, "Symbian:F:-COM255", Sharing::Hold},
      {"Symbian:E:-COM5", "sometimes", false, "", Sharing::Hold},
      {"Symbian:E:-COM5@sharing=sometimes", nullptr, false, "", Sharing::Hold},
      {"Symbian:E:-COM5@speed=9600", nullptr, false, "", Sharing::Hold},
      {"Symbian:E:-COM5@", nullptr, false, "", Sharing::Hold},
      {"Symbian:E:-", nullptr, false, "", Sharing::Hold},
      {"COM5", nullptr, false, "", Sharing::Hold},
      {"", nullptr, false, "", Sharing::Hold},
      {"@sharing=hold", nullptr, false, "", Sharing::Hold},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto options = ParseReaderOptions(c.deviceName, c.environment, &why);
    ASSERT_EQ(options.has_value(), c.valid) << c.deviceName;
    // A refused entry says why, for pcscd's log.
    if (!c.valid) {
      EXPECT_FALSE(why.empty()) << c.deviceName;
      continue;
    }
    EXPECT_EQ(options->deviceName, c.name);
    EXPECT_EQ(options->sharing, c.sharing) << c.deviceName;
  }
  EXPECT_FALSE(ParseReaderOptions(nullptr, nullptr).has_value());
  // An unknown SDSC_PCSC_SHARING is named in pcscd's log.
  std::string why;
  EXPECT_FALSE(ParseReaderOptions("Symbian:E:-COM5", "sometimes", &why).has_value());
  EXPECT_EQ(why, "SDSC_PCSC_SHARING=\"sometimes\" is neither hold nor give-back");
  EXPECT_FALSE(ParseReaderOptions(std::string(100, 'x').append(":E:-COM5").c_str(), nullptr).has_value());
}

TEST(ReaderOptions, TraceFile) {
  struct Case {
    const char* deviceName;
    bool valid;
    const char* traceFile;
    Sharing sharing;
  };
  const Case cases[] = {
      {"Symbian:E:-COM5", true, "", Sharing::Hold},
      {"Symbian:E:-COM5@trace=/var/log/sdsc-trace", true, "/var/log/sdsc-trace", Sharing::Hold},
      {"Symbian:E:-COM5@trace=/tmp/t@sharing=give-back", true, "/tmp/t", Sharing::GiveBack},
      {"Symbian:E:-COM5@sharing=give-back@trace=/tmp/t", true, "/tmp/t", Sharing::GiveBack},
      {"Symbian:E:-COM5@trace=", false, "", Sharing::Hold},
      {"Symbian:E:-COM5@trace=relative/file", false, "", Sharing::Hold},
  };
  for (const Case& c : cases) {
    std::string why;
    const auto options = ParseReaderOptions(c.deviceName, nullptr, &why);
    ASSERT_EQ(options.has_value(), c.valid) << c.deviceName;
    if (!c.valid) {
      EXPECT_NE(why.find("absolute path"), std::string::npos) << why;
      continue;
    }
    EXPECT_EQ(options->deviceName, "Symbian:E:-COM5");
    EXPECT_EQ(ReaderTraceFile(c.deviceName), c.traceFile) << c.deviceName;
    EXPECT_EQ(options->sharing, c.sharing) << c.deviceName;
  }
}

class Tracker : public ::testing::Test {
 protected:
  Clock::time_point At(int ms) const { return start_ + milliseconds(ms); }
  const Clock::time_point start_ = Clock::now();
};

TEST_F(Tracker, HeldIdlePhoneIsCheckedRarely) {
  PresenceTracker tracker(Sharing::Hold);
  tracker.Observed(At(0), true);
  // pcscd's 400 ms polls over ten seconds: a check only every 1.2 s.
  int checks = 0;
  int polls = 0;
  for (int t = 400; t <= 10000; t += 400, ++polls) {
    const PresenceStep step = tracker.Next(At(t), true, false);
    ASSERT_TRUE(step == PresenceStep::Check || step == PresenceStep::ReportPresent);
    if (step == PresenceStep::Check) {
      ++checks;
      tracker.Observed(At(t), true);
    }
  }
  EXPECT_EQ(polls, 25);
  EXPECT_EQ(checks, 8);
}

TEST_F(Tracker, SessionIsPresentUntilACommandFails) {
  PresenceTracker tracker(Sharing::Hold);
  tracker.Observed(At(0), true);
  for (int t = 0; t <= 60000; t += 400) EXPECT_EQ(tracker.Next(At(t), true, true), PresenceStep::ReportPresent);
  tracker.CommandFailed();
  EXPECT_EQ(tracker.Next(At(60400), true, true), PresenceStep::Check);
  tracker.Observed(At(60400), true);
  EXPECT_EQ(tracker.Next(At(60800), true, true), PresenceStep::ReportPresent);
}

TEST_F(Tracker, AbsentPhoneIsRetriedAtALimitedRate) {
  struct Case {
    Sharing sharing;
    PresenceStep look;
  };
  for (const Case c : {Case{Sharing::Hold, PresenceStep::Connect}, Case{Sharing::GiveBack, PresenceStep::Visit}}) {
    PresenceTracker tracker(c.sharing);
    EXPECT_EQ(tracker.Next(At(0), false, false), c.look) << "nothing known yet";
    tracker.Observed(At(0), false);
    EXPECT_EQ(tracker.Next(At(400), false, false), PresenceStep::ReportAbsent);
    EXPECT_EQ(tracker.Next(At(800), false, false), PresenceStep::ReportAbsent);
    EXPECT_EQ(tracker.Next(At(1000), false, false), c.look);
  }
}

// A phone whose port is there but where nothing answers (its agent not
// running) costs each retry a probe's read time: it is retried less and less
// often, up to a limit, from the shortest interval again when it answers or
// its port entry changes.
TEST_F(Tracker, SilentPhoneIsRetriedLessOftenUntilItsPortEntryChanges) {
  for (const Sharing sharing : {Sharing::Hold, Sharing::GiveBack}) {
    PresenceTracker tracker(sharing);
    // The times of the looks, each finding no phone, over two minutes.
    std::vector<int> looks;
    for (int t = 0; t <= 120000; t += 400) {
      if (tracker.Next(At(t), false, false) == PresenceStep::ReportAbsent) continue;
      looks.push_back(t);
      tracker.Observed(At(t), false);
    }
    const std::vector<int> expected = {0, 1200, 3200, 7200, 15200, 31200, 47200, 63200, 79200, 95200, 111200};
    EXPECT_EQ(looks, expected);
    // The port entry came back: looked at now, and again after the shortest
    // interval.
    tracker.LookRequested();
    EXPECT_NE(tracker.Next(At(120400), false, false), PresenceStep::ReportAbsent);
    tracker.Observed(At(120400), false);
    EXPECT_EQ(tracker.Next(At(121200), false, false), PresenceStep::ReportAbsent);
    EXPECT_NE(tracker.Next(At(121600), false, false), PresenceStep::ReportAbsent);
    // A phone that answers starts the count again.
    tracker.Observed(At(121600), false);
    tracker.Observed(At(123600), true);
    tracker.Observed(At(125600), false);
    EXPECT_EQ(tracker.LookDue(false, false), At(126600));
  }
}

TEST_F(Tracker, GiveBackIdlePhoneIsVisitedAndAnsweredFromMemory) {
  PresenceTracker tracker(Sharing::GiveBack);
  tracker.Observed(At(0), true);
  EXPECT_EQ(tracker.Next(At(400), false, false), PresenceStep::ReportPresent);
  EXPECT_EQ(tracker.Next(At(1200), false, false), PresenceStep::ReportPresent);
  EXPECT_EQ(tracker.Next(At(1600), false, false), PresenceStep::Visit);
  // A session holds the connection: no visits.
  EXPECT_EQ(tracker.Next(At(5000), true, true), PresenceStep::ReportPresent);
}

TEST_F(Tracker, FailedPowerUpsBackOffDoublingUpToALimit) {
  PresenceTracker tracker(Sharing::Hold);
  tracker.Observed(At(0), true);
  int t = 0;
  const int expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 32000};
  for (int backoff : expected) {
    tracker.PowerUpFailed(At(t));
    EXPECT_FALSE(tracker.present());
    EXPECT_EQ(tracker.Next(At(t + 1), true, false), PresenceStep::ReportAbsent);
    EXPECT_EQ(tracker.Next(At(t + backoff - 1), true, false), PresenceStep::ReportAbsent);
    // Then the phone is looked at at once, so the card shows again.
    EXPECT_EQ(tracker.Next(At(t + backoff), true, false), PresenceStep::Check) << backoff;
    EXPECT_EQ(tracker.Next(At(t + backoff), false, false), PresenceStep::Connect) << backoff;
    tracker.Observed(At(t + backoff), true);
    t += backoff + 100;
  }
  // A good power-up starts the count afresh.
  tracker.PowerUpSucceeded();
  tracker.PowerUpFailed(At(t));
  EXPECT_EQ(tracker.backoffUntil(), At(t + 1000));
}

// The event thread sleeps until LookDue: that is when pcscd's 400 ms polls
// would have met the first look, to the millisecond.
TEST_F(Tracker, LookDueIsWhenTheNextPollWouldLook) {
  struct Case {
    const char* name;
    Sharing sharing;
    bool connected, session, present;
    void (*before)(PresenceTracker&, Clock::time_point);
  };
  const auto none = [](PresenceTracker&, Clock::time_point) {};
  const Case cases[] = {
      {"held idle phone", Sharing::Hold, true, false, true, none},
      {"absent phone", Sharing::Hold, false, false, false, none},
      {"give-back idle phone", Sharing::GiveBack, false, false, true, none},
      {"failed power-up", Sharing::Hold, true, false, true,
       [](PresenceTracker& t, Clock::time_point at) { t.PowerUpFailed(at); }},
      {"session, a command failed", Sharing::Hold, true, true, true,
       [](PresenceTracker& t, Clock::time_point) { t.CommandFailed(); }},
      {"port entry replaced", Sharing::Hold, false, false, false,
       [](PresenceTracker& t, Clock::time_point) { t.LookRequested(); }},
  };
  for (const Case& c : cases) {
    PresenceTracker tracker(c.sharing);
    tracker.Observed(At(0), c.present);
    c.before(tracker, At(0));
    const Clock::time_point due = tracker.LookDue(c.connected, c.session);
    int firstLook = -1;
    for (int t = 0; t <= 40000 && firstLook < 0; ++t) {
      const PresenceStep step = tracker.Next(At(t), c.connected, c.session);
      if (step != PresenceStep::ReportPresent && step != PresenceStep::ReportAbsent) firstLook = t;
    }
    ASSERT_GE(firstLook, 0) << c.name;
    EXPECT_EQ(std::max(due, At(0)), At(firstLook)) << c.name;
  }
  // A session on a connected phone looks only when told to.
  PresenceTracker tracker(Sharing::Hold);
  tracker.Observed(At(0), true);
  EXPECT_EQ(tracker.LookDue(true, true), Clock::time_point::max());
  EXPECT_EQ(PresenceTracker(Sharing::Hold).LookDue(false, false), Clock::time_point::min()) << "nothing known yet";
}

TEST(ReaderFeatures, FeatureListAndProperties) {
  const uint32_t code = TlvPropertiesControlCode();
  EXPECT_EQ(code, 0x42000000u + 0x330000u + FEATURE_GET_TLV_PROPERTIES);
  const std::vector<uint8_t> features{FEATURE_GET_TLV_PROPERTIES, 4, 0x42, 0x33, 0x00, 0x12};
  EXPECT_EQ(FeatureList(), features);
  // dwMaxAPDUDataSize 4083 (0x0FF3), little-endian.
  const std::vector<uint8_t> properties{10, 4, 0xF3, 0x0F, 0x00, 0x00};
  EXPECT_EQ(TlvProperties(), properties);
}

// A library call under way may hold a lock file of the held directory: a
// repair that removed it, or put another directory in the held one's place,
// would let the next caller take the same mutex at once. Both wait until no
// call runs; meanwhile the directory is closed to others at once.
TEST(LockDirectoryRepairs, WaitUntilNoLibraryCallRuns) {
  const char* tmp = std::getenv("TMPDIR");
  std::string work = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sdsc-lock-repairs.XXXXXX";
  ASSERT_NE(mkdtemp(work.data()), nullptr);
  const std::string top = work + "/sdsc";
  ASSERT_EQ(setenv(kLockDirectoryEnvironment, top.c_str(), 1), 0);
  std::string why;
  ASSERT_TRUE(UsePrivateLockDirectory(&why)) << why;
  const std::string given = std::getenv("SDSC_LOCK_DIR");
  const std::string held = top + "/" + kHeldLockDirectoryName;
  const std::string lockFile = held + "/SDSC_LIST_MUTEX_AB6B823CA0BC97D7";
  struct stat status;
  auto mode = [&](const std::string& path) { return lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0; };
  {
    // A call that holds the list mutex's lock file.
    const LockDirectoryUse call;
    ASSERT_TRUE(call.usable());
    std::ofstream(lockFile).put('\n');
    ASSERT_EQ(chmod(held.c_str(), 0777), 0);
    // A presence poll meanwhile: closed at once, the lock file kept.
    EXPECT_TRUE(KeepPrivateLockDirectory());
    EXPECT_EQ(mode(held), 0700u);
    EXPECT_EQ(access(lockFile.c_str(), F_OK), 0) << "a lock file removed under a call";
  }
  {
    // The next call, with none under way: cleared before it.
    const LockDirectoryUse call;
    EXPECT_TRUE(call.usable());
    EXPECT_NE(access(lockFile.c_str(), F_OK), 0);
    std::ofstream(lockFile).put('\n');
    // Removed (a purge) while the call runs: another call meanwhile is not
    // given a new directory, and its locks fail in the removed one.
    ASSERT_EQ(std::system(("rm -rf '" + top + "'").c_str()), 0);
    EXPECT_FALSE(KeepPrivateLockDirectory());
    const LockDirectoryUse other;
    EXPECT_FALSE(other.usable());
    ASSERT_EQ(stat(given.c_str(), &status), 0);
    EXPECT_EQ(status.st_nlink, 0u) << "the removed directory is still the held one";
  }
  // No call runs: made again, private, at the same descriptor.
  {
    const LockDirectoryUse call;
    EXPECT_TRUE(call.usable());
  }
  EXPECT_EQ(mode(top), 0700u);
  EXPECT_EQ(mode(held), 0700u);
  struct stat reached;
  ASSERT_EQ(stat(given.c_str(), &reached), 0);
  ASSERT_EQ(lstat(held.c_str(), &status), 0);
  EXPECT_EQ(reached.st_ino, status.st_ino);
  unsetenv(kLockDirectoryEnvironment);
  EXPECT_EQ(std::system(("rm -rf '" + work + "'").c_str()), 0);
}

}  // namespace
}  // namespace sdsc::pcsc
