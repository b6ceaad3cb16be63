// The POSIX port layer on local ptys: how COMn names map to the port
// directory, what is refused there, raw 115200 8N1, the COMMTIMEOUTS
// meaning, that nothing written is lost or waited for in vain, and that a
// line which takes nothing costs no more than its time-outs.
// Exclusivity is tested in both builds (serial_channel_test.cpp).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "link/protocol.h"
#include "link/serial_channel.h"
#include "platform/serial_port.h"

namespace sdsc {
namespace {

using namespace platform;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// A port directory of its own, inside a private parent (a name that climbs
// out of the port directory lands there), with a pty linked as COM7; the
// test holds the pty's far side.
class PtyPortTest : public testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/sdsc-ports-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    parent_ = pattern;
    directory_ = parent_ + "/ports";
    ASSERT_EQ(::mkdir(directory_.c_str(), 0700), 0);
    ::setenv("SDSC_PORT_DIR", directory_.c_str(), 1);
    OpenPty("COM7");
  }
  void TearDown() override {
    if (far_ >= 0) ::close(far_);
    std::system(("rm -rf " + parent_).c_str());
    ::unsetenv("SDSC_PORT_DIR");
  }

  void OpenPty(const std::string& entry) {
    int near = -1;
    char name[128];
    ASSERT_EQ(::openpty(&far_, &near, name, nullptr, nullptr), 0);
    ::close(near);
    ttyName_ = name;
    ASSERT_EQ(::symlink(name, Entry(entry).c_str()), 0);
  }
  std::string Entry(const std::string& entry) const { return directory_ + "/" + entry; }

  // Everything the far side receives within waitMs, at least min bytes.
  Bytes ReadFar(size_t min, int waitMs) {
    Bytes got;
    auto start = Clock::now();
    while (got.size() < min && MillisecondsSince(start) < waitMs) {
      uint8_t chunk[4096];
      ssize_t n = ::read(far_, chunk, sizeof chunk);
      if (n > 0) got.insert(got.end(), chunk, chunk + n);
    }
    return got;
  }

  std::string parent_;
  std::string directory_;
  std::string ttyName_;
  int far_ = -1;
};

TEST_F(PtyPortTest, OpensTheEntryOfTheNameInAnyLetterCase) {
  for (const char* name : {"COM7", "com7", "Com7"}) {
    SerialChannel channel;
    EXPECT_EQ(channel.Open(name, SDSC_PROFILE_PROBE), 0u) << name;
    EXPECT_TRUE(channel.IsOpen());
  }
}

