/*
 * Drives Transact and DiscardUntilQuiet against a ScriptedChannel, which hands out queued reads in
 * order and records writes, read sizes and quiet waits. A test first queues what the phone side
 * will deliver, then calls Transact, and afterwards compares the recorded traffic with the
 * expected sequence of request frames and resend words. Two tables cover the answer sequences and
 * the late input, and single tests cover write errors, refused arguments and odd frame lengths.
 * Response buffers start out filled with 0xEE, so a byte written where none belongs shows up.
 */
#include "link/transact.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "brevoxa_sm.h"
#include "link/frame.h"
#include "link/protocol.h"
#include "link/stale_input.h"
#include "tests/support/scripted_channel.h"

namespace sdsc {
namespace {

using test::ScriptedChannel;
using Bytes = std::vector<uint8_t>;

// Command words travel little-endian: these four bytes are 0x0001000D.
const Bytes kRequest = {0x0D, 0x00, 0x01, 0x00};  // SDSC_CMD_GET_SDK_VERSION
const Bytes kResendWord = {0x01, 0x00, 0xFD, 0x00};

// The frame is sized exactly, payload plus overhead, and BuildFrame gets that size through the
// capacity cell. A payload of 12 bytes makes a frame of 38, the overhead being 26.
Bytes FrameOf(const Bytes& payload) {
  Bytes frame(payload.size() + SDSC_FRAME_OVERHEAD);
  uint32_t capacity = uint32_t(frame.size());
  EXPECT_EQ(BuildFrame(payload.data(), uint32_t(payload.size()), frame.data(), &capacity), SDSC_SUCCESS);
  return frame;
}

// A response payload of n bytes: echo, status 0, then a counting pattern.
Bytes ResponsePayload(uint32_t n) {
  Bytes payload(n);
  // The pattern wraps at 256 and differs from byte to byte, so shifted or missing payload bytes
  // fail the comparison: index 8 holds 57, index 9 holds 64.
  for (uint32_t i = 0; i < n; ++i) payload[i] = uint8_t(i * 7 + 1);
  // The echo and status words need 8 bytes. A shorter payload, such as the empty one in the table,
  // skips them so that nothing is stored past its end.
  if (n >= 8) {
    StoreLe32(payload.data(), SDSC_CMD_GET_SDK_VERSION);
    StoreLe32(payload.data() + 4, 0);
  }
  return payload;
}

// What one scripted read delivers, for an expected payload length n.
enum class Answer {
  Good,           // the correct response frame
  Damaged,        // the response frame with one digest bit flipped
  Resend,         // the agent's resend word, zero-padded to the size asked
  BareResend,     // the agent's resend word alone (a short read)
  Short,          // the response frame without its last byte (time ran out)
  Nothing,        // no byte at all (time ran out)
  NoMagic,        // a full-size answer whose start word is wrong
  LengthTooLong,  // a frame that claims one byte more than was read
  ReadError,      // the read fails
};

// Queues exactly one read, which one attempt consumes. Calls must therefore be made in the order
// in which the attempts are to see their answers, and n must be the length the test will ask for,
// or the frame will not match the read size.
void Script(ScriptedChannel* channel, Answer answer, uint32_t n) {
  const Bytes good = FrameOf(ResponsePayload(n));
  Bytes bytes = good;
  switch (answer) {
    case Answer::Good:
      break;
    case Answer::Damaged:
      // The last byte lies in the digest, so start word and length stay valid and only the digest
      // check can reject the frame.
      bytes.back() ^= 0x40;
      break;
    case Answer::Resend:
      // Zeros up to the full frame size make this a complete read, so the resend word has to be
      // recognised by its bytes and not by a short count.
      bytes.assign(good.size(), 0);
      std::copy(kResendWord.begin(), kResendWord.end(), bytes.begin());
      break;
    case Answer::BareResend:
      bytes = kResendWord;
      break;
    case Answer::Short:
      bytes.pop_back();
      break;
    case Answer::Nothing:
      bytes.clear();
      break;
    case Answer::NoMagic:
      bytes[0] ^= 0x01;
      break;
    case Answer::LengthTooLong:
      // The 16-bit length at offset 4 counts the whole frame: for a 12-byte payload, 38 becomes 39
      // while 38 bytes are delivered.
      StoreLe16(bytes.data() + 4, uint16_t(bytes.size() + 1));
      break;
    case Answer::ReadError:
      channel->QueueReadError(1117);
      // Returns before the common QueueRead, since a failing read must not also leave bytes for
      // the next attempt.
      return;
  }
  channel->QueueRead(bytes);
}

// Which bytes a write carried: the request frame or the library's resend word.
enum class Sent { Request, Resend };

// One row of the table: answers are consumed one per attempt, and writes lists what each attempt
// must send. A row may hold more answers than are consumed; the surplus Good in the failing rows
// would turn the result into success if Transact tried once too often.
struct TransactCase {
  const char* name;
  uint32_t expected;
  std::vector<Answer> answers;
  std::vector<Sent> writes;
  uint32_t result;
};

// The rows fix what a repeat sends. A frame that has its start word but fails its check is
// answered with the resend word. Silence, a short read, a wrong start word or the agent's own
// resend repeats whatever went out last. So Damaged, Nothing, Good writes request, resend, resend,
// while Nothing, Good writes the request twice. Four attempts are the limit, and a read error ends
// the exchange without a repeat.
const TransactCase kCases[] = {
    {"FirstAnswerCorrect", 12, {Answer::Good}, {Sent::Request}, SDSC_SUCCESS},
    {"EmptyPayloadExpected", 0, {Answer::Good}, {Sent::Request}, SDSC_SUCCESS},
    {"LargestPayloadExpected", SDSC_MAX_RESPONSE_PAYLOAD, {Answer::Good}, {Sent::Request}, SDSC_SUCCESS},
    {"DamagedThenCorrect", 12, {Answer::Damaged, Answer::Good}, {Sent::Request, Sent::Resend}, SDSC_SUCCESS},
    {"AgentResendAfterDamagedRepeatsOurResend",
     12,
     {Answer::Damaged, Answer::Resend, Answer::Good},
     {Sent::Request, Sent::Resend, Sent::Resend},
     SDSC_SUCCESS},
    {"AgentResendFirstRepeatsTheRequest",
     12,
     {Answer::Resend, Answer::Good},
     {Sent::Request, Sent::Request},
     SDSC_SUCCESS},
    {"BareAgentResendRepeatsTheRequest",
     12,
     {Answer::BareResend, Answer::Good},
     {Sent::Request, Sent::Request},
     SDSC_SUCCESS},
    {"ShortAnswerRepeatsTheRequest", 12, {Answer::Short, Answer::Good}, {Sent::Request, Sent::Request}, SDSC_SUCCESS},
    {"NoAnswerRepeatsTheRequest", 12, {Answer::Nothing, Answer::Good}, {Sent::Request, Sent::Request}, SDSC_SUCCESS},
    {"WrongStartWordRepeatsTheRequest",
     12,
     {Answer::NoMagic, Answer::Good},
     {Sent::Request, Sent::Request},
     SDSC_SUCCESS},
    {"LengthBeyondTheBytesReadAsksForResend",
     12,
     {Answer::LengthTooLong, Answer::Good},
     {Sent::Request, Sent::Resend},
     SDSC_SUCCESS},
    {"ShortAfterDamagedKeepsSendingResend",
     12,
     {Answer::Damaged, Answer::Nothing, Answer::Good},
     {Sent::Request, Sent::Resend, Sent::Resend},
     SDSC_SUCCESS},
    {"VerifiedInTheFourthAttempt",
     12,
     {Answer::Nothing, Answer::Resend, Answer::Damaged, Answer::Good},
     {Sent::Request, Sent::Request, Sent::Request, Sent::Resend},
     SDSC_SUCCESS},
    {"FourDamagedAnswersFail",
     12,
     {Answer::Damaged, Answer::Damaged, Answer::Damaged, Answer::Damaged, Answer::Good},
     {Sent::Request, Sent::Resend, Sent::Resend, Sent::Resend},
     SDSC_ERR_COMMUNICATION},
    {"FourMissingAnswersFail",
     12,
     {Answer::Nothing, Answer::Short, Answer::Nothing, Answer::NoMagic, Answer::Good},
     {Sent::Request, Sent::Request, Sent::Request, Sent::Request},
     SDSC_ERR_COMMUNICATION},
    {"ReadErrorEndsAtOnce", 12, {Answer::ReadError, Answer::Good}, {Sent::Request}, SDSC_ERR_COMMUNICATION},
    {"ReadErrorAfterDamagedEndsAtOnce",
     12,
     {Answer::Damaged, Answer::ReadError, Answer::Good},
     {Sent::Request, Sent::Resend},
     SDSC_ERR_COMMUNICATION},
};

class TransactScript : public testing::TestWithParam<TransactCase> {};

// Checks result, writes, read sizes and output cells together, because a wrong repeat can still
// end in the right result code.
TEST_P(TransactScript, SendsAndAnswersAsScripted) {
  const TransactCase& c = GetParam();
  ScriptedChannel channel;
  for (Answer answer : c.answers) Script(&channel, answer, c.expected);

  // The 8 spare bytes keep response[c.expected] inside the buffer even for the largest payload.
  Bytes response(SDSC_MAX_RESPONSE_PAYLOAD + 8, 0xEE);
  // The cell works both ways: it carries the expected payload length in and the received length
  // out.
  uint32_t length = c.expected;
  uint32_t result = Transact(&channel, kRequest.data(), uint32_t(kRequest.size()), response.data(), &length);
  EXPECT_EQ(result, c.result);

  const Bytes requestFrame = FrameOf(kRequest);
  // An assertion that stops the test, because the loop below indexes Writes() by the expected
  // count.
  ASSERT_EQ(channel.Writes().size(), c.writes.size());
  for (size_t i = 0; i < c.writes.size(); ++i)
    EXPECT_EQ(channel.Writes()[i], c.writes[i] == Sent::Request ? requestFrame : kResendWord) << "write " << i;
  // One read of the whole response frame per attempt.
  EXPECT_EQ(channel.ReadCounts(), std::vector<uint32_t>(c.writes.size(), c.expected + SDSC_FRAME_OVERHEAD));

  if (c.result == SDSC_SUCCESS) {
    EXPECT_EQ(length, c.expected);
    Bytes expected = ResponsePayload(c.expected);
    EXPECT_TRUE(std::equal(expected.begin(), expected.end(), response.begin()));
    EXPECT_EQ(response[c.expected], 0xEE) << "nothing written past the payload";
  } else {
    EXPECT_EQ(length, c.expected) << "the length cell is written on success only";
    EXPECT_EQ(response, Bytes(response.size(), 0xEE)) << "the response is written on success only";
  }
}

// The case name becomes part of the test name, so it must be unique within its table and made of
// letters and digits, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(Attempts, TransactScript, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<TransactCase>& info) { return std::string(info.param.name); });

class TransactTest : public testing::Test {
 protected:
  // Puts the expected length into length_ before the call, so a test can afterwards see whether
  // Transact changed it. Tests that send another request call Transact directly and must set
  // length_ themselves.
  uint32_t Run(uint32_t expected) {
    length_ = expected;
    return Transact(&channel_, kRequest.data(), uint32_t(kRequest.size()), response_.data(), &length_);
  }
  ScriptedChannel channel_;
  Bytes response_ = Bytes(SDSC_MAX_RESPONSE_PAYLOAD + 8, 0xEE);
  uint32_t length_ = 0;
};

TEST_F(TransactTest, WriteErrorInTheFirstAttemptEndsWithoutARead) {
  // Writes are counted from 0. The good answer queued next would make the call succeed if Transact
  // went on to read after the failed write.
  channel_.FailWrite(0, 1117);
  Script(&channel_, Answer::Good, 12);
  EXPECT_EQ(Run(12), SDSC_ERR_COMMUNICATION);
  EXPECT_EQ(channel_.Writes().size(), 1u);
  EXPECT_TRUE(channel_.ReadCounts().empty());
  EXPECT_EQ(length_, 12u);
}

// The first attempt reads a damaged frame and the second fails on its write. The untouched
// response shows that the payload of the damaged frame was not handed out on the way.
TEST_F(TransactTest, WriteErrorOfTheResendEndsWithoutARead) {
  channel_.FailWrite(1, 31);
  Script(&channel_, Answer::Damaged, 12);
  Script(&channel_, Answer::Good, 12);
  EXPECT_EQ(Run(12), SDSC_ERR_COMMUNICATION);
  EXPECT_EQ(channel_.Writes().size(), 2u);
  EXPECT_EQ(channel_.ReadCounts().size(), 1u);
  EXPECT_EQ(response_, Bytes(response_.size(), 0xEE));
}

TEST_F(TransactTest, RefusedReadEndsTheTransaction) {
  channel_.QueueReadError(0xFFFFFFFFu);
  EXPECT_EQ(Run(12), SDSC_ERR_COMMUNICATION);
  EXPECT_EQ(channel_.Writes().size(), 1u);
}

TEST_F(TransactTest, ShorterVerifiedFrameHandsBackItsShorterPayload) {
  // A complete read whose frame ends early: the bytes behind it are ignored
  // and the caller's exact-length test rejects the result.
  Bytes frame = FrameOf(ResponsePayload(8));
  // The 8-byte payload makes a frame of 34 bytes; four bytes of 0x77 fill it up to the 38 that a
  // read for 12 asks for.
  frame.resize(12 + SDSC_FRAME_OVERHEAD, 0x77);
  channel_.QueueRead(frame);
  EXPECT_EQ(Run(12), SDSC_SUCCESS);
  EXPECT_EQ(length_, 8u);
  EXPECT_EQ(response_[8], 0xEE);
}

TEST_F(TransactTest, FrameShorterThanItsHeaderAsksForResend) {
  Bytes frame = FrameOf(ResponsePayload(12));
  // The start word is intact and only the length is impossible, so the frame counts as damaged and
  // the resend word goes out instead of the request.
  StoreLe16(frame.data() + 4, 3);
  channel_.QueueRead(frame);
  Script(&channel_, Answer::Good, 12);
  EXPECT_EQ(Run(12), SDSC_SUCCESS);
  ASSERT_EQ(channel_.Writes().size(), 2u);
  EXPECT_EQ(channel_.Writes()[1], kResendWord);
}

TEST_F(TransactTest, ExpectedLengthBeyondTheReceiveAreaIsRefusedBeforeSending) {
  Script(&channel_, Answer::Good, 12);
  EXPECT_EQ(Run(SDSC_MAX_RESPONSE_PAYLOAD + 1), SDSC_ERR_INVALID_PARAMETER);
  // In 32 bits, adding the 26 bytes of overhead to this length would wrap to 25, so a limit tested
  // on the sum would let it through.
  EXPECT_EQ(Run(0xFFFFFFFFu), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(channel_.Writes().empty());
  EXPECT_TRUE(channel_.ReadCounts().empty());
  EXPECT_EQ(length_, 0xFFFFFFFFu);
  EXPECT_EQ(response_, Bytes(response_.size(), 0xEE));
}

TEST_F(TransactTest, NullChannelIsRefused) {
  uint32_t length = 12;
  EXPECT_EQ(Transact(nullptr, kRequest.data(), 4, response_.data(), &length), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(length, 12u);
}

TEST_F(TransactTest, RequestBeyondAFrameIsRefusedBeforeSending) {
  Bytes request(SDSC_FRAME_MAX_PAYLOAD + 1, 0x01);
  // An acceptable response length leaves the size of the request as the only reason for the
  // refusal.
  length_ = 12;
  EXPECT_EQ(Transact(&channel_, request.data(), uint32_t(request.size()), response_.data(), &length_),
            SDSC_ERR_INVALID_PARAMETER);
  EXPECT_TRUE(channel_.Writes().empty());
}

TEST_F(TransactTest, LargestRequestGoesOutInOneFrame) {
  Bytes request(4096, 0x3C);
  Script(&channel_, Answer::Good, 12);
  length_ = 12;
  EXPECT_EQ(Transact(&channel_, request.data(), uint32_t(request.size()), response_.data(), &length_), SDSC_SUCCESS);
  ASSERT_EQ(channel_.Writes().size(), 1u);
  EXPECT_EQ(channel_.Writes()[0], FrameOf(request));
}

// Bytes that arrive unasked between two attempts: the rest of an answer that
// came late. They are dropped before anything goes out again, so a frame
// among them never passes for the answer to the repeated request.
Bytes LateFrame(uint32_t n) {
  // Echo, length and digest are all valid for the request, so Transact would accept this frame if
  // it were still in the input. Only the status word tells it from the good answer.
  Bytes payload = ResponsePayload(n);
  StoreLe32(payload.data() + 4, 0x6A82);  // what the earlier attempt would have answered
  return FrameOf(payload);
}

struct StaleCase {
  const char* name;
  // Before the second attempt's write the late frame arrives unasked, in
  // this many bursts.
  size_t bursts;
  Answer first;
  std::vector<Sent> writes;
};

// Together the rows pair late input with both kinds of repeat, the request and the resend word,
// and with one or several bursts.
const StaleCase kStaleCases[] = {
    {"LateAnswerAfterATimeOut", 1, Answer::Nothing, {Sent::Request, Sent::Request}},
    {"LateAnswerInBursts", 3, Answer::Short, {Sent::Request, Sent::Request}},
    {"LateAnswerAfterADamagedFrame", 1, Answer::Damaged, {Sent::Request, Sent::Resend}},
    {"LateAnswerAfterTheAgentsResend", 2, Answer::Resend, {Sent::Request, Sent::Request}},
};

class TransactStaleInput : public testing::TestWithParam<StaleCase> {};

// The order of queueing matters: the first answer, then the late bytes, then the good answer. The
// late bytes thus arrive between the attempts, where only the wait for quiet can remove them.
TEST_P(TransactStaleInput, IsDroppedBeforeTheNextAttempt) {
  const StaleCase& c = GetParam();
  ScriptedChannel channel;
  Script(&channel, c.first, 12);
  const Bytes late = LateFrame(12);
  // Integer bounds split the frame without gap or overlap: 38 bytes in 3 bursts are cut at 0, 12,
  // 25 and 38.
  for (size_t i = 0; i < c.bursts; ++i)
    channel.QueueUnasked(
        Bytes(late.begin() + i * late.size() / c.bursts, late.begin() + (i + 1) * late.size() / c.bursts));
  Script(&channel, Answer::Good, 12);

  Bytes response(64, 0xEE);
  uint32_t length = 12;
  ASSERT_EQ(Transact(&channel, kRequest.data(), uint32_t(kRequest.size()), response.data(), &length), SDSC_SUCCESS);
  EXPECT_EQ(length, 12u);
  const Bytes good = ResponsePayload(12);
  EXPECT_TRUE(std::equal(good.begin(), good.end(), response.begin())) << "the answer to the repeated request";
  EXPECT_EQ(channel.UnaskedBytesTaken(), late.size());
  // Both scripted reads were used, so dropping the late bytes did not swallow the real answer.
  EXPECT_EQ(channel.PendingReads(), 0u);
  const Bytes requestFrame = FrameOf(kRequest);
  ASSERT_EQ(channel.Writes().size(), c.writes.size());
  for (size_t i = 0; i < c.writes.size(); ++i)
    EXPECT_EQ(channel.Writes()[i], c.writes[i] == Sent::Request ? requestFrame : kResendWord) << "write " << i;
  // Each burst took one wait, and one more wait found the line quiet.
  EXPECT_EQ(channel.UnaskedWaits(), std::vector<uint32_t>(c.bursts + 1, SDSC_QUIET_GAP_MS));
}

INSTANTIATE_TEST_SUITE_P(Resends, TransactStaleInput, testing::ValuesIn(kStaleCases),
                         [](const testing::TestParamInfo<StaleCase>& info) { return std::string(info.param.name); });

TEST(TransactQuietLine, FirstAttemptDoesNotWaitForQuiet) {
  // The channel drops what was pending before a write; waiting for quiet
  // is kept for the resends, so a good exchange costs no wait.
  ScriptedChannel channel;
  Script(&channel, Answer::Good, 12);
  Bytes response(64, 0xEE);
  uint32_t length = 12;
  ASSERT_EQ(Transact(&channel, kRequest.data(), uint32_t(kRequest.size()), response.data(), &length), SDSC_SUCCESS);
  EXPECT_TRUE(channel.UnaskedWaits().empty());
}

// Four silent answers use up all attempts. Each of the three repeats finds the line quiet at once
// and costs one wait; the first attempt adds none.
TEST(TransactQuietLine, EveryResendWaitsForQuiet) {
  ScriptedChannel channel;
  for (int i = 0; i < 4; ++i) Script(&channel, Answer::Nothing, 12);
  Bytes response(64, 0xEE);
  uint32_t length = 12;
  EXPECT_EQ(Transact(&channel, kRequest.data(), uint32_t(kRequest.size()), response.data(), &length),
            SDSC_ERR_COMMUNICATION);
  EXPECT_EQ(channel.UnaskedWaits().size(), 3u);
}

TEST(DiscardUntilQuiet, ALineThatNeverGoesQuietIsLeftAfterTheCap) {
  ScriptedChannel channel;
  // There must be more bursts than the waits the cap allows, or the line would go quiet by itself
  // and the cap would not be tested.
  for (int i = 0; i < 100; ++i) channel.QueueUnasked(Bytes(7, 0xAA));
  // Each wait takes one burst of 7 bytes, and the division rounds down, so the waits together
  // never exceed the cap.
  EXPECT_EQ(DiscardUntilQuiet(&channel), 7u * (SDSC_QUIET_WAIT_CAP_MS / SDSC_QUIET_GAP_MS));
  EXPECT_EQ(channel.UnaskedWaits().size(), size_t(SDSC_QUIET_WAIT_CAP_MS / SDSC_QUIET_GAP_MS));
  EXPECT_LE(channel.UnaskedWaits().size() * SDSC_QUIET_GAP_MS, SDSC_QUIET_WAIT_CAP_MS);
}

// Only unasked bytes are dropped and counted: the queued answer belongs to a later read, so the
// count is 0.
TEST(DiscardUntilQuiet, AQuietLineCostsOneWait) {
  ScriptedChannel channel;
  Script(&channel, Answer::Good, 12);
  EXPECT_EQ(DiscardUntilQuiet(&channel), 0u);
  EXPECT_EQ(channel.UnaskedWaits(), std::vector<uint32_t>{SDSC_QUIET_GAP_MS});
  EXPECT_EQ(channel.PendingReads(), 1u) << "an answer still to be asked for stays";
}

}  // namespace
}  // namespace sdsc
