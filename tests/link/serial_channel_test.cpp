// SerialChannel on the phone simulator's raw ports, in both builds: opening
// and its refusals, exclusivity, the transfer states, the probe profile's
// read time, the discarding of what a read did not ask for, and the
// time-outs of the profiles.
#include "link/serial_channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "link/protocol.h"
#include "platform/serial_port.h"
#include "tests/support/child_process.h"
#include "tests/support/phonesim_client.h"

namespace sdsc {
namespace {

using platform::SerialTimeouts;
using test::PhoneSim;
using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// The port that SetUp prepares for each test. Some tests spell the same port out in their own
// literals ("com7", "COM7........", "COM7/"), so those have to change together with this one.
constexpr char kPort[] = "COM7";

// Measured on the steady clock, so a change of the system time cannot bend the result. The cast
// drops fractions: 1400.9 ms counts as 1400.
int64_t MillisecondsSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Byte i is seed + 13 * i modulo 256, so Pattern(3, 250) gives 250, 7, 20. As 13 is odd, no value
// comes twice within 256 bytes and a lost or shifted byte shows; two different seeds differ at
// each position, which tells stale bytes from fresh ones.
Bytes Pattern(size_t n, uint8_t seed) {
  Bytes bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = uint8_t(seed + i * 13);
  return bytes;
}

// Compares field by field, so a field added to the struct counts only once it is listed here too.
bool SameTimeouts(const SerialTimeouts& a, const SerialTimeouts& b) {
  return a.readIntervalTimeout == b.readIntervalTimeout &&
         a.readTotalTimeoutMultiplier == b.readTotalTimeoutMultiplier &&
         a.readTotalTimeoutConstant == b.readTotalTimeoutConstant &&
         a.writeTotalTimeoutMultiplier == b.writeTotalTimeoutMultiplier &&
         a.writeTotalTimeoutConstant == b.writeTotalTimeoutConstant;
}

class SerialChannelTest : public testing::Test {
 protected:
  // The simulator is one instance shared by the tests, and some of them end with the port
  // unplugged. Each test therefore starts from a reset and asks for its raw port only after it.
  void SetUp() override {
    PhoneSim::Instance().Reset();
    PhoneSim::Instance().Do(std::string("raw ") + kPort);
  }
  // Runs also when an ASSERT has ended the test early, so the port is let go before the next test
  // opens it. Closing a channel that is already closed is allowed, so tests may close it
  // themselves.
  void TearDown() override { channel_.Close(); }

  // Opens the channel and makes it ready to read with one write, which the
  // far side takes in.
  void OpenAndWrite(uint8_t profile) {
    ASSERT_EQ(channel_.Open(kPort, profile), 0u);
    const Bytes hello = {'h', 'i'};
    ASSERT_EQ(channel_.Write(hello.data(), uint32_t(hello.size())), 0u);
    // Takes the two bytes out on the far side, so that a later RawRead does not begin with them.
    EXPECT_EQ(PhoneSim::Instance().RawRead(kPort, hello.size(), 2000), hello);
  }