TEST_F(PtyPortTest, SetsRaw115200EightNoneOne) {
  // Opened before the channel makes the tty exclusive, which refuses any
  // later open but root's.
  int probe = ::open(ttyName_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(probe, 0);
  SerialChannel channel;
  ASSERT_EQ(channel.Open("COM7", SDSC_PROFILE_COMMAND), 0u);
  termios line;
  ASSERT_EQ(::tcgetattr(probe, &line), 0);
  ::close(probe);
  EXPECT_EQ(::cfgetispeed(&line), speed_t(B115200));
  EXPECT_EQ(::cfgetospeed(&line), speed_t(B115200));
  EXPECT_EQ(line.c_cflag & CSIZE, tcflag_t(CS8));
  EXPECT_EQ(line.c_cflag & (PARENB | CSTOPB), 0u);
  EXPECT_EQ(line.c_lflag & (ICANON | ECHO | ISIG), 0u);
  EXPECT_EQ(line.c_oflag & OPOST, 0u);
  EXPECT_EQ(line.c_iflag & (ICRNL | IXON), 0u);
}

struct RefusedEntry {
  const char* name;
  void (*make)(const std::string& path);
  uint32_t code;
};
void PrintTo(const RefusedEntry& entry, std::ostream* out) { *out << entry.name; }

const RefusedEntry kRefusedEntries[] = {
    {"Missing", [](const std::string&) {}, SDSC_WIN_ERROR_FILE_NOT_FOUND},
    {"DanglingLink", [](const std::string& p) { ASSERT_EQ(::symlink("/nonexistent/tty", p.c_str()), 0); },
     SDSC_WIN_ERROR_FILE_NOT_FOUND},
    {"RegularFile", [](const std::string& p) { std::ofstream(p) << "keep"; }, SDSC_WIN_ERROR_INVALID_FUNCTION},
    {"Fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, SDSC_WIN_ERROR_INVALID_FUNCTION},
    {"Directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
     SDSC_WIN_ERROR_INVALID_FUNCTION},
    // A character device that is no tty.
    {"NullDevice", [](const std::string& p) { ASSERT_EQ(::symlink("/dev/null", p.c_str()), 0); },
     SDSC_WIN_ERROR_INVALID_FUNCTION},
};

class RefusedEntryTest : public PtyPortTest, public testing::WithParamInterface<RefusedEntry> {};

TEST_P(RefusedEntryTest, IsNotAPort) {
  std::string path = Entry("COM9");
  GetParam().make(path);
  SerialChannel channel;
  auto start = Clock::now();
  EXPECT_EQ(channel.Open("COM9", SDSC_PROFILE_PROBE), GetParam().code);
  EXPECT_LT(MillisecondsSince(start), 1000);
  EXPECT_FALSE(channel.IsOpen());
  struct stat status;
  if (::lstat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode)) {
    std::ifstream file(path);
    std::stringstream content;
    content << file.rdbuf();
    EXPECT_EQ(content.str(), "keep");
  }
}

INSTANTIATE_TEST_SUITE_P(Entries, RefusedEntryTest, testing::ValuesIn(kRefusedEntries),
                         [](const testing::TestParamInfo<RefusedEntry>& info) { return std::string(info.param.name); });

TEST_F(PtyPortTest, NameOutsideThePortRangeReachesNothing) {
  // Entries that such names could reach if they were used as paths.
  OpenPty("COM0");
  ASSERT_EQ(::mkdir(Entry("COM5").c_str(), 0700), 0);
  ASSERT_EQ(::symlink(ttyName_.c_str(), Entry("COM5/x").c_str()), 0);
  ASSERT_EQ(::symlink(ttyName_.c_str(), (directory_ + "/../x").c_str()), 0);
  for (const char* name : {"COM0", "COM256", "COM007", "COM5/x", "../x", "COM", "", "LPT1", "COM7 "}) {
    SerialPort* port = nullptr;
    EXPECT_EQ(OpenSerialPort(name, &port), SDSC_WIN_ERROR_FILE_NOT_FOUND) << name;
    EXPECT_EQ(port, nullptr);
  }
  ::unlink((directory_ + "/../x").c_str());
}

TEST_F(PtyPortTest, DefaultPortDirectoryIsDevSdsc) {
  ::unsetenv("SDSC_PORT_DIR");
  struct stat status;
  if (::stat("/dev/sdsc/COM255", &status) == 0) GTEST_SKIP() << "this machine has a COM255";
  SerialPort* port = nullptr;
  EXPECT_EQ(OpenSerialPort("COM255", &port), SDSC_WIN_ERROR_FILE_NOT_FOUND);
}

// The tty's TIOCEXCL flag as another open of it sees it: 1, 0, or -1.
int ExclusiveFlag(const std::string& tty) {
  const int fd = ::open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return -1;
  int exclusive = -1;
  if (::ioctl(fd, TIOCGEXCL, &exclusive) != 0) exclusive = -1;
  ::close(fd);
  return exclusive;
}

struct ExclusivityCase {
  const char* what;
  bool leftBehind;  // another program set TIOCEXCL before
  bool keepOpen;    // looked at while the channel holds the port
};
void PrintTo(const ExclusivityCase& c, std::ostream* out) { *out << c.what; }

class ExclusivityTest : public PtyPortTest, public testing::WithParamInterface<ExclusivityCase> {};

// Exclusivity is the flock alone, which ends with its holder however that
// ends; TIOCEXCL, which a pty keeps after its holder died, is never set,
// and one that another program left behind is cleared by the next open
// that gets the port: root's, since the flag refuses every other user, to
// whom the open answers access denied, as for a port in use.
TEST_P(ExclusivityTest, LeavesTheTtyOpenableForEveryone) {
  if (GetParam().leftBehind) {
    const int fd = ::open(ttyName_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ioctl(fd, TIOCEXCL), 0);
    ::close(fd);
    if (::geteuid() != 0) {
      SerialChannel channel;
      EXPECT_EQ(channel.Open("COM7", SDSC_PROFILE_PROBE), SDSC_WIN_ERROR_ACCESS_DENIED);
      EXPECT_EQ(ExclusiveFlag(ttyName_), -1) << "the flag still refuses this user";
      return;
    }
  }
  {
    SerialChannel channel;
    ASSERT_EQ(channel.Open("COM7", SDSC_PROFILE_PROBE), 0u);
    if (GetParam().keepOpen) {
      EXPECT_EQ(ExclusiveFlag(ttyName_), 0);
    }
  }
  EXPECT_EQ(ExclusiveFlag(ttyName_), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, ExclusivityTest,
                         testing::Values(ExclusivityCase{"whileOpen", false, true},
                                         ExclusivityCase{"afterClose", false, false},
                                         ExclusivityCase{"leftBehindByAnotherProgram", true, false}),
                         [](const testing::TestParamInfo<ExclusivityCase>& info) {
                           return std::string(info.param.what);
                         });

TEST_F(PtyPortTest, ManySmallWritesArriveComplete) {
  SerialChannel channel;
  ASSERT_EQ(channel.Open("COM7", SDSC_PROFILE_COMMAND), 0u);
  constexpr size_t kTotal = 84000;
  constexpr size_t kPiece = 42;
  Bytes sent(kTotal);
  for (size_t i = 0; i < kTotal; ++i) sent[i] = uint8_t(i * 31 + i / 251);
  Bytes received;
  std::thread reader([&] { received = ReadFar(kTotal, 20000); });
  for (size_t at = 0; at < kTotal; at += kPiece) ASSERT_EQ(channel.Write(sent.data() + at, kPiece), 0u);
  reader.join();
  EXPECT_EQ(received.size(), kTotal);
  EXPECT_TRUE(received == sent);
}

TEST_F(PtyPortTest, WriteToALineNobodyReadsEndsAtTheTotalWriteTime) {
  SerialPort* port = nullptr;
  ASSERT_EQ(OpenSerialPort("COM7", &port), 0u);
  SerialTimeouts timeouts = {0, 0, 0, 0, 200};
  ASSERT_EQ(SetSerialTimeouts(port, &timeouts), 0u);
  Bytes big(1 << 20, 0x55);
  uint32_t written = 0;
  auto start = Clock::now();
  EXPECT_EQ(WriteSerialPort(port, big.data(), uint32_t(big.size()), &written), 0u);
  PurgeSerialPortAfterWrite(port);
  auto took = MillisecondsSince(start);
  EXPECT_LT(written, big.size());
  EXPECT_GE(took, 150);
  EXPECT_LT(took, 2000);
  CloseSerialPort(port);
}

// A phone whose serial function is there but nothing reads it: the line
// takes no byte (the pty's far side reads nothing, and its queue is full).
// A probe's write ends by the probe profile's write time, its read at the
// read time, and the close at once, so a port like this costs a listing
// one probe's time; the port opens again afterwards.
TEST_F(PtyPortTest, LineThatTakesNothingCostsOneProbesTime) {
  int filler = ::open(ttyName_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
  ASSERT_GE(filler, 0);
  termios raw{};
  ASSERT_EQ(::tcgetattr(filler, &raw), 0);
  ::cfmakeraw(&raw);
  ASSERT_EQ(::tcsetattr(filler, TCSANOW, &raw), 0);
  const Bytes block(4096, 0x5A);
  while (::write(filler, block.data(), block.size()) > 0) {
  }
  ASSERT_EQ(errno, EAGAIN);

  SerialChannel channel;
  ASSERT_EQ(channel.Open("COM7", SDSC_PROFILE_PROBE), 0u);
  const Bytes word(19, 'p');
  auto start = Clock::now();
  // Running into the write time is not a failure: the short count is not
  // examined, and the read that follows finds no answer.
  EXPECT_EQ(channel.Write(word.data(), uint32_t(word.size())), 0u);
  // The pty takes bytes again as its far side's line discipline moves them
  // on, so the write may also end at once; it never waits longer.
  EXPECT_LT(MillisecondsSince(start), 5000);
  uint8_t area[19];
  uint32_t count = 99;
  EXPECT_EQ(channel.Read(area, sizeof area, &count), 0u);
  EXPECT_EQ(count, 0u);
  auto closing = Clock::now();
  channel.Close();
  EXPECT_LT(MillisecondsSince(closing), 1000);
  EXPECT_LT(MillisecondsSince(start), 10000);
  EXPECT_EQ(channel.Open("COM7", SDSC_PROFILE_PROBE), 0u);
  channel.Close();
  ::close(filler);
}

TEST_F(PtyPortTest, HungUpLineFailsAtOnce) {
  SerialChannel channel;
  ASSERT_EQ(channel.Open("COM7", SDSC_PROFILE_COMMAND), 0u);
  ASSERT_EQ(channel.Write(reinterpret_cast<const uint8_t*>("ping"), 4), 0u);
  ::close(far_);
  far_ = -1;
  uint8_t area[64];
  uint32_t count = 99;
  auto start = Clock::now();
  EXPECT_EQ(channel.Read(area, 30, &count), SDSC_WIN_ERROR_DEVICE_NOT_CONNECTED);
  EXPECT_LT(MillisecondsSince(start), 1000);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(channel.State(), ChannelIdle);
  // The write goes to the tty at once and meets the hang-up there.
  EXPECT_EQ(channel.Write(reinterpret_cast<const uint8_t*>("ping"), 4), SDSC_WIN_ERROR_DEVICE_NOT_CONNECTED);
}

// How long a read of 10 bytes takes, and how many it returns, under a set of
// time-outs while the far side sends `sent` bytes before the read starts and
// `late` bytes some 280 ms into it.
struct ReadTiming {
  const char* name;
  SerialTimeouts timeouts;
  size_t sent;
  size_t late;
  uint32_t count;
  int64_t minMs;
  int64_t maxMs;
};
void PrintTo(const ReadTiming& timing, std::ostream* out) { *out << timing.name; }

const ReadTiming kReadTimings[] = {
    // A total limit never ends early, though its clock moves in ticks.
    {"TotalLimitShortRead", {0, 0, 100, 0, 0}, 4, 0, 4, 100, 280},
    {"TotalLimitNothing", {0, 0, 100, 0, 0}, 0, 0, 0, 100, 280},
    {"TotalLimitComplete", {0, 0, 1000, 0, 0}, 10, 0, 10, 0, 250},
    {"MultiplierCounts", {0, 20, 0, 0, 0}, 0, 0, 0, 200, 290},
    {"NoLimitWaitsForAll", {0, 0, 0, 0, 0}, 4, 6, 10, 250, 1000},
    {"IntervalMaxReturnsAtOnce", {0xFFFFFFFFu, 0, 0, 0, 0}, 4, 6, 4, 0, 250},
    {"IntervalEndsAfterAGap", {100, 0, 0, 0, 0}, 4, 6, 4, 90, 280},
    {"WaitForFirstByte", {0xFFFFFFFFu, 0xFFFFFFFFu, 1000, 0, 0}, 0, 6, 6, 250, 900},
};

class ReadTimingTest : public PtyPortTest, public testing::WithParamInterface<ReadTiming> {};

TEST_P(ReadTimingTest, FollowsTheTimeoutMeaning) {
  const ReadTiming& c = GetParam();
  SerialPort* port = nullptr;
  ASSERT_EQ(OpenSerialPort("COM7", &port), 0u);
  SerialLineSettings line;
  ASSERT_EQ(GetSerialLineSettings(port, &line), 0u);
  SetLine115200_8N1(&line);
  ASSERT_EQ(SetSerialLineSettings(port, &line), 0u);
  ASSERT_EQ(SetSerialTimeouts(port, &c.timeouts), 0u);
  Bytes bytes(c.sent + c.late, 0x42);
  if (c.sent != 0) {
    ASSERT_EQ(::write(far_, bytes.data(), c.sent), ssize_t(c.sent));
  }
  std::thread late([&] {
    if (c.late == 0) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    (void)!::write(far_, bytes.data(), c.late);
  });
  if (c.sent) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  uint8_t area[10];
  uint32_t count = 0;
  auto start = Clock::now();
  EXPECT_EQ(ReadSerialPort(port, area, sizeof area, &count), 0u);
  auto took = MillisecondsSince(start);
  late.join();
  EXPECT_EQ(count, c.count);
  EXPECT_GE(took, c.minMs);
  EXPECT_LE(took, c.maxMs);
  CloseSerialPort(port);
}

INSTANTIATE_TEST_SUITE_P(Timeouts, ReadTimingTest, testing::ValuesIn(kReadTimings),
                         [](const testing::TestParamInfo<ReadTiming>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sdsc
