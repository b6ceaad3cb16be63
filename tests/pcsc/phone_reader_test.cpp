// A reader on the real library and the phone simulator, in process (so the
// sanitizer builds see the driver's code): power-up and ATR, APDUs and their
// limits, presence polls and the traffic they cause, the phone unplugged and
// back, failed power-ups, the two sharing modes; and the driver module's
// entry points as pcscd calls them.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/protocol.h"
#include "phone_reader.h"
#include "tests/support/phonesim_client.h"
#include "tests/support/test_env.h"

namespace sdsc::pcsc {
namespace {

using sdsc::test::PhoneSim;
using std::chrono::milliseconds;

const std::vector<uint8_t> kModelAtr = {0x3B, 0x9C, 0x13, 0x81, 0x31, 0xFE, 0x45, 0x80, 0x5A, 0x42,
                                        0x52, 0x45, 0x56, 0x4F, 0x58, 0x41, 0x20, 0x53, 0x4D, 0x35};
const std::vector<uint8_t> kSelectEcho = {0x00, 0xA4, 0x04, 0x00, 0x06, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x01};
const std::vector<uint8_t> kOk = {0x90, 0x00};
// Far longer than any exchange with the simulator takes.
constexpr milliseconds kLong{10000};

// The readers' clock, moved by the tests (from several threads in one).
std::atomic<Clock::rep> gNowTicks{0};
Clock::time_point FakeNow() { return Clock::time_point(Clock::duration(gNowTicks.load())); }
void Advance(milliseconds step) { gNowTicks += std::chrono::duration_cast<Clock::duration>(step).count(); }

size_t CountOf(const std::vector<uint32_t>& commands, uint32_t command) {
  return static_cast<size_t>(std::count(commands.begin(), commands.end(), command));
}

class PhoneReader : public ::testing::Test {
 protected:
  void SetUp() override {
    PhoneSim::Instance().Reset();
    PhoneSim::Instance().Do("phone COM5 name=NOKIA drive=E:");
    gNowTicks = Clock::now().time_since_epoch().count();
  }

  std::unique_ptr<Reader> Make(Sharing sharing, const char* name = "Symbian:E:-COM5") {
    auto reader = std::make_unique<Reader>(ReaderOptions{name, sharing}, &FakeNow);
    EXPECT_TRUE(reader->Open());
    EXPECT_TRUE(reader->WaitIdle(kLong));
    return reader;
  }

  static void PowerUp(Reader& reader) {
    uint8_t atr[kMaxAtr];
    size_t length = sizeof atr;
    ASSERT_EQ(reader.PowerUp(atr, &length), IFD_SUCCESS);
    ASSERT_EQ(std::vector<uint8_t>(atr, atr + length), kModelAtr);
  }

  static std::vector<uint8_t> Transmit(Reader& reader, const std::vector<uint8_t>& command, long expected) {
    std::vector<uint8_t> response(kMaxResponseApdu);
    size_t length = response.size();
    EXPECT_EQ(reader.Transmit(command.data(), command.size(), response.data(), &length), expected);
    response.resize(length);
    return response;
  }

  // Polls as pcscd does, every 400 ms for `ms`; the answers. A poll
  // answers from what the reader knows and may start a look at the phone,
  // which is let finish before the next poll.
  static std::vector<long> Poll(Reader& reader, int ms) {
    std::vector<long> answers;
    for (int t = 0; t < ms; t += 400) {
      Advance(milliseconds(400));
      answers.push_back(reader.Presence());
      EXPECT_TRUE(reader.WaitIdle(kLong));
    }
    return answers;
  }