  SerialChannel channel_;
};

TEST_F(SerialChannelTest, NewChannelIsClosedAndIdle) {
  SerialChannel channel;
  EXPECT_FALSE(channel.IsOpen());
  EXPECT_EQ(channel.State(), ChannelIdle);
}

// Opening alone does not make the channel readable: only a successful write moves it from
// ChannelIdle to ChannelReady.
TEST_F(SerialChannelTest, OpenLeavesTheStateIdle) {
  ASSERT_EQ(channel_.Open(kPort, SDSC_PROFILE_PROBE), 0u);
  EXPECT_TRUE(channel_.IsOpen());
  EXPECT_EQ(channel_.State(), ChannelIdle);
}

// A well-formed name, but SetUp asks the simulator for kPort only. The failed open must leave the
// channel as it was, closed and idle.
TEST_F(SerialChannelTest, MissingPortAnswersFileNotFound) {
  EXPECT_EQ(channel_.Open("COM8", SDSC_PROFILE_PROBE), platform::SDSC_WIN_ERROR_FILE_NOT_FOUND);
  EXPECT_FALSE(channel_.IsOpen());
  EXPECT_EQ(channel_.State(), ChannelIdle);
}

TEST_F(SerialChannelTest, PortHeldByAnotherHandleOfThisProcessIsDenied) {
  SerialChannel holder;
  ASSERT_EQ(holder.Open(kPort, SDSC_PROFILE_PROBE), 0u);
  EXPECT_EQ(channel_.Open(kPort, SDSC_PROFILE_PROBE), platform::SDSC_WIN_ERROR_ACCESS_DENIED);
  EXPECT_FALSE(channel_.IsOpen());
  holder.Close();
  // The same channel opens after its refusal, so a denied open leaves nothing behind that stands
  // in the way of a retry.
  EXPECT_EQ(channel_.Open(kPort, SDSC_PROFILE_PROBE), 0u);
}

TEST_F(SerialChannelTest, PortHeldByAnotherProgramIsDenied) {
  PhoneSim::Instance().Do(std::string("hold ") + kPort);
  EXPECT_EQ(channel_.Open(kPort, SDSC_PROFILE_PROBE), platform::SDSC_WIN_ERROR_ACCESS_DENIED);
  EXPECT_FALSE(channel_.IsOpen());
  PhoneSim::Instance().Do(std::string("release ") + kPort);
  EXPECT_EQ(channel_.Open(kPort, SDSC_PROFILE_PROBE), 0u);
}

TEST_F(SerialChannelTest, PortHeldByAnotherProcessIsDenied) {
  test::ChildProcess holder;
  ASSERT_TRUE(holder.Start(test::HelperPath("serial_port_holder"), {kPort}));
  // Waits until the child reports that it holds the port; without this the open below could come
  // first and succeed.
  ASSERT_TRUE(holder.WaitForLine("ready"));
  EXPECT_EQ(channel_.Open(kPort, SDSC_PROFILE_PROBE), platform::SDSC_WIN_ERROR_ACCESS_DENIED);
  EXPECT_FALSE(channel_.IsOpen());
  ASSERT_TRUE(holder.WriteLine("release"));
  // The child's exit is awaited before the port is opened again, so the open cannot run into a
  // holder that is still letting go.
  EXPECT_EQ(holder.Wait(), 0);
  EXPECT_EQ(channel_.Open(kPort, SDSC_PROFILE_PROBE), 0u);
}

TEST_F(SerialChannelTest, OpeningAnOpenChannelLetsGoOfItsPort) {
  ASSERT_EQ(channel_.Open(kPort, SDSC_PROFILE_PROBE), 0u);
  // SetUp prepared only kPort, so the second port has to be set up here before it can be opened.
  PhoneSim::Instance().Do("raw COM9");
  ASSERT_EQ(channel_.Open("COM9", SDSC_PROFILE_PROBE), 0u);
  SerialChannel other;
  // No Close was called, and channel_ still holds COM9. That another channel gets kPort shows that
  // the second Open released the first port.
  EXPECT_EQ(other.Open(kPort, SDSC_PROFILE_PROBE), 0u);
}

TEST_F(SerialChannelTest, TooLongNameIsRefusedWithNothingOpened) {
  // Twelve characters that begin with the port's name.
  EXPECT_EQ(channel_.Open("COM7........", SDSC_PROFILE_PROBE), platform::SDSC_WIN_ERROR_INVALID_NAME);
  // Thirteen characters. A name that is too long, or null, answers INVALID_NAME, whereas a short
  // name that is no port answers FILE_NOT_FOUND.
  EXPECT_EQ(channel_.Open("COM0000000007", SDSC_PROFILE_PROBE), platform::SDSC_WIN_ERROR_INVALID_NAME);
  EXPECT_EQ(channel_.Open(nullptr, SDSC_PROFILE_PROBE), platform::SDSC_WIN_ERROR_INVALID_NAME);
  EXPECT_FALSE(channel_.IsOpen());
  SerialChannel other;
  EXPECT_EQ(other.Open(kPort, SDSC_PROFILE_PROBE), 0u) << "the port was left free";
}

TEST_F(SerialChannelTest, NameOutsideThePortRangeIsRefused) {
  // COM0 and COM256 lie just outside the accepted numbers, and COM07 shows that a leading zero is
  // not read as port 7. The names with separators and the device name must not reach anything else
  // that could be opened.
  for (const char* name : {"COM0", "COM256", "COM07", "../x", "COM5/x", "COM7/", "C:", "", "NUL", "PIPE\\x"}) {
    EXPECT_EQ(channel_.Open(name, SDSC_PROFILE_PROBE), platform::SDSC_WIN_ERROR_FILE_NOT_FOUND) << name;
    EXPECT_FALSE(channel_.IsOpen()) << name;
  }
}

TEST_F(SerialChannelTest, NameLettersInAnyCase) { EXPECT_EQ(channel_.Open("com7", SDSC_PROFILE_PROBE), 0u); }

TEST_F(SerialChannelTest, ReadBeforeTheFirstWriteIsRefusedAndTouchesNothing) {
  ASSERT_EQ(channel_.Open(kPort, SDSC_PROFILE_PROBE), 0u);
  const Bytes waiting = Pattern(8, 1);
  PhoneSim::Instance().RawWrite(kPort, waiting);
  // Lets the bytes reach the port's queue first. If they arrived after the write below, its
  // discard would miss them and the read would take them for the answer.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  uint8_t area[8] = {};
  // A marker that no read into this area could produce (at most 8), so that a refused read which
  // touched the count would show.
  uint32_t count = 77;
  EXPECT_EQ(channel_.Read(area, sizeof area, &count), SDSC_CHANNEL_READ_REFUSED);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(channel_.State(), ChannelIdle);
  // The bytes that were waiting answer no request: the write discards
  // them, and the first real read sees the answer that came after it.
  const Bytes hello = {'h', 'i'};
  ASSERT_EQ(channel_.Write(hello.data(), 2), 0u);
  EXPECT_EQ(channel_.State(), ChannelReady);
  EXPECT_EQ(PhoneSim::Instance().RawRead(kPort, hello.size(), 2000), hello);
  const Bytes answer = Pattern(8, 2);
  // Sent only after the write has returned, since the write discards whatever is in the queue by
  // then.
  PhoneSim::Instance().RawWrite(kPort, answer);
  ASSERT_EQ(channel_.Read(area, sizeof area, &count), 0u);
  EXPECT_EQ(count, 8u);
  EXPECT_EQ(Bytes(area, area + 8), answer);
  EXPECT_EQ(channel_.State(), ChannelReady);
}

// A failed write takes the channel from ChannelReady back to ChannelIdle, so the permission to
// read that the earlier write gave is gone. The error code itself is left open; it only has to be
// other than 0.
TEST_F(SerialChannelTest, ReadAfterAFailedWriteIsRefused) {
  OpenAndWrite(SDSC_PROFILE_PROBE);
  PhoneSim::Instance().Do(std::string("unplug ") + kPort);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const Bytes bytes = Pattern(16, 2);
  EXPECT_NE(channel_.Write(bytes.data(), uint32_t(bytes.size())), 0u);
  EXPECT_EQ(channel_.State(), ChannelIdle);
  uint8_t area[8];
  uint32_t count = 55;
  EXPECT_EQ(channel_.Read(area, sizeof area, &count), SDSC_CHANNEL_READ_REFUSED);
  EXPECT_EQ(count, 55u);
}

TEST_F(SerialChannelTest, WriteOnAClosedChannelFails) {
  const Bytes bytes = {1, 2, 3};
  EXPECT_EQ(channel_.Write(bytes.data(), 3), platform::SDSC_WIN_ERROR_INVALID_HANDLE);
  EXPECT_EQ(channel_.State(), ChannelIdle);
}

TEST_F(SerialChannelTest, WriteReachesTheFarSideWhole) {
  ASSERT_EQ(channel_.Open(kPort, SDSC_PROFILE_COMMAND), 0u);
  // Sixteen rounds of the 256-byte pattern and 26 bytes more, handed over in one Write. A piece
  // lost on the way makes the received bytes shorter or shifts them.
  const Bytes frame = Pattern(4122, 3);
  ASSERT_EQ(channel_.Write(frame.data(), uint32_t(frame.size())), 0u);
  EXPECT_EQ(PhoneSim::Instance().RawRead(kPort, frame.size(), 5000), frame);
}

// The read asks for 30 bytes and only 5 come, so it can end only by its time-out. That counts as
// success with a count of 5, and the channel stays ready.
TEST_F(SerialChannelTest, ShortReplyEndsAtTheProbeReadTime) {
  OpenAndWrite(SDSC_PROFILE_PROBE);
  const Bytes part = Pattern(5, 4);
  PhoneSim::Instance().RawWrite(kPort, part);
  uint8_t area[30] = {};
  uint32_t count = 0;
  auto start = Clock::now();
  EXPECT_EQ(channel_.Read(area, sizeof area, &count), 0u);
  auto took = MillisecondsSince(start);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(Bytes(area, area + 5), part);
  // The lower bound shows that the read went on waiting for the missing 25 bytes instead of ending
  // soon after the fifth. The upper bound leaves room for a slow machine.
  EXPECT_GE(took, 1400);
  EXPECT_LT(took, 3500);
  EXPECT_EQ(channel_.State(), ChannelReady);
}

// A reply longer than the read asked for: the read answers the count
// asked, and the rest is gone before the next read, whether it is a few
// bytes beyond the count or more than the read takes beyond it in one call.
class ReplyLongerThanAsked : public SerialChannelTest, public testing::WithParamInterface<size_t> {};

TEST_P(ReplyLongerThanAsked, IsCutAndTheRestDiscarded) {
  OpenAndWrite(SDSC_PROFILE_PROBE);
  const Bytes reply = Pattern(GetParam(), 5);
  PhoneSim::Instance().RawWrite(kPort, reply);
  // The whole reply has to be queued before the read; a tail that arrived later would escape the
  // discard and turn up in the next read.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  uint8_t area[16] = {};
  uint32_t count = 0;
  ASSERT_EQ(channel_.Read(area, 10, &count), 0u);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(Bytes(area, area + 10), Bytes(reply.begin(), reply.begin() + 10));
  // The next read sees only what came after: the rest of the reply is gone.
  const Bytes next = Pattern(10, 6);
  // There is no write between the two reads, because a write discards waiting input as well and
  // would hide whether the read did so itself.
  PhoneSim::Instance().RawWrite(kPort, next);
  ASSERT_EQ(channel_.Read(area, 10, &count), 0u);
  EXPECT_EQ(count, 10u);
  EXPECT_EQ(Bytes(area, area + 10), next);
}

// With 10 bytes asked for, these leave 1, 30 and 590 bytes to discard.
INSTANTIATE_TEST_SUITE_P(Lengths, ReplyLongerThanAsked, testing::Values(size_t(11), size_t(40), size_t(600)));

// Bytes that wait in the input queue when the port is opened, or when a
// request is about to go out (a late answer to a request of a process that
// died, of a phone that was unplugged mid-exchange), are never taken for
// the answer to the next request.
struct StaleInputCase {
  // Becomes the suffix of the test's name, so it must be unique and made of letters and digits.
  const char* what;
  // Chooses which step has to throw the stale bytes away: true queues them before the open, false
  // between the open and the write.
  bool beforeOpen;
};

class StaleInput : public SerialChannelTest, public testing::WithParamInterface<StaleInputCase> {};

// Exactly one of the two opens below runs, before or after the stale bytes are sent. The rest is
// the same for both cases: request out, answer in, and the read must give the answer alone.
TEST_P(StaleInput, IsDiscardedBeforeTheRequestGoesOut) {
  const Bytes stale = Pattern(12, 9);
  if (!GetParam().beforeOpen) {
    ASSERT_EQ(channel_.Open(kPort, SDSC_PROFILE_PROBE), 0u);
  }
  PhoneSim::Instance().RawWrite(kPort, stale);
  // Time for the stale bytes to reach the port's queue.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  if (GetParam().beforeOpen) {
    ASSERT_EQ(channel_.Open(kPort, SDSC_PROFILE_PROBE), 0u);
  }
  const Bytes request = {'r', 'q'};
  ASSERT_EQ(channel_.Write(request.data(), uint32_t(request.size())), 0u);
  EXPECT_EQ(PhoneSim::Instance().RawRead(kPort, request.size(), 2000), request);
  const Bytes answer = Pattern(8, 1);
  PhoneSim::Instance().RawWrite(kPort, answer);
  uint8_t area[8] = {};
  uint32_t count = 0;
  ASSERT_EQ(channel_.Read(area, sizeof area, &count), 0u);
  // Built from the count and not from the size of the area, so a short read fails by its length.
  EXPECT_EQ(Bytes(area, area + count), answer);
}

INSTANTIATE_TEST_SUITE_P(Cases, StaleInput,
                         testing::Values(StaleInputCase{"queuedBeforeTheOpen", true},
                                         StaleInputCase{"queuedBeforeTheWrite", false}),
                         [](const testing::TestParamInfo<StaleInputCase>& info) {
                           return std::string(info.param.what);
                         });

TEST_F(SerialChannelTest, ReadUnaskedTakesWhatArrivesInAnyStateAndKeepsTheProfile) {
  for (uint8_t profile : {SDSC_PROFILE_PROBE, SDSC_PROFILE_COMMAND}) {
    ASSERT_EQ(channel_.Open(kPort, profile), 0u);
    // Freshly opened, so a Read would be refused.
    const Bytes late = Pattern(8, profile);
    PhoneSim::Instance().RawWrite(kPort, late);
    uint8_t area[8] = {};
    uint32_t count = 77;
    ASSERT_EQ(channel_.ReadUnasked(area, sizeof area, 5000, &count), 0u);
    EXPECT_EQ(count, 8u);
    EXPECT_EQ(Bytes(area, area + 8), late);
    // Taking unasked bytes does not make the channel ready; Read still needs a write first.
    EXPECT_EQ(channel_.State(), ChannelIdle);
    // A quiet line: nothing within the wait.
    ASSERT_EQ(channel_.ReadUnasked(area, sizeof area, 20, &count), 0u);
    // A wait that ends with nothing is a success with a count of 0, not an error.
    EXPECT_EQ(count, 0u);
    SerialTimeouts timeouts{};
    ASSERT_EQ(channel_.GetTimeouts(&timeouts), 0u);
    // The waits of 5000 and 20 given to the calls must not stay on the port: the profile's own
    // time-outs are in force afterwards.
    EXPECT_TRUE(SameTimeouts(timeouts, profile == SDSC_PROFILE_PROBE ? SDSC_PROBE_TIMEOUTS : SDSC_COMMAND_TIMEOUTS));
  }
  channel_.Close();
  uint8_t area[4] = {};
  uint32_t count = 77;
  EXPECT_EQ(channel_.ReadUnasked(area, sizeof area, 20, &count), platform::SDSC_WIN_ERROR_INVALID_HANDLE);
  // Unlike a refused Read, which leaves the count alone, this failure sets it to 0.
  EXPECT_EQ(count, 0u);
}

TEST_F(SerialChannelTest, CloseTwiceIsHarmless) {
  // Starts from ChannelReady, so that the first Close has a state to bring back to idle.
  OpenAndWrite(SDSC_PROFILE_PROBE);
  channel_.Close();
  EXPECT_FALSE(channel_.IsOpen());
  EXPECT_EQ(channel_.State(), ChannelIdle);
  channel_.Close();
  EXPECT_FALSE(channel_.IsOpen());
  EXPECT_EQ(channel_.State(), ChannelIdle);
  uint8_t area[4];
  uint32_t count = 3;
  EXPECT_EQ(channel_.Read(area, 4, &count), SDSC_CHANNEL_READ_REFUSED);
  EXPECT_EQ(count, 3u);
  EXPECT_EQ(channel_.Open(kPort, SDSC_PROFILE_PROBE), 0u) << "opens again after closing";
}

TEST_F(SerialChannelTest, ProfilesSetTheirTimeouts) {
  SerialTimeouts timeouts{};
  ASSERT_EQ(channel_.Open(kPort, SDSC_PROFILE_PROBE), 0u);
  ASSERT_EQ(channel_.GetTimeouts(&timeouts), 0u);
  EXPECT_TRUE(SameTimeouts(timeouts, SDSC_PROBE_TIMEOUTS));
  // Opened again without a Close, so the new profile's time-outs must replace those of the first.
  ASSERT_EQ(channel_.Open(kPort, SDSC_PROFILE_COMMAND), 0u);
  ASSERT_EQ(channel_.GetTimeouts(&timeouts), 0u);
  EXPECT_TRUE(SameTimeouts(timeouts, SDSC_COMMAND_TIMEOUTS));
}

TEST_F(SerialChannelTest, OtherProfileKeepsThePortsTimeouts) {
  // What the port itself holds before the channel's open sets anything.
  platform::SerialPort* port = nullptr;
  ASSERT_EQ(platform::OpenSerialPort(kPort, &port), 0u);
  SerialTimeouts before{};
  ASSERT_EQ(platform::GetSerialTimeouts(port, &before), 0u);
  // The port is exclusive, so this handle has to go before the channel can open the same port.
  platform::CloseSerialPort(port);
  // Values that are neither of the two profiles: the open still succeeds and leaves the time-outs
  // as it found them.
  for (uint8_t profile : {0, 3, 255}) {
    ASSERT_EQ(channel_.Open(kPort, profile), 0u) << int(profile);
    SerialTimeouts timeouts{};
    ASSERT_EQ(channel_.GetTimeouts(&timeouts), 0u);
    EXPECT_TRUE(SameTimeouts(timeouts, before)) << int(profile);
    // Guards the check above, which would prove nothing if the port's own time-outs happened to
    // equal the probe profile's.
    EXPECT_FALSE(SameTimeouts(timeouts, SDSC_PROBE_TIMEOUTS));
    channel_.Close();
  }
}

}  // namespace
}  // namespace sdsc