  static std::vector<uint32_t> Commands() { return PhoneSim::Instance().Commands("COM5"); }
};

TEST_F(PhoneReader, PowerUpGivesTheCardsAtrAndPowerDownSendsNothing) {
  auto reader = Make(Sharing::Hold);
  PowerUp(*reader);
  EXPECT_EQ(reader->Atr(), kModelAtr);
  PhoneSim::Instance().ClearLog("COM5");
  EXPECT_EQ(reader->PowerDown(), IFD_SUCCESS);
  EXPECT_TRUE(reader->Atr().empty());
  EXPECT_TRUE(Commands().empty());
  // Still held: another program cannot have the port.
  std::string text;
  EXPECT_FALSE(PhoneSim::Instance().TryDo("hold COM5", &text));
}

TEST_F(PhoneReader, ApdusAndTheirLimits) {
  auto reader = Make(Sharing::Hold);
  // No session: nothing is sent.
  Transmit(*reader, kSelectEcho, IFD_ICC_NOT_PRESENT);
  PowerUp(*reader);
  EXPECT_EQ(Transmit(*reader, kSelectEcho, IFD_SUCCESS), kOk);

  // 4092 bytes: the echo's extended Lc with 4085 data bytes.
  std::vector<uint8_t> command = {0x80, 0x10, 0x00, 0x00, 0x00, 0x0F, 0xF5};
  for (int i = 0; i < 4085; ++i) command.push_back(static_cast<uint8_t>(i));
  ASSERT_EQ(command.size(), 4092u);
  std::vector<uint8_t> expected(command.begin() + 7, command.end());
  expected.insert(expected.end(), kOk.begin(), kOk.end());
  EXPECT_EQ(Transmit(*reader, command, IFD_SUCCESS), expected);

  // 4093 bytes: refused before anything reaches the phone.
  PhoneSim::Instance().ClearLog("COM5");
  command.push_back(0);
  Transmit(*reader, command, IFD_COMMUNICATION_ERROR);
  EXPECT_TRUE(Commands().empty());

  // A 4096-byte answer, and a buffer one byte short of it.
  const std::vector<uint8_t> longest = {0x80, 0x12, 0x0F, 0xFE, 0x00, 0x00, 0x00};
  EXPECT_EQ(Transmit(*reader, longest, IFD_SUCCESS).size(), 4096u);
  std::vector<uint8_t> response(4095);
  size_t length = response.size();
  EXPECT_EQ(reader->Transmit(longest.data(), longest.size(), response.data(), &length), IFD_ERROR_INSUFFICIENT_BUFFER);
  EXPECT_EQ(length, 0u);
}

TEST_F(PhoneReader, ResponseWithoutStatusWordIsATransmitError) {
  auto reader = Make(Sharing::Hold);
  PowerUp(*reader);
  for (const char* fault :
       {"fault COM5 transmit data-length=0 phase=2 times=1", "fault COM5 transmit data-length=1 phase=2 times=1"}) {
    SCOPED_TRACE(fault);
    PhoneSim::Instance().Do(fault);
    EXPECT_TRUE(Transmit(*reader, kSelectEcho, IFD_COMMUNICATION_ERROR).empty());
    // Like any failed command: the next poll looks at the phone.
    PhoneSim::Instance().ClearLog("COM5");
    EXPECT_EQ(Poll(*reader, 400), std::vector<long>{IFD_ICC_PRESENT});
    EXPECT_EQ(Commands(), std::vector<uint32_t>{SDSC_CMD_GET_SCIO_TYPE});
    EXPECT_EQ(Transmit(*reader, kSelectEcho, IFD_SUCCESS), kOk);
  }
}

// A phone that answers the probe but never the card's open, and one whose
// agent goes silent in a command: each holds up its own reader only. Its
// reader's calls return (a power-up after its bound, as failed; polls at
// once, showing no card), the other reader's session goes on, and closing
// the silent reader does not wait for its phone.
TEST_F(PhoneReader, SilentPhoneHoldsUpOnlyItsOwnReader) {
  PhoneSim::Instance().Do("phone COM6 name=SIX drive=F:");
  auto other = Make(Sharing::Hold, "Symbian:F:-COM6");
  PowerUp(*other);
  const ReaderWaits waits{milliseconds(300), milliseconds(300), milliseconds(100)};
  struct Case {
    Sharing sharing;
    const char* fault;
  };
  for (const Case c : {Case{Sharing::Hold, "fault COM5 open silent"}, Case{Sharing::GiveBack, "fault COM5 open silent"},
                       Case{Sharing::Hold, "fault COM5 reset-card silent"}}) {
    SCOPED_TRACE(c.fault + std::string(c.sharing == Sharing::Hold ? " hold" : " give-back"));
    PhoneSim::Instance().Do("phone COM5");
    PhoneSim::Instance().Do(c.fault);
    auto silent =
        std::make_unique<Reader>(ReaderOptions{"Symbian:E:-COM5", c.sharing}, &FakeNow, PresenceTiming{}, waits);
    ASSERT_TRUE(silent->Open());
    // A poll answers at once, whatever the phone does; the first asks for
    // a look.
    for (int i = 0; i < 3; ++i) {
      Advance(milliseconds(400));
      const long answer = silent->Presence();
      if (c.sharing == Sharing::GiveBack || std::string(c.fault).find("open") != std::string::npos) {
        EXPECT_EQ(answer, IFD_ICC_NOT_PRESENT);
      }
    }
    uint8_t atr[kMaxAtr];
    size_t length = sizeof atr;
    EXPECT_EQ(silent->PowerUp(atr, &length), IFD_ERROR_POWER_ACTION);
    // Removed while its phone does not answer.
    Advance(milliseconds(400));
    EXPECT_EQ(silent->Presence(), IFD_ICC_NOT_PRESENT);
    EXPECT_EQ(Transmit(*other, kSelectEcho, IFD_SUCCESS), kOk);
    EXPECT_EQ(Poll(*other, 400), std::vector<long>{IFD_ICC_PRESENT});
    // The unplug ends the library's wait for the phone; back, the phone is
    // found again.
    PhoneSim::Instance().Do("unplug COM5");
    EXPECT_TRUE(silent->WaitIdle(kLong));
    PhoneSim::Instance().Do("clear COM5");
    PhoneSim::Instance().Do("replug COM5");
    EXPECT_EQ(Poll(*silent, 4000).back(), IFD_ICC_PRESENT);
  }
  EXPECT_EQ(Transmit(*other, kSelectEcho, IFD_SUCCESS), kOk);
}

// The reader's pause points: its thread waits at the place the test named
// until the test lets it go.
struct PausePoints {
  std::mutex mutex;
  std::condition_variable changed;
  std::string holdAt;
  bool reached = false;
  bool released = false;
};
PausePoints gPause;

void PauseAt(const char* place) {
  std::unique_lock<std::mutex> lock(gPause.mutex);
  if (gPause.holdAt != place) return;
  gPause.reached = true;
  gPause.changed.notify_all();
  gPause.changed.wait(lock, [] { return gPause.released; });
  gPause.holdAt.clear();
}

void HoldAt(const char* place) {
  std::lock_guard<std::mutex> lock(gPause.mutex);
  gPause.holdAt = place;
  gPause.reached = gPause.released = false;
}

void AwaitHeld() {
  std::unique_lock<std::mutex> lock(gPause.mutex);
  gPause.changed.wait(lock, [] { return gPause.reached; });
}

void LetGo() {
  std::lock_guard<std::mutex> lock(gPause.mutex);
  gPause.released = true;
  gPause.changed.notify_all();
}

// The phone is unplugged while the library is connecting it, or resetting
// its card, for the reader: when the library's call returns, the reader
// shows no card and has no connection; the replug brings the card back.
TEST_F(PhoneReader, UnplugDuringAConnectOrAResetLeavesNoCard) {
  for (const char* place : {"connect-returned", "reset-returned"}) {
    SCOPED_TRACE(place);
    PhoneSim::Instance().Do("phone COM5 name=NOKIA drive=E:");
    const bool atConnect = std::string(place) == "connect-returned";
    HoldAt(atConnect ? place : "none yet");
    Reader reader(ReaderOptions{"Symbian:E:-COM5", Sharing::Hold}, &FakeNow, PresenceTiming{}, ReaderWaits{}, &PauseAt);
    ASSERT_TRUE(reader.Open());
    std::thread powerUp;
    long powerUpResult = IFD_SUCCESS;
    if (atConnect) {
      AwaitHeld();
    } else {
      ASSERT_TRUE(reader.WaitIdle(kLong));
      HoldAt(place);
      powerUp = std::thread([&] {
        uint8_t atr[kMaxAtr];
        size_t length = sizeof atr;
        powerUpResult = reader.PowerUp(atr, &length);
      });
      AwaitHeld();
    }
    // The library's call has returned; the port entry goes (seen by a
    // poll) before the reader takes in its result.
    reader.Presence();
    PhoneSim::Instance().Do("unplug COM5");
    EXPECT_EQ(reader.Presence(), IFD_ICC_NOT_PRESENT);
    LetGo();
    if (powerUp.joinable()) powerUp.join();
    ASSERT_TRUE(reader.WaitIdle(kLong));
    EXPECT_EQ(powerUpResult, atConnect ? IFD_SUCCESS : IFD_ERROR_POWER_ACTION);
    EXPECT_EQ(Poll(reader, 1200), std::vector<long>(3, IFD_ICC_NOT_PRESENT));
    EXPECT_TRUE(reader.Atr().empty());
    Transmit(reader, kSelectEcho, IFD_ICC_NOT_PRESENT);
    PhoneSim::Instance().Do("replug COM5");
    EXPECT_EQ(Poll(reader, 800).back(), IFD_ICC_PRESENT);
    PowerUp(reader);
    EXPECT_EQ(Transmit(reader, kSelectEcho, IFD_SUCCESS), kOk);
  }
}

TEST_F(PhoneReader, PollsCauseRareTrafficAndNoneDuringASession) {
  auto reader = Make(Sharing::Hold);
  PhoneSim::Instance().ClearLog("COM5");
  // Ten seconds of polls on an idle phone: 25 polls, 8 checks.
  for (long answer : Poll(*reader, 10000)) EXPECT_EQ(answer, IFD_ICC_PRESENT);
  std::vector<uint32_t> commands = Commands();
  EXPECT_EQ(commands.size(), 8u);
  EXPECT_EQ(CountOf(commands, SDSC_CMD_GET_SCIO_TYPE), commands.size());

  PowerUp(*reader);
  PhoneSim::Instance().ClearLog("COM5");
  for (long answer : Poll(*reader, 10000)) EXPECT_EQ(answer, IFD_ICC_PRESENT);
  EXPECT_TRUE(Commands().empty());

  // A failed command makes the next poll look.
  PhoneSim::Instance().Do("fault COM5 transmit status=0x00FD0199 times=1 phase=1");
  Transmit(*reader, kSelectEcho, IFD_COMMUNICATION_ERROR);
  PhoneSim::Instance().ClearLog("COM5");
  EXPECT_EQ(Poll(*reader, 400), std::vector<long>{IFD_ICC_PRESENT});
  EXPECT_EQ(Commands(), std::vector<uint32_t>{SDSC_CMD_GET_SCIO_TYPE});
  EXPECT_EQ(Transmit(*reader, kSelectEcho, IFD_SUCCESS), kOk);
}

TEST_F(PhoneReader, UnpluggedPhoneShowsRemovedAndComesBack) {
  auto reader = Make(Sharing::Hold);
  PowerUp(*reader);
  PhoneSim::Instance().Do("unplug COM5");
  // The session's next command fails, and the next poll's look finds the
  // phone gone (shown by the poll after it).
  Transmit(*reader, kSelectEcho, IFD_COMMUNICATION_ERROR);
  EXPECT_EQ(Poll(*reader, 800), (std::vector<long>{IFD_ICC_PRESENT, IFD_ICC_NOT_PRESENT}));
  // Absent: retried once a second, with nothing to reach meanwhile.
  EXPECT_EQ(Poll(*reader, 2000), std::vector<long>(5, IFD_ICC_NOT_PRESENT));
  // Back: found by a look within the second, shown by the poll after it.
  PhoneSim::Instance().Do("replug COM5");
  std::vector<long> answers = Poll(*reader, 1600);
  EXPECT_EQ(answers.back(), IFD_ICC_PRESENT);
  PowerUp(*reader);
  EXPECT_EQ(Transmit(*reader, kSelectEcho, IFD_SUCCESS), kOk);

  // Unplugged while idle: found by the next check, within 1.2 s of polls,
  // and shown by the poll after it.
  ASSERT_EQ(reader->PowerDown(), IFD_SUCCESS);
  PhoneSim::Instance().Do("unplug COM5");
  answers = Poll(*reader, 2000);
  EXPECT_EQ(answers.back(), IFD_ICC_NOT_PRESENT);
}

// Two phones' COM numbers swapped (the udev rule edited): the reader's port
// entry leads to another working tty. The reader follows at once: its card
// shows as removed at the next poll, the old phone's connection is given
// back, and the next session is the new phone's.
TEST_F(PhoneReader, ARePointedPortEntryIsFollowedAtOnce) {
  const std::vector<uint8_t> otherAtr = {0x3B, 0x02, 0x4F, 0x54};
  PhoneSim::Instance().Do("phone COM6 name=OTHER drive=E: atr=3B024F54");
  auto reader = Make(Sharing::Hold);
  PowerUp(*reader);
  const std::string ports = sdsc::test::GetEnv("SDSC_PORT_DIR");
  ASSERT_FALSE(ports.empty()) << "run under with-phonesim.sh";
  char target[4096] = {};
  ASSERT_GT(readlink((ports + "/COM6").c_str(), target, sizeof target - 1), 0);
  // As udev puts a link in place: made aside, renamed over the old one.
  ASSERT_EQ(symlink(target, (ports + "/COM5.new").c_str()), 0);
  ASSERT_EQ(rename((ports + "/COM5.new").c_str(), (ports + "/COM5").c_str()), 0);
  Advance(milliseconds(400));
  EXPECT_EQ(reader->Presence(), IFD_ICC_NOT_PRESENT);
  ASSERT_TRUE(reader->WaitIdle(kLong));
  EXPECT_EQ(CountOf(PhoneSim::Instance().Commands("COM5"), SDSC_CMD_CLOSE_CARD), 1u) << "the old phone's card closed";
  const std::vector<long> answers = Poll(*reader, 1600);
  EXPECT_EQ(answers.back(), IFD_ICC_PRESENT);
  uint8_t atr[kMaxAtr];
  size_t length = sizeof atr;
  ASSERT_EQ(reader->PowerUp(atr, &length), IFD_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(atr, atr + length), otherAtr);
  EXPECT_EQ(CountOf(PhoneSim::Instance().Commands("COM6"), SDSC_CMD_OPEN_CARD), 1u);
}

TEST_F(PhoneReader, FailedPowerUpsReportTheCardRemovedForLongerEachTime) {
  struct Case {
    const char* phone;
    const char* fault;
  };
  const Case cases[] = {
      // An answer to reset longer than PC/SC's 33 bytes.
      {"phone COM5 atr=3B00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF0011", ""},
      {"phone COM5", "fault COM5 reset-card status=0x00FD0199"},
      // Answers that are not built as an ATR: one byte; a TD chain that
      // runs past the end; a wrong check byte.
      {"phone COM5 atr=3B", ""},
      {"phone COM5 atr=3B8081", ""},
      {"phone COM5 atr=3B9C138131FE45805A425245564F584120534D36", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.phone + std::string(" ") + c.fault);
    PhoneSim::Instance().Reset();
    PhoneSim::Instance().Do(c.phone);
    if (c.fault[0] != '\0') PhoneSim::Instance().Do(c.fault);
    auto reader = Make(Sharing::Hold);
    for (int backoffMs : {1000, 2000, 4000}) {
      uint8_t atr[kMaxAtr];
      size_t length = sizeof atr;
      EXPECT_EQ(reader->PowerUp(atr, &length), IFD_ERROR_POWER_ACTION);
      EXPECT_TRUE(reader->Atr().empty());
      // Removed for the back-off, then looked at and, in the poll after
      // that look, present again for pcscd's next try.
      std::vector<long> answers = Poll(*reader, backoffMs + 400);
      EXPECT_EQ(std::count(answers.begin(), answers.end(), IFD_ICC_NOT_PRESENT), (backoffMs - 1) / 400 + 1);
      EXPECT_EQ(answers.back(), IFD_ICC_PRESENT);
    }
  }
  // A good card again: it powers up and the count starts afresh.
  PhoneSim::Instance().Reset();
  PhoneSim::Instance().Do("phone COM5");
  auto reader = Make(Sharing::Hold);
  PowerUp(*reader);
}

TEST_F(PhoneReader, GiveBackConnectsOnlyForASession) {
  auto reader = Make(Sharing::GiveBack);
  EXPECT_TRUE(Commands().empty()) << "nothing at channel creation";
  // The first poll visits: connects, and disconnects again; the next poll
  // shows what the visit found.
  EXPECT_EQ(Poll(*reader, 800), (std::vector<long>{IFD_ICC_NOT_PRESENT, IFD_ICC_PRESENT}));
  EXPECT_EQ(Commands(), (std::vector<uint32_t>{SDSC_CMD_OPEN_CARD, SDSC_CMD_CLOSE_CARD}));
  PhoneSim::Instance().Do("hold COM5");
  PhoneSim::Instance().Do("release COM5");

  PowerUp(*reader);
  std::string text;
  EXPECT_FALSE(PhoneSim::Instance().TryDo("hold COM5", &text)) << "the port is held during the session";
  EXPECT_EQ(Transmit(*reader, kSelectEcho, IFD_SUCCESS), kOk);
  PhoneSim::Instance().ClearLog("COM5");
  EXPECT_EQ(reader->PowerDown(), IFD_SUCCESS);
  EXPECT_EQ(Commands(), std::vector<uint32_t>{SDSC_CMD_CLOSE_CARD});
  PhoneSim::Instance().Do("hold COM5");

  // While another program holds the port the card cannot be reached.
  std::vector<long> answers = Poll(*reader, 2000);
  EXPECT_EQ(answers.back(), IFD_ICC_NOT_PRESENT);
  PhoneSim::Instance().Do("release COM5");
  answers = Poll(*reader, 1200);
  EXPECT_EQ(answers.back(), IFD_ICC_PRESENT);
}

TEST_F(PhoneReader, ClosingTheReaderClosesTheCard) {
  auto reader = Make(Sharing::Hold);
  PowerUp(*reader);
  PhoneSim::Instance().ClearLog("COM5");
  reader.reset();
  EXPECT_EQ(Commands(), std::vector<uint32_t>{SDSC_CMD_CLOSE_CARD});
  PhoneSim::Instance().Do("hold COM5");
}

TEST_F(PhoneReader, TwoReadersWorkInParallelWithTheirPolls) {
  PhoneSim::Instance().Do("phone COM6 name=SIX drive=F:");
  auto held = Make(Sharing::Hold);
  auto givenBack = Make(Sharing::GiveBack, "Symbian:F:-COM6");
  PowerUp(*held);
  PowerUp(*givenBack);
  // pcscd's threads: one client per reader, and each reader's polling
  // thread, all at once.
  std::atomic<bool> done{false};
  auto client = [](Reader* reader, int* failures) {
    if (Transmit(*reader, kSelectEcho, IFD_SUCCESS) != kOk) ++*failures;
    for (int i = 0; i < 30; ++i) {
      std::vector<uint8_t> command = {0x80, 0x10, 0x00, 0x00, static_cast<uint8_t>(i + 1)};
      std::vector<uint8_t> data(static_cast<size_t>(i + 1), static_cast<uint8_t>(i));
      command.insert(command.end(), data.begin(), data.end());
      data.insert(data.end(), kOk.begin(), kOk.end());
      if (Transmit(*reader, command, IFD_SUCCESS) != data) ++*failures;
    }
  };
  auto poller = [&done](Reader* reader, int* absent) {
    while (!done) {
      Advance(milliseconds(50));
      if (reader->Presence() != IFD_ICC_PRESENT) ++*absent;
      std::this_thread::yield();
    }
  };
  int failures[2] = {0, 0};
  int absent[2] = {0, 0};
  std::thread pollers[] = {std::thread(poller, held.get(), &absent[0]),
                           std::thread(poller, givenBack.get(), &absent[1])};
  std::thread clients[] = {std::thread(client, held.get(), &failures[0]),
                           std::thread(client, givenBack.get(), &failures[1])};
  for (std::thread& thread : clients) thread.join();
  done = true;
  for (std::thread& thread : pollers) thread.join();
  EXPECT_EQ(failures[0] + failures[1], 0);
  EXPECT_EQ(absent[0] + absent[1], 0);
}

// The module as pcscd loads it.
// The readers' own lock directory is a private one beside the test's (the
// default is pcscd's run-time directory); the library's is given back after
// each case.
class DriverModule : public ::testing::Test {
 protected:
  void SetUp() override {
    PhoneSim::Instance().Reset();
    PhoneSim::Instance().Do("phone COM5");
    libraryLocks_ = sdsc::test::GetEnv("SDSC_LOCK_DIR");
    ASSERT_FALSE(libraryLocks_.empty()) << "run under with-phonesim.sh";
    readerLocks_ = libraryLocks_ + "-pcscd";
    ASSERT_EQ(setenv("SDSC_PCSC_LOCK_DIR", readerLocks_.c_str(), 1), 0);
    const std::string path = sdsc::test::GetEnv("SDSC_IFD_DRIVER");
    ASSERT_FALSE(path.empty()) << "SDSC_IFD_DRIVER names the driver";
    module_ = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
  }
  void TearDown() override {
    if (module_ != nullptr) dlclose(module_);
    setenv("SDSC_LOCK_DIR", libraryLocks_.c_str(), 1);
    unsetenv("SDSC_PCSC_LOCK_DIR");
  }
  // Waits, a while at most, for what a reader's thread does.
  template <typename Predicate>
  static bool Eventually(Predicate done) {
    for (int i = 0; i < 1000; ++i) {
      if (done()) return true;
      std::this_thread::sleep_for(milliseconds(10));
    }
    return done();
  }
  template <typename F>
  F Get(const char* name) {
    void* symbol = dlsym(module_, name);
    EXPECT_NE(symbol, nullptr) << name;
    return reinterpret_cast<F>(symbol);
  }
  struct EntryPoints {
    RESPONSECODE (*create)(DWORD, LPSTR);
    RESPONSECODE (*close)(DWORD);
    RESPONSECODE (*capabilities)(DWORD, DWORD, PDWORD, PUCHAR);
    RESPONSECODE (*power)(DWORD, DWORD, PUCHAR, PDWORD);
    RESPONSECODE (*transmit)(DWORD, SCARD_IO_HEADER, PUCHAR, DWORD, PUCHAR, PDWORD, PSCARD_IO_HEADER);
    RESPONSECODE (*control)(DWORD, DWORD, PUCHAR, DWORD, PUCHAR, DWORD, LPDWORD);
    RESPONSECODE (*presence)(DWORD);
    RESPONSECODE (*protocol)(DWORD, DWORD, UCHAR, UCHAR, UCHAR, UCHAR);
  };
  EntryPoints Load() {
    return {Get<decltype(EntryPoints::create)>("IFDHCreateChannelByName"),
            Get<decltype(EntryPoints::close)>("IFDHCloseChannel"),
            Get<decltype(EntryPoints::capabilities)>("IFDHGetCapabilities"),
            Get<decltype(EntryPoints::power)>("IFDHPowerICC"),
            Get<decltype(EntryPoints::transmit)>("IFDHTransmitToICC"),
            Get<decltype(EntryPoints::control)>("IFDHControl"),
            Get<decltype(EntryPoints::presence)>("IFDHICCPresence"),
            Get<decltype(EntryPoints::protocol)>("IFDHSetProtocolParameters")};
  }
  void* module_ = nullptr;
  std::string libraryLocks_;
  std::string readerLocks_;
};

TEST_F(DriverModule, EntryPointsAsPcscdCallsThem) {
  for (const char* name : {"IFDHCreateChannelByName", "IFDHCreateChannel", "IFDHCloseChannel", "IFDHGetCapabilities",
                           "IFDHSetCapabilities", "IFDHPowerICC", "IFDHTransmitToICC", "IFDHICCPresence", "IFDHControl",
                           "IFDHSetProtocolParameters"}) {
    EXPECT_NE(dlsym(module_, name), nullptr) << name;
  }
  const auto [create, close, capabilities, power, transmit, control, presence, protocol] = Load();
  ASSERT_FALSE(HasFailure());

  char badName[] = "COM5";
  EXPECT_EQ(create(0x10000, badName), IFD_NO_SUCH_DEVICE);
  char name[] = "Symbian:E:-COM5";
  const DWORD lun = 0x20000;
  ASSERT_EQ(create(lun, name), IFD_SUCCESS);
  // The held reader connects on its own thread; polls show the card once it
  // has.
  EXPECT_TRUE(Eventually([&] { return presence(lun) == IFD_ICC_PRESENT; }));

  struct Capability {
    DWORD tag;
    UCHAR value;
  };
  for (const Capability c : {Capability{TAG_IFD_SIMULTANEOUS_ACCESS, 16}, Capability{TAG_IFD_THREAD_SAFE, 1},
                             Capability{TAG_IFD_SLOTS_NUMBER, 1}}) {
    UCHAR value = 0;
    DWORD length = 1;
    EXPECT_EQ(capabilities(lun, c.tag, &length, &value), IFD_SUCCESS) << c.tag;
    EXPECT_EQ(length, 1u);
    EXPECT_EQ(value, c.value) << c.tag;
  }
  UCHAR unused[4];
  DWORD unusedLength = sizeof unused;
  EXPECT_EQ(capabilities(lun, 0x7777, &unusedLength, unused), IFD_ERROR_TAG);

  UCHAR features[16];
  DWORD returned = 0;
  ASSERT_EQ(control(lun, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, features, sizeof features, &returned), IFD_SUCCESS);
  ASSERT_EQ(returned, 6u);
  EXPECT_EQ(features[0], FEATURE_GET_TLV_PROPERTIES);
  const DWORD propertiesCode =
      (DWORD{features[2]} << 24) | (DWORD{features[3]} << 16) | (features[4] << 8) | features[5];
  UCHAR properties[16];
  ASSERT_EQ(control(lun, propertiesCode, nullptr, 0, properties, sizeof properties, &returned), IFD_SUCCESS);
  ASSERT_EQ(returned, 6u);
  EXPECT_EQ(properties[0], PCSCv2_PART10_PROPERTY_dwMaxAPDUDataSize);
  EXPECT_EQ(properties[2] | (properties[3] << 8), 4083);
  EXPECT_EQ(control(lun, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, features, 5, &returned),
            IFD_ERROR_INSUFFICIENT_BUFFER);

  UCHAR atr[MAX_ATR_SIZE];
  DWORD atrLength = sizeof atr;
  ASSERT_EQ(power(lun, IFD_POWER_UP, atr, &atrLength), IFD_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(atr, atr + atrLength), kModelAtr);
  UCHAR tagAtr[MAX_ATR_SIZE];
  DWORD tagAtrLength = sizeof tagAtr;
  ASSERT_EQ(capabilities(lun, TAG_IFD_ATR, &tagAtrLength, tagAtr), IFD_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(tagAtr, tagAtr + tagAtrLength), kModelAtr);

  std::vector<UCHAR> command = kSelectEcho;
  UCHAR response[8];
  DWORD responseLength = sizeof response;
  SCARD_IO_HEADER sendPci{SCARD_PROTOCOL_T1, 0};
  SCARD_IO_HEADER recvPci{};
  ASSERT_EQ(transmit(lun, sendPci, command.data(), command.size(), response, &responseLength, &recvPci), IFD_SUCCESS);
  EXPECT_EQ(std::vector<uint8_t>(response, response + responseLength), kOk);

  PhoneSim::Instance().ClearLog("COM5");
  EXPECT_EQ(close(lun), IFD_SUCCESS);
  EXPECT_EQ(PhoneSim::Instance().Commands("COM5"), std::vector<uint32_t>{SDSC_CMD_CLOSE_CARD});
  EXPECT_EQ(presence(lun), IFD_NO_SUCH_DEVICE);

  // SDSC_PCSC_SHARING for the entries without an option: give-back sends
  // nothing when the channel is created; an unknown value refuses it.
  ASSERT_EQ(setenv("SDSC_PCSC_SHARING", "give-back", 1), 0);
  PhoneSim::Instance().ClearLog("COM5");
  EXPECT_EQ(create(lun, name), IFD_SUCCESS);
  EXPECT_TRUE(PhoneSim::Instance().Commands("COM5").empty());
  EXPECT_EQ(close(lun), IFD_SUCCESS);
  ASSERT_EQ(setenv("SDSC_PCSC_SHARING", "sometimes", 1), 0);
  EXPECT_EQ(create(lun, name), IFD_NO_SUCH_DEVICE);
  ASSERT_EQ(unsetenv("SDSC_PCSC_SHARING"), 0);

  // Held (the default): connected once the channel is created.
  PhoneSim::Instance().ClearLog("COM5");
  ASSERT_EQ(create(lun, name), IFD_SUCCESS);
  EXPECT_TRUE(Eventually([] { return !PhoneSim::Instance().Commands("COM5").empty(); }));
  EXPECT_EQ(PhoneSim::Instance().Commands("COM5"), std::vector<uint32_t>{SDSC_CMD_OPEN_CARD});
  PhoneSim::Instance().ClearLog("COM5");
  EXPECT_EQ(close(lun), IFD_SUCCESS);
  EXPECT_EQ(PhoneSim::Instance().Commands("COM5"), std::vector<uint32_t>{SDSC_CMD_CLOSE_CARD});
  EXPECT_EQ(presence(lun), IFD_NO_SUCH_DEVICE);
}

// pcscd's event thread for a reader, as pcsc-lite's eventhandler.c runs it:
// a presence poll, then the driver's wait, until pcscd stops it through the
// driver's stop function. The unplug and the replug of a phone whose card a
// client holds idle show at once, and the stop ends the wait.
TEST_F(DriverModule, EventThreadAsPcscdRunsIt) {
  const auto [create, close, capabilities, power, transmit, control, presence, protocol] = Load();
  ASSERT_FALSE(HasFailure());
  char name[] = "Symbian:E:-COM5";
  const DWORD lun = 0x30000;
  ASSERT_EQ(create(lun, name), IFD_SUCCESS);

  RESPONSECODE (*wait)(DWORD, int) = nullptr;
  RESPONSECODE (*stop)(DWORD) = nullptr;
  DWORD length = sizeof wait;
  ASSERT_EQ(capabilities(lun, TAG_IFD_POLLING_THREAD_WITH_TIMEOUT, &length, reinterpret_cast<PUCHAR>(&wait)),
            IFD_SUCCESS);
  ASSERT_EQ(length, sizeof wait);
  length = sizeof stop;
  ASSERT_EQ(capabilities(lun, TAG_IFD_STOP_POLLING_THREAD, &length, reinterpret_cast<PUCHAR>(&stop)), IFD_SUCCESS);
  ASSERT_EQ(length, sizeof stop);
  UCHAR killable = 1;
  length = 1;
  EXPECT_EQ(capabilities(lun, TAG_IFD_POLLING_THREAD_KILLABLE, &length, &killable), IFD_SUCCESS);
  EXPECT_EQ(killable, 0) << "pcscd asks the stop function instead of cancelling the thread";

  std::atomic<long> answer{-1};
  std::atomic<bool> ending{false};
  std::thread events([&, wait = wait, presence = presence] {
    for (;;) {
      answer = presence(lun);
      if (wait(lun, 600000) != IFD_SUCCESS) std::this_thread::sleep_for(milliseconds(400));
      if (ending) break;
    }
  });
  EXPECT_TRUE(Eventually([&] { return answer == IFD_ICC_PRESENT; }));
  UCHAR atr[MAX_ATR_SIZE];
  length = sizeof atr;
  ASSERT_EQ(power(lun, IFD_POWER_UP, atr, &length), IFD_SUCCESS);
  PhoneSim::Instance().Do("unplug COM5");
  EXPECT_TRUE(Eventually([&] { return answer == IFD_ICC_NOT_PRESENT; })) << "the unplug during a session";
  PhoneSim::Instance().Do("replug COM5");
  EXPECT_TRUE(Eventually([&] { return answer == IFD_ICC_PRESENT; })) << "the replug";

  ending = true;
  EXPECT_EQ(stop(lun), IFD_SUCCESS);
  events.join();
  EXPECT_EQ(close(lun), IFD_SUCCESS);
}

TEST_F(DriverModule, OnlySlotZeroOfAReaderIsADevice) {
  const auto [create, close, capabilities, power, transmit, control, presence, protocol] = Load();
  ASSERT_FALSE(HasFailure());

  char name[] = "Symbian:E:-COM5";
  // Reader 0's slot 0xFFFF, reader 2's slot 1: no such device, created or not.
  EXPECT_EQ(create(0xFFFF, name), IFD_NO_SUCH_DEVICE);
  EXPECT_EQ(create(0x20001, name), IFD_NO_SUCH_DEVICE);
  ASSERT_EQ(create(0x20000, name), IFD_SUCCESS);
  for (const DWORD lun : {DWORD{0x20001}, DWORD{0x2FFFF}}) {
    SCOPED_TRACE(lun);
    UCHAR value[MAX_ATR_SIZE];
    DWORD length = sizeof value;
    EXPECT_EQ(capabilities(lun, TAG_IFD_SLOTS_NUMBER, &length, value), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(presence(lun), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(power(lun, IFD_POWER_UP, value, &length), IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(protocol(lun, SCARD_PROTOCOL_T1, 0, 0, 0, 0), IFD_NO_SUCH_DEVICE);
    std::vector<UCHAR> command = kSelectEcho;
    UCHAR response[8];
    DWORD responseLength = sizeof response;
    SCARD_IO_HEADER pci{SCARD_PROTOCOL_T1, 0};
    EXPECT_EQ(transmit(lun, pci, command.data(), command.size(), response, &responseLength, nullptr),
              IFD_NO_SUCH_DEVICE);
    DWORD returned = 0;
    EXPECT_EQ(control(lun, CM_IOCTL_GET_FEATURE_REQUEST, nullptr, 0, response, sizeof response, &returned),
              IFD_NO_SUCH_DEVICE);
    EXPECT_EQ(close(lun), IFD_NO_SUCH_DEVICE);
  }
  EXPECT_EQ(close(0x20000), IFD_SUCCESS);
}

TEST_F(DriverModule, ReadersUseALockDirectoryOnlyTheirUserEnters) {
  const auto [create, close, capabilities, power, transmit, control, presence, protocol] = Load();
  ASSERT_FALSE(HasFailure());
  char name[] = "Symbian:E:-COM5";

  // Made when missing, mode 0700, with the lock files' directory in it; the
  // library's locks are taken there, through the descriptor the driver
  // holds it open at.
  ASSERT_EQ(create(0x10000, name), IFD_SUCCESS);
  const std::string given = sdsc::test::GetEnv("SDSC_LOCK_DIR");
  EXPECT_EQ(given.rfind("/proc/self/fd/", 0), 0u) << given;
  const std::string held = readerLocks_ + "/readers";
  struct stat status;
  struct stat reached;
  ASSERT_EQ(lstat(held.c_str(), &status), 0);
  ASSERT_EQ(stat(given.c_str(), &reached), 0) << given;
  EXPECT_EQ(status.st_ino, reached.st_ino);
  EXPECT_TRUE(S_ISDIR(status.st_mode));
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  ASSERT_EQ(lstat(readerLocks_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  const std::string listMutex = held + "/SDSC_LIST_MUTEX_AB6B823CA0BC97D7";
  EXPECT_TRUE(Eventually([&] { return access(listMutex.c_str(), F_OK) == 0; })) << "the held reader's connect";

  // Removed while the reader runs (a purge, a reboot's tmpfiles): made
  // again, private, before the reader next uses the library, which never
  // makes it open to everyone; the power-up works.
  ASSERT_EQ(std::system(("rm -rf '" + readerLocks_ + "'").c_str()), 0);
  UCHAR atr[MAX_ATR_SIZE];
  DWORD atrLength = sizeof atr;
  EXPECT_EQ(power(0x10000, IFD_POWER_UP, atr, &atrLength), IFD_SUCCESS);
  ASSERT_EQ(lstat(readerLocks_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  const std::string cosMutex = held + "/SDSC_COS_MUTEX_AB6B823CA0BC97D7SYMBIAN%3AE%3A-COM5";
  EXPECT_EQ(access(cosMutex.c_str(), F_OK), 0) << "the library's locks are in the new directory";

  // The lock files' directory opened to others while the reader runs, with
  // a file of theirs in it: closed to them again and cleared before the
  // reader next uses the library.
  ASSERT_EQ(chmod(held.c_str(), 01777), 0);
  const std::string theirs = held + "/theirs";
  ASSERT_EQ(rename(cosMutex.c_str(), theirs.c_str()), 0);
  atrLength = sizeof atr;
  EXPECT_EQ(power(0x10000, IFD_POWER_UP, atr, &atrLength), IFD_SUCCESS);
  ASSERT_EQ(lstat(held.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_NE(access(theirs.c_str(), F_OK), 0) << "cleared";
  EXPECT_EQ(access(cosMutex.c_str(), F_OK), 0) << "made again by the power-up's card command";
  EXPECT_EQ(close(0x10000), IFD_SUCCESS);

  // One of this user's that others may enter is closed to them.
  ASSERT_EQ(chmod(readerLocks_.c_str(), 0755), 0);
  ASSERT_EQ(create(0x10000, name), IFD_SUCCESS);
  ASSERT_EQ(lstat(readerLocks_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_EQ(close(0x10000), IFD_SUCCESS);

  // A symbolic link in its place is not followed: no reader.
  const std::string link = libraryLocks_ + "-link";
  ASSERT_EQ(symlink(readerLocks_.c_str(), link.c_str()), 0);
  ASSERT_EQ(setenv("SDSC_PCSC_LOCK_DIR", link.c_str(), 1), 0);
  EXPECT_EQ(create(0x10000, name), IFD_COMMUNICATION_ERROR);
  EXPECT_EQ(close(0x10000), IFD_NO_SUCH_DEVICE);
  unlink(link.c_str());
}

// Once a reader's thread runs inside the library (which reads the
// environment), creating another reader changes no environment: its trace
// option is not used, and said in pcscd's log.
TEST_F(DriverModule, ALaterReaderChangesNoEnvironment) {
  const auto [create, close, capabilities, power, transmit, control, presence, protocol] = Load();
  ASSERT_FALSE(HasFailure());
  char first[] = "Symbian:E:-COM5";
  ASSERT_EQ(create(0x10000, first), IFD_SUCCESS);
  const std::string traceBefore = sdsc::test::GetEnv("SDSC_TRACE", "(unset)");
  char** const environmentBefore = environ;
  const std::string trace = libraryLocks_ + "-trace";
  std::string second = "Symbian:E:-COM6@trace=" + trace;
  EXPECT_EQ(create(0x20000, second.data()), IFD_SUCCESS);
  EXPECT_EQ(environ, environmentBefore);
  EXPECT_EQ(sdsc::test::GetEnv("SDSC_TRACE", "(unset)"), traceBefore);
  EXPECT_EQ(close(0x20000), IFD_SUCCESS);
  EXPECT_EQ(close(0x10000), IFD_SUCCESS);
  EXPECT_NE(access(trace.c_str(), F_OK), 0);
}

// The configured lock directory made world-writable with the sticky bit, as
// a tmpfiles line copied from the shared lock directory would: nobody may
// make files in it, but never in the lock files' directory inside it, so
// that nobody can never hold a lock of the readers, not even before the
// next check; and the next use closes it again.
TEST_F(DriverModule, NobodyCannotTakeTheReadersLocksWhileTheirDirectoryIsOpen) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as nobody";
  const auto [create, close, capabilities, power, transmit, control, presence, protocol] = Load();
  ASSERT_FALSE(HasFailure());
  char name[] = "Symbian:E:-COM5";
  ASSERT_EQ(create(0x10000, name), IFD_SUCCESS);
  // The held reader's connect done, so that no use of the library comes
  // between the opening and nobody's attempt.
  ASSERT_TRUE(Eventually([&] { return presence(0x10000) == IFD_ICC_PRESENT; }));
  // Where the library takes the readers' locks: the held descriptor's
  // directory, by its path.
  const std::string given = sdsc::test::GetEnv("SDSC_LOCK_DIR");
  char resolved[4096] = {};
  ASSERT_NE(realpath(given.c_str(), resolved), nullptr) << given;
  const std::string held = resolved;
  const std::string parent = readerLocks_.substr(0, readerLocks_.rfind('/'));
  struct stat parentStatus;
  ASSERT_EQ(stat(parent.c_str(), &parentStatus), 0);
  ASSERT_EQ(chmod(parent.c_str(), parentStatus.st_mode | 0001), 0);
  ASSERT_EQ(chmod(readerLocks_.c_str(), 01777), 0);
  // nobody makes and locks what it can: the list mutex's name in both
  // directories. Only the configured one's succeeds, and it is no lock of
  // the readers.
  const std::string attempt =
      "setpriv --reuid=nobody --regid=nogroup --clear-groups /usr/bin/python3 -c '"
      "import fcntl, os, sys\n"
      "made = []\n"
      "for path in sys.argv[1:]:\n"
      "    try:\n"
      "        fd = os.open(path, os.O_RDONLY | os.O_CREAT, 0o666)\n"
      "        fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)\n"
      "        made.append(path)\n"
      "    except OSError:\n"
      "        pass\n"
      "print(\" \".join(made))' '" +
      readerLocks_ + "/SDSC_LIST_MUTEX_AB6B823CA0BC97D7' '" + held + "/SDSC_LIST_MUTEX_AB6B823CA0BC97D7' '" + held +
      "/SDSC_QUEUE_MUTEX'";
  FILE* out = popen(attempt.c_str(), "r");
  ASSERT_NE(out, nullptr);
  char line[4096] = {};
  const bool read = fgets(line, sizeof line, out) != nullptr;
  EXPECT_EQ(pclose(out), 0);
  ASSERT_TRUE(read);
  EXPECT_EQ(std::string(line), readerLocks_ + "/SDSC_LIST_MUTEX_AB6B823CA0BC97D7\n");
  // The next use of the library closes the configured directory again and
  // clears what nobody made in it; the reader is not held up.
  UCHAR atr[MAX_ATR_SIZE];
  DWORD atrLength = sizeof atr;
  EXPECT_EQ(power(0x10000, IFD_POWER_UP, atr, &atrLength), IFD_SUCCESS);
  struct stat status;
  ASSERT_EQ(lstat(readerLocks_.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 07777, 0700u);
  EXPECT_NE(access((readerLocks_ + "/SDSC_LIST_MUTEX_AB6B823CA0BC97D7").c_str(), F_OK), 0) << "cleared";
  EXPECT_EQ(close(0x10000), IFD_SUCCESS);
  chmod(parent.c_str(), parentStatus.st_mode & 07777);
}

}  // namespace
}  // namespace sdsc::pcsc
