// The sdsc tool's text handling: hex, status words, answers to reset,
// scripts, result codes and command-line arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>

#include "brevoxa_sm.h"
#include "tools/sdsc/apdu_script.h"
#include "tools/sdsc/atr.h"
#include "tools/sdsc/device_argument.h"
#include "tools/sdsc/doctor_report.h"
#include "tools/sdsc/hex.h"
#include "tools/sdsc/number.h"
#include "tools/sdsc/reader_conf.h"
#include "tools/sdsc/result_code.h"
#include "tools/sdsc/status_word.h"
#include "tools/sdsc/terminal_text.h"

namespace sdsc::tool {
namespace {

// Uses EXPECT rather than ASSERT because ASSERT_* returns without a value and cannot stand in a
// function that returns one. A bad literal therefore marks the test failed, and the caller goes on
// with whatever ParseHex left behind.
std::vector<uint8_t> Bytes(const char* hex) {
  std::vector<uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(ParseHex(hex, &bytes, &error)) << error;
  return bytes;
}

// --- hex ---

struct HexCase {
  const char* text;
  bool ok;
  // What the output must hold after the call; on a refused text that is nothing.
  std::vector<uint8_t> bytes;
};

TEST(HexTest, ParsesBytesWithOptionalSeparators) {
  // Separators may stand around whole bytes but not inside one: "0 0A4" has an even four digits,
  // yet is refused because the blank splits a byte. Empty text is valid and gives no bytes.
  const HexCase cases[] = {
      {"00A40400", true, {0x00, 0xA4, 0x04, 0x00}},
      {"00 a4 04 00", true, {0x00, 0xA4, 0x04, 0x00}},
      {"00:A4:04:00", true, {0x00, 0xA4, 0x04, 0x00}},
      {"00A4 0400", true, {0x00, 0xA4, 0x04, 0x00}},
      {"  ff\t", true, {0xFF}},
      {"", true, {}},
      {"0", false, {}},
      {"00A", false, {}},
      {"0 0A4", false, {}},
      {"0G", false, {}},
      {"00-A4", false, {}},
      {"0x00", false, {}},
  };
  for (const HexCase& c : cases) {
    // Starts with a stray byte, so the comparison below also proves that ParseHex replaces old
    // contents on success and clears them on failure.
    std::vector<uint8_t> bytes = {0x55};
    std::string error;
    EXPECT_EQ(ParseHex(c.text, &bytes, &error), c.ok) << c.text;
    EXPECT_EQ(bytes, c.bytes) << c.text;
    EXPECT_EQ(error.empty(), c.ok) << c.text;
  }
}

TEST(HexTest, ErrorsSayWhatIsWrong) {
  std::vector<uint8_t> bytes;
  std::string error;
  ASSERT_FALSE(ParseHex("00Z1", &bytes, &error));
  // Positions count from 1: the 'Z' at index 2 is reported as position 3.
  EXPECT_EQ(error, "'Z' at position 3 is not a hex digit");
  ASSERT_FALSE(ParseHex("00 A41", &bytes, &error));
  // The message quotes the group "A41", not the whole line: digits are counted for each group
  // between separators, so "00" before it is no help.
  EXPECT_EQ(error, "odd number of hex digits in \"A41\"");
}

TEST(HexTest, FormatsAndDumps) {
  const std::vector<uint8_t> bytes = {0x00, 0xAB, 0x41};
  EXPECT_EQ(FormatHex(bytes), "00AB41");
  EXPECT_EQ(FormatHex(bytes, true), "00 AB 41");
  // A null pointer is allowed when the length is 0.
  EXPECT_EQ(FormatHex(nullptr, 0, true), "");
  // Bytes outside printable ASCII show as a dot, here 0x00 and 0xAB; 0x41 shows as 'A'.
  EXPECT_EQ(PrintableAscii(bytes.data(), bytes.size()), "..A");

  // One byte more than a row of 16, so the dump needs a second row at offset 0010. The values 0x40
  // to 0x50 are all printable.
  std::vector<uint8_t> seventeen(17);
  for (size_t i = 0; i < seventeen.size(); ++i) seventeen[i] = static_cast<uint8_t>(0x40 + i);
  const std::vector<std::string> lines = HexDumpLines(seventeen.data(), seventeen.size());
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "0000  40 41 42 43 44 45 46 47 48 49 4A 4B 4C 4D 4E 4F  @ABCDEFGHIJKLMNO");
  // The short row is padded by three columns for each of its 15 missing bytes, which keeps the
  // text column in line with the row above.
  EXPECT_EQ(lines[1], "0010  50                                               P");
  EXPECT_TRUE(HexDumpLines(nullptr, 0).empty());
}

// --- status words ---

TEST(StatusWordTest, MeaningsOfTheCommonWords) {
  // Covers exact words, words that carry a number, and fallbacks. 0x6110 takes its count from the
  // low byte, 0x10 = 16, while a low byte of 00 after 6C stands for 256; 0x63C2 takes the counter
  // 2 from the last digit. 0x6F42, 0x6299 and 0x9123 get a meaning shared by their group.
  const std::pair<uint16_t, const char*> cases[] = {
      {0x9000, "normal processing"},
      {0x6110, "normal processing: 16 response bytes still available (GET RESPONSE)"},
      {0x6C10, "wrong Le field: 16 bytes available (resend with Le 10)"},
      {0x6C00, "wrong Le field: 256 bytes available (resend with Le 00)"},
      {0x6282, "warning: end of file or record reached before reading Ne bytes"},
      {0x63C2, "warning: verification failed, counter 2 (tries left)"},
      {0x6700, "wrong length"},
      {0x6982, "security status not satisfied"},
      {0x6985, "conditions of use not satisfied"},
      {0x6A80, "incorrect parameters in the command data field"},
      {0x6A82, "file or application not found"},
      {0x6A86, "incorrect parameters P1-P2"},
      {0x6B00, "wrong parameters P1-P2"},
      {0x6D00, "instruction code not supported or invalid"},
      {0x6E00, "class not supported"},
      {0x6F00, "no precise diagnosis"},
      {0x6F42, "no precise diagnosis"},
      {0x6299, "warning, state unchanged"},
      {0x9123, "application-specific status"},
      {0x1234, "unknown status word"},
      {0x0000, "unknown status word"},
  };
  for (const auto& [word, meaning] : cases) EXPECT_EQ(StatusWordMeaning(word), meaning) << std::hex << word;
}

TEST(StatusWordTest, SuccessWords) {
  EXPECT_TRUE(IsSuccessStatusWord(0x9000));
  // 61xx counts as success, since the command was processed and response bytes are waiting. For
  // 90xx the low byte matters: 0x9001 below is no success.
  EXPECT_TRUE(IsSuccessStatusWord(0x61FF));
  EXPECT_FALSE(IsSuccessStatusWord(0x6282));
  EXPECT_FALSE(IsSuccessStatusWord(0x9001));
}

// --- answers to reset ---

TEST(AtrTest, DecodesT1AnswerWithGlobalAndSpecificBytes) {
  // T0 = F8 announces TA1 to TD1 (high digit F) and 8 historical bytes. TD1 = 81 says T=1 with TD2
  // next; TD2 = 31 says T=1 with TA3 and TB3 next. Then come the 8 historical bytes and TCK = B7,
  // which is the XOR of everything from T0 up to it.
  const AtrDecoding d = DecodeAtr(Bytes("3BF81300008131FE454A434F5076323431B7"));
  // The streamed message is evaluated only when the check fails, and then problems is not empty,
  // so front() is valid.
  EXPECT_TRUE(d.problems.empty()) << d.problems.front();
  std::vector<std::string> names;
  for (const AtrField& f : d.fields) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"TS", "T0", "TA1", "TB1", "TC1", "TD1", "TD2", "TA3", "TB3", "TCK"}));
  EXPECT_EQ(d.fields[0].meaning, "direct convention");
  EXPECT_EQ(d.fields[1].meaning, "8 historical bytes");
  // TA1 = 13: the high digit 1 selects Fi = 372, the low digit 3 selects Di = 4, and 372 / 4 = 93
  // clock cycles.
  EXPECT_EQ(d.fields[2].meaning, "Fi=372 (fmax 5 MHz), Di=4, 93 clock cycles per etu");
  EXPECT_EQ(d.fields[4].meaning, "extra guard time N=0 etu");
  EXPECT_EQ(d.fields[5].meaning, "protocol T=1, next: TD");
  EXPECT_EQ(d.fields[6].meaning, "protocol T=1, next: TA TB");
  EXPECT_EQ(d.fields[7].meaning, "IFSC=254 bytes (T=1)");
  // TB3 = 45 splits into its two digits: BWI in the high one, CWI in the low one.
  EXPECT_EQ(d.fields[8].meaning, "BWI=4, CWI=5 (T=1)");
  EXPECT_EQ(d.fields[9].meaning, "check byte, correct");
  // TD1 and TD2 both name T=1; the list holds each protocol once.
  EXPECT_EQ(d.protocols, std::vector<unsigned>{1});
  EXPECT_EQ(d.historical, Bytes("4A434F5076323431"));
  EXPECT_TRUE(d.tckPresent);
  EXPECT_TRUE(d.tckValid);
  const std::vector<std::string> lines = FormatAtr(d);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  historical bytes: 4A 43 4F 50 76 32 34 31  \"JCOPv241\""),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  protocols: T=1"), lines.end());
}

TEST(AtrTest, T0OnlyAnswerHasNoCheckByte) {
  // T0 = 02 announces no interface bytes and 2 historical bytes. Without a TD1 the card offers T=0
  // implicitly, and an answer that offers just T=0 carries no TCK, so its absence is no problem.
  const AtrDecoding d = DecodeAtr(Bytes("3B021450"));
  EXPECT_TRUE(d.problems.empty());
  EXPECT_EQ(d.protocols, std::vector<unsigned>{0});
  EXPECT_FALSE(d.tckPresent);
  EXPECT_EQ(d.historical, Bytes("1450"));
  const std::vector<std::string> lines = FormatAtr(d);
  EXPECT_NE(std::find(lines.begin(), lines.end(), "  TCK: absent (only T=0 offered)"), lines.end());
}

TEST(AtrTest, OffersSeveralProtocolsAndGlobalBytes) {
  // TD1: T=0, TD2 follows; TD2: T=1, TD3 follows; TD3: T=15, TA4 follows.
  std::vector<uint8_t> atr = {0x3B, 0x80, 0x80, 0x81, 0x1F, 0x03};
  // TCK is the XOR of the bytes from T0 on, so the loop skips TS at index 0. Here 80^80^81^1F^03 =
  // 9D. Computing it keeps the answer valid when the bytes above are changed.
  uint8_t tck = 0;
  for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  const AtrDecoding d = DecodeAtr(atr);
  EXPECT_TRUE(d.problems.empty()) << (d.problems.empty() ? "" : d.problems.front());
  // T=15 only introduces global interface bytes and is no transmission protocol, so it is left out
  // although TD3 names it.
  EXPECT_EQ(d.protocols, (std::vector<unsigned>{0, 1}));
  // TS, T0, TD1, TD2, TD3, TA4 and TCK. An ASSERT, because the indexes below would run past a
  // shorter list.
  ASSERT_EQ(d.fields.size(), 7u);
  EXPECT_EQ(d.fields[4].name, "TD3");
  EXPECT_EQ(d.fields[4].meaning, "T=15 (global interface bytes follow), next: TA");
  EXPECT_EQ(d.fields[5].name, "TA4");
  // TA4 = 03: the top two bits are 0, so no clock stop; the low bits 1 and 2 stand for classes A
  // and B.
  EXPECT_EQ(d.fields[5].meaning, "clock stop not supported, class A B");
  EXPECT_TRUE(d.tckValid);
}

struct BadAtrCase {
  const char* hex;
  const char* problem;
};

TEST(AtrTest, ReportsWhatIsWrong) {
  // The truncated cases follow from what the earlier bytes announce. In "3BF813" T0 = F8 promises
  // four interface bytes, TA1 = 13 is there and TB1 is the first one missing. In "3B800100" TD1 =
  // 01 offers T=1, so a TCK is due, and 80^01 = 81. In "3B0014" T0 = 00 ends the answer after two
  // bytes, which leaves 14 over.
  const BadAtrCase cases[] = {
      {"", "the answer to reset is empty"},
      {"3B", "the answer to reset ends before T0"},
      {"3BF813", "the answer to reset ends before TB1"},
      {"3B0214", "T0 announces 2 historical bytes, only 1 follow"},
      {"3C00", "TS is 3C, not 3B (direct) or 3F (inverse convention)"},
      {"3B8001", "TCK is missing (required when a protocol other than T=0 is offered)"},
      {"3B800100", "TCK is 00, expected 81"},
      {"3B0014", "1 bytes after the end of the answer to reset: 14"},
  };
  for (const BadAtrCase& c : cases) {
    const AtrDecoding d = DecodeAtr(Bytes(c.hex));
    // Stops here on an empty list, since back() below would be undefined.
    ASSERT_FALSE(d.problems.empty()) << c.hex;
    EXPECT_EQ(d.problems.back(), c.problem) << c.hex;
    const std::vector<std::string> lines = FormatAtr(d);
    // FormatAtr puts the problems after all decoded lines, so the last problem is the last line of
    // the output.
    EXPECT_EQ(lines.back(), std::string("  problem: ") + c.problem) << c.hex;
  }
}

TEST(AtrTest, InverseConventionAndReservedTa1) {
  // T0 = 10 announces TA1 and nothing else. Both digits of TA1 = F0 are reserved values; that is
  // stated in the field's meaning and does not count as a problem.
  const AtrDecoding d = DecodeAtr(Bytes("3F10F0"));
  EXPECT_TRUE(d.problems.empty());
  EXPECT_EQ(d.fields[0].meaning, "inverse convention");
  EXPECT_EQ(d.fields[2].meaning, "Fi reserved, Di reserved");
}

// --- scripts ---

TEST(StatusWordPatternTest, ParsesAndMatches) {
  // One pattern object serves all the parses below, so each successful parse must replace the
  // previous pattern completely.
  StatusWordPattern p;
  ASSERT_TRUE(ParseStatusWordPattern("9000", &p));
  EXPECT_TRUE(p.Matches(0x9000));
  EXPECT_FALSE(p.Matches(0x9001));
  ASSERT_TRUE(ParseStatusWordPattern("61xx", &p));
  EXPECT_EQ(p.text, "61xx");
  EXPECT_TRUE(p.Matches(0x6100));
  EXPECT_TRUE(p.Matches(0x61FF));
  EXPECT_FALSE(p.Matches(0x6200));
  ASSERT_TRUE(ParseStatusWordPattern("63cX", &p));
  // The stored text is normalised: hex digits in upper case, the wildcard as a lower-case x. An x
  // stands for one hex digit, so 63Cx matches 0x63C3 but not 0x6303, whose third digit differs.
  EXPECT_EQ(p.text, "63Cx");
  EXPECT_TRUE(p.Matches(0x63C3));
  EXPECT_FALSE(p.Matches(0x6303));
  // A pattern has exactly four characters, each a hex digit or x, with no blank inside.
  for (const char* bad : {"", "900", "90000", "90G0", "9 00"}) EXPECT_FALSE(ParseStatusWordPattern(bad, &p)) << bad;
}

TEST(ParseCommandApduTest, Limits) {
  std::vector<uint8_t> apdu;
  std::string error;
  // Two digits make a byte, so this is exactly the longest accepted APDU, 4092 bytes; the next
  // call is one byte over.
  EXPECT_TRUE(ParseCommandApdu(std::string(4092 * 2, 'A'), &apdu, &error));
  EXPECT_EQ(apdu.size(), 4092u);
  EXPECT_FALSE(ParseCommandApdu(std::string(4093 * 2, 'A'), &apdu, &error));
  EXPECT_EQ(error, "APDU of 4093 bytes, longer than 4092");
  // The vector still held 4092 bytes from the call before, so a refusal must clear it. A caller
  // cannot mistake an old APDU for the refused one.
  EXPECT_TRUE(apdu.empty());
  EXPECT_FALSE(ParseCommandApdu("", &apdu, &error));
  EXPECT_EQ(error, "empty APDU");
  EXPECT_FALSE(ParseCommandApdu("00A", &apdu, &error));
}

struct ScriptLineCase {
  const char* line;
  bool ok;
  bool isStep;
  const char* apdu;      // hex, when a step
  const char* expected;  // pattern text, or "" for none
};

TEST(ScriptTest, ParsesLines) {
  // A blank ends the APDU and what follows is the expected status word, so colons may separate the
  // bytes of an APDU but blanks may not: "00 A4 04 00" is refused. A '#' starts a comment, and the
  // '\r' of a CRLF file is ignored.
  const ScriptLineCase cases[] = {
      {"00A4040006F00102030401 9000", true, true, "00A4040006F00102030401", "9000"},
      {"  00:B0:00:00:10\t61xx  # read", true, true, "00B0000010", "61xx"},
      {"00C0000000", true, true, "00C0000000", ""},
      {"00C0000000\r", true, true, "00C0000000", ""},
      {"# only a comment", true, false, "", ""},
      {"   ", true, false, "", ""},
      {"", true, false, "", ""},
      {"00 A4 04 00", false, false, "", ""},
      {"00A4 90000", false, false, "", ""},
      {"00A40 9000", false, false, "", ""},
      {"00X4 9000", false, false, "", ""},
  };
  for (const ScriptLineCase& c : cases) {
    ScriptStep step;
    // Starts true, so ParseScriptLine has to write false itself for blank lines, comment lines and
    // refused lines.
    bool isStep = true;
    std::string error;
    EXPECT_EQ(ParseScriptLine(c.line, &step, &isStep, &error), c.ok) << c.line;
    EXPECT_EQ(isStep, c.isStep) << c.line;
    // Without a step there is nothing defined to compare.
    if (!c.isStep) continue;
    EXPECT_EQ(step.apdu, Bytes(c.apdu)) << c.line;
    // An empty string in the table means that the line gives no status word, which hasExpected
    // must report as false.
    EXPECT_EQ(step.hasExpected, c.expected[0] != '\0') << c.line;
    if (step.hasExpected) {
      EXPECT_EQ(step.expected.text, c.expected) << c.line;
    }
  }
}

TEST(ScriptTest, KeepsLineNumbersAndStopsAtTheFirstBadLine) {
  std::istringstream good("# select\n00A4040006F00102030401 9000\n\n00B0000010 9000\n");
  std::vector<ScriptStep> steps;
  ScriptError error;
  ASSERT_TRUE(ParseScript(good, &steps, &error));
  ASSERT_EQ(steps.size(), 2u);
  // Lines count from 1, and comment and blank lines count too, so an error or step number matches
  // what an editor shows.
  EXPECT_EQ(steps[0].line, 2u);
  EXPECT_EQ(steps[1].line, 4u);

  std::istringstream bad("00A4040006F00102030401 9000\n00B0000010 9000\n00B00 9000\n00B0000010 xyz\n");
  EXPECT_FALSE(ParseScript(bad, &steps, &error));
  EXPECT_EQ(error.line, 3u);
  EXPECT_EQ(error.message, "bad APDU: odd number of hex digits in \"00B00\"");
  // Two valid lines came before the bad one, and steps was full from the good script. Neither may
  // remain, so a script with a mistake yields nothing that could be run in part.
  EXPECT_TRUE(steps.empty());
}

// --- result codes ---

TEST(ResultCodeTest, NamesAndMeanings) {
  // The codes are written as plain numbers on purpose: this pins the values themselves, while
  // TableIsComplete goes through the header's constants. A code that is not in the table has an
  // empty name.
  const std::pair<uint32_t, const char*> names[] = {
      {0x0F000001, "SDSC_ERR_INVALID_PARAMETER"},
      {0x0F000002, "SDSC_ERR_NOT_FOUND"},
      {0x0F000003, "SDSC_ERR_NO_MEMORY"},
      {0x0F000004, "SDSC_ERR_BUFFER_TOO_SMALL"},
      {0x0F00000E, "SDSC_ERR_DEVICE_REMOVED"},
      {0x0F000010, "SDSC_ERR_COMMUNICATION"},
      {2, "ERROR_FILE_NOT_FOUND"},
      {5, "ERROR_ACCESS_DENIED"},
      {0, "SDSC_SUCCESS"},
      {0x80000001, ""},
  };
  for (const auto& [code, name] : names) EXPECT_EQ(ResultCodeName(code), name) << std::hex << code;
  // The library's own codes are shown with eight hex digits, system error codes in decimal, as for
  // 2 below.
  EXPECT_EQ(DescribeResultCode(0x0F000002), "SDSC_ERR_NOT_FOUND (0x0F000002): the device, handle or port is not known");
  EXPECT_EQ(DescribeResultCode(2), "ERROR_FILE_NOT_FOUND (2): the device's port does not exist");
  EXPECT_EQ(DescribeResultCode(5),
            "ERROR_ACCESS_DENIED (5): the device's port is held open by another program, or this user may not open it");
  EXPECT_EQ(DescribeResultCode(1307),
            "ERROR_INVALID_OWNER (1307): the lock directory is refused: it belongs to another user than root and the "
            "caller, or its group or others may write to it and it is not sticky");
  // A code without a table entry is taken for a status word from the phone. For 88 the text also
  // offers the reading as a system error, because a value like that could be either.
  EXPECT_EQ(DescribeResultCode(0x6A82), "phone agent status word 0x00006A82");
  EXPECT_EQ(DescribeResultCode(88), "phone agent status word 0x00000058 (or Windows system error 88)");
  EXPECT_EQ(DescribeResultCode(0xFFFFFFFF), "phone agent status word 0xFFFFFFFF");
}

// One table: each code once, each with a name, a meaning and what to do,
// and the library's own codes under the header's names.
TEST(ResultCodeTest, TableIsComplete) {
  std::set<uint32_t> codes;
  for (const ResultCodeEntry& entry : ResultCodeTable()) {
    // insert() answers false in second when the code is already in the set, so a duplicate is
    // caught here.
    EXPECT_TRUE(codes.insert(entry.code).second) << "twice: " << entry.code;
    EXPECT_NE(std::string(entry.name), "") << entry.code;
    EXPECT_NE(std::string(entry.meaning), "") << entry.name;
    EXPECT_NE(std::string(entry.remedy), "") << entry.name;
    // Compares addresses, not contents: the lookup must hand out the table's own entry. A second
    // entry with the same code would fail here too, as the lookup can return just one of them.
    EXPECT_EQ(FindResultCode(entry.code), &entry);
  }
  const std::pair<uint32_t, const char*> header[] = {
      {SDSC_SUCCESS, "SDSC_SUCCESS"},
      {SDSC_ERR_INVALID_PARAMETER, "SDSC_ERR_INVALID_PARAMETER"},
      {SDSC_ERR_NOT_FOUND, "SDSC_ERR_NOT_FOUND"},
      {SDSC_ERR_NO_MEMORY, "SDSC_ERR_NO_MEMORY"},
      {SDSC_ERR_BUFFER_TOO_SMALL, "SDSC_ERR_BUFFER_TOO_SMALL"},
      {SDSC_ERR_DEVICE_REMOVED, "SDSC_ERR_DEVICE_REMOVED"},
      {SDSC_ERR_COMMUNICATION, "SDSC_ERR_COMMUNICATION"},
  };
  for (const auto& [code, name] : header) EXPECT_EQ(ResultCodeName(code), name);
  // The lock directory's refusals and the ports' errors, as the platform
  // layer answers them.
  for (uint32_t code : {2u, 3u, 5u, 6u, 1307u}) EXPECT_NE(FindResultCode(code), nullptr) << code;
  // An unknown code gives null, so callers of FindResultCode must check before they use the entry.
  EXPECT_EQ(FindResultCode(0x80000001), nullptr);
}

// --- command-line arguments ---

TEST(DeviceArgumentTest, Classifies) {
  // Letter case does not matter. Port numbers run from 1 to 255 and have no leading zero, so COM0,
  // COM256 and COM05 are refused, as is a device name without its drive, hyphen or port.
  const std::pair<const char*, DeviceArgumentKind> cases[] = {
      {"Symbian:E:-COM5", DeviceArgumentKind::DeviceName},
      {"symbian:e:-com255", DeviceArgumentKind::DeviceName},
      {"COM5", DeviceArgumentKind::PortName},
      {"com17", DeviceArgumentKind::PortName},
      {"COM0", DeviceArgumentKind::Invalid},
      {"COM256", DeviceArgumentKind::Invalid},
      {"COM05", DeviceArgumentKind::Invalid},
      {"Symbian:E:", DeviceArgumentKind::Invalid},
      {"Symbian:E:-", DeviceArgumentKind::Invalid},
      {"Symbian:E:-COM", DeviceArgumentKind::Invalid},
      {"Symbian:E-COM5", DeviceArgumentKind::Invalid},
      {"Symbian:E:-/dev/ttyS0", DeviceArgumentKind::Invalid},
      {"Nokia:E:-COM5", DeviceArgumentKind::Invalid},
      {"", DeviceArgumentKind::Invalid},
  };
  for (const auto& [text, kind] : cases) EXPECT_EQ(ClassifyDeviceArgument(text), kind) << text;
  EXPECT_EQ(PortOfDeviceName("Symbian:E:-COM5"), "COM5");
  EXPECT_EQ(PortNumber("COM255"), 255);
}

TEST(NumberTest, ParsesDecimalAndHex) {
  // The upper bound is 0xFFFFFFFF = 4294967295. One more is refused in both notations; it must not
  // wrap round to 0. The third column has no meaning where the second is false.
  const std::tuple<const char*, bool, uint32_t> cases[] = {
      {"0", true, 0},
      {"1", true, 1},
      {"4294967295", true, 0xFFFFFFFF},
      {"0x10", true, 16},
      {"0XfF", true, 255},
      {"0xFFFFFFFF", true, 0xFFFFFFFF},
      {"4294967296", false, 0},
      {"0x100000000", false, 0},
      {"", false, 0},
      {"0x", false, 0},
      {"-1", false, 0},
      {"12a", false, 0},
  };
  for (const auto& [text, ok, value] : cases) {
    // No case has the value 77, so a success that forgets to write the output is noticed.
    uint32_t parsed = 77;
    EXPECT_EQ(ParseUint32(text, &parsed), ok) << text;
    // The output after a refusal is left unchecked, so callers should not rely on it.
    if (ok) {
      EXPECT_EQ(parsed, value) << text;
    }
  }
}

// --- historical bytes ---

TEST(HistoricalBytesTest, DecodesCompactTlvObjects) {
  using Lines = std::vector<std::string>;
  // After the category byte 80 each object starts with one byte that holds its tag and length: 5A
  // is tag 5 with 0xA = 10 bytes.
  EXPECT_EQ(DescribeHistoricalBytes(Bytes("805A4252455649584120534D")),
            (Lines{"    category 80: COMPACT-TLV objects",
                   "    tag 5 (card issuer's data), 10 bytes: 42 52 45 56 49 58 41 20 53 4D  \"BREVIXA SM\""}));
  // With category 00 the last three bytes are the status indicator and must be set aside before
  // the objects are read. What is left is 31 C0 and 81 05, two objects of one byte each.
  EXPECT_EQ(DescribeHistoricalBytes(Bytes("0031C08105009000")),
            (Lines{"    category 00: COMPACT-TLV objects, then a status indicator in the last three bytes",
                   "    tag 3 (card service data), 1 byte: C0  \".\"",
                   "    tag 8 (status indicator), 1 byte: 05  \".\"", "    status indicator: 00 90 00"}));
  // 43 is tag 4 with length 3, but one byte follows; the decoder reports that and does not read
  // past the end.
  EXPECT_EQ(DescribeHistoricalBytes(Bytes("8043AB")),
            (Lines{"    category 80: COMPACT-TLV objects", "    object 43 announces 3 bytes, only 1 follow"}));
  // For a proprietary category just the category line appears, as the bytes after it have no known
  // structure.
  EXPECT_EQ(DescribeHistoricalBytes(Bytes("4A434F50")), (Lines{"    category 4A: proprietary"}));
  EXPECT_TRUE(DescribeHistoricalBytes({}).empty());
}

// --- reader.conf entries ---

TEST(ReaderConfTest, EntryNamesThePhoneTheDeviceAndTheDriver) {
  struct Case {
    const char* device;
    const char* phone;
    // The complete entry, compared byte for byte, so the column spacing and the final line end are
    // fixed as well.
    const char* expected;
  };
  // An empty phone name becomes "a phone" in the comment and drops out of FRIENDLYNAME without
  // leaving a double blank.
  const Case cases[] = {
      {"Symbian:E:-COM5", "NOKIA",
       "# NOKIA on COM5\nFRIENDLYNAME \"Brevoxa SM NOKIA COM5\"\nDEVICENAME   Symbian:E:-COM5\n"
       "LIBPATH      /d/libbrevoxa_sm_ifd.so\n"},
      {"Symbian:F:-COM12", "",
       "# a phone on COM12\nFRIENDLYNAME \"Brevoxa SM COM12\"\nDEVICENAME   Symbian:F:-COM12\n"
       "LIBPATH      /d/libbrevoxa_sm_ifd.so\n"},
      // Quotes and line ends in a phone name cannot break the entry.
      {"Symbian:E:-COM5", "A\"B\nC",
       "# ABC on COM5\nFRIENDLYNAME \"Brevoxa SM ABC COM5\"\nDEVICENAME   Symbian:E:-COM5\n"
       "LIBPATH      /d/libbrevoxa_sm_ifd.so\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(ReaderConfEntry(c.device, c.phone, "/d/libbrevoxa_sm_ifd.so"), c.expected);
}

// pcscd reads a word outside quotes only of letters, digits and / \ - . _ @
// :; any other byte ends the word, starts a comment or makes pcscd refuse the
// whole file. The driver takes what follows '@' for its options.
TEST(ReaderConfTest, ADeviceNameTheFileCannotCarryGetsACommentInstead) {
  // Each text takes the place of the drive in the device name, and between them they cover the
  // punctuation that may stand outside quotes.
  const char* const carried[] = {"E:", "f:", "::", "9_", "./", "Z."};
  for (const char* drive : carried) {
    const std::string device = std::string("Symbian:") + drive + "-COM5";
    // The line ends on both sides of the search text make sure that the name fills the whole line,
    // with nothing cut off or added.
    EXPECT_NE(ReaderConfEntry(device, "NOKIA", "/d/x.so").find("\nDEVICENAME   " + device + "\n"), std::string::npos)
        << drive;
  }
  // The library lists printable drives only; the others are refused all the same.
  const char* const refused[] = {" E", "E ", "\"E",      "E'",  "E;",  "$(",  "E#",    "#:",
                                 "E@", "@:", "\x1b\x63", "E\n", "\r:", "E\t", "\x7f:", "\xC3\xA9"};
  for (const char* drive : refused) {
    const std::string device = std::string("Symbian:") + drive + "-COM5";
    const std::string entry = ReaderConfEntry(device, "NOKIA", "/d/x.so");
    // rfind with position 0 can match at the start alone, so this is a test for a prefix.
    EXPECT_EQ(entry.rfind("# no entry for ", 0), 0U) << drive << ": " << entry;
    // The one line end must be the last character. If a '\n' in the drive came through unescaped,
    // the rest of the name would stand on a line of its own outside the comment, and pcscd would
    // read it as configuration.
    EXPECT_EQ(entry.find('\n'), entry.size() - 1) << drive << ": one comment line: " << entry;
    EXPECT_EQ(entry.find("LIBPATH"), std::string::npos) << drive;
  }
  EXPECT_EQ(ReaderConfEntry("Symbian:E;-COM5", "NOKIA", "/d/x.so"),
            "# no entry for Symbian:E;-COM5 (phone NOKIA): pcscd cannot read ';' in a DEVICENAME\n");
  // The letter c is written as \x63 because a hex escape takes in every hex digit after it:
  // "\x1bc" would be a single escape too large for a char.
  EXPECT_EQ(ReaderConfEntry("Symbian:\x1b\x63-COM7", "", "/d/x.so"),
            "# no entry for Symbian:\\x1bc-COM7: pcscd cannot read \\x1b in a DEVICENAME\n");
  // The apostrophe is shown in double quotes, since '\'' in the usual single quotes would be hard
  // to read.
  EXPECT_EQ(ReaderConfEntry("Symbian:E'-COM5", "", "/d/x.so"),
            "# no entry for Symbian:E'-COM5: pcscd cannot read \"'\" in a DEVICENAME\n");
  // '@' is a character pcscd itself accepts, so the reason given here is the driver's and not
  // pcscd's.
  EXPECT_EQ(ReaderConfEntry("Symbian:E@-COM5", "NOKIA", "/d/x.so"),
            "# no entry for Symbian:E@-COM5 (phone NOKIA): the driver takes what follows '@' for its options\n");
}

// --- phone-supplied text on the terminal ---

TEST(TerminalTextTest, ControlBytesAreShownEscapedAndPrintableTextAsItIs) {
  // Pairs of std::string, not of C strings, because one input contains a NUL and needs its
  // explicit length of 7. Bytes from 0x80 up are escaped one by one, so a UTF-8 letter becomes two
  // escapes. A backslash stays single, so the shown text cannot be turned back into the original
  // with certainty.
  const std::pair<std::string, std::string> cases[] = {
      {"NOKIA", "NOKIA"},
      {"Symbian:E:-COM5", "Symbian:E:-COM5"},
      {" !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~", " !\"#$%&'()*+,-./09:;<=>?@AZ[\\]^_`az{|}~"},
      {"\x1b[2J", "\\x1b[2J"},
      {"\x1b\x63", "\\x1bc"},
      {"A\r\nB", "A\\x0d\\x0aB"},
      {std::string("\0\x01\x1f\x7f\x80\x9b\xff", 7), "\\x00\\x01\\x1f\\x7f\\x80\\x9b\\xff"},
      {"\xC3\xA9", "\\xc3\\xa9"},
      {"", ""},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(TerminalText(text), shown) << shown;
}

// --- the doctor's report ---

TEST(DoctorReportTest, TextWrapsEscapesAndCountsFailures) {
  DoctorReport report;
  report.Pass("COM5", "probe", "phone N\x1b[2JOK");
  // The detail starts at column 27, so 30 x end at column 57 of 60 and the next word has to wrap.
  // The line end inside the fix text must not make a new line.
  report.Fail("COM7", "probe", std::string(30, 'x') + " " + std::string(90, 'y') + " tail", "do this\r\nand that");
  EXPECT_FALSE(report.AllPassed());
  const std::string text = DoctorText(report, 60);
  std::istringstream lines(text);
  std::string line;
  std::vector<std::string> all;
  while (std::getline(lines, line)) all.push_back(line);
  // The passed check, three lines for the failed check's detail, its fix and the summary. An
  // ASSERT, because the indexes below depend on it.
  ASSERT_EQ(all.size(), 6u) << text;
  EXPECT_EQ(all[0], "ok   COM5   probe          phone N\\x1b[2JOK");
  EXPECT_EQ(all[1], "FAIL COM7   probe          " + std::string(30, 'x'));
  // A word longer than the line stands alone on its own line.
  EXPECT_EQ(all[2], std::string(27, ' ') + std::string(90, 'y'));
  EXPECT_EQ(all[3], std::string(27, ' ') + "tail");
  // 22 blanks and "fix: " make 27 columns, so the advice lines up with the detail above it.
  EXPECT_EQ(all[4].rfind("                      fix: do this\\x0d\\x0aand that", 0), 0u) << all[4];
  EXPECT_EQ(all[5], "2 checks, 1 failed");
  // Whatever the phone or a path contained, the report holds nothing but printable ASCII and its
  // own line ends.
  for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << int(c);
}

// A path longer than a line (a build tree at a long path) breaks after a
// '/': every line fits, unless one piece between slashes is longer than a
// line, which then stands alone; a line ending in '/' goes on without a
// space on the next, so the text comes back whole.
TEST(DoctorReportTest, LongPathsBreakAfterASlash) {
  const std::string path =
      "/home/someone-with-a-long-name/projects/brevoxa-sm-checkout/build/native/pcsc/libbrevoxa_sm_ifd.so";
  // With 27 columns taken, 33 remain for text at width 60. The 50 p and their slash cannot fit, so
  // this piece is the one allowed to overrun.
  const std::string lonePiece = "/srv/" + std::string(50, 'p') + "/x.so";
  // No text here may have a '/' directly before a blank: the joining below takes a '/' at the end
  // of a line as a break inside a path and would lose that blank.
  const std::string texts[] = {
      "\"Brevoxa SM COM12\" in /etc/reader.conf.d/brevoxa_sm (Symbian:F:-COM12, driver " + path + ")",
      path,
      "driver " + lonePiece + " there",
      "short words only, wrapped as before at the spaces between them",
  };
  for (const std::string& detail : texts) {
    DoctorReport report;
    report.Pass("COM12", "reader-entry", detail);
    const std::string text = DoctorText(report, 60);
    std::istringstream lines(text);
    std::string line, joined;
    bool first = true;
    // Stops before the summary line, which is shorter than 27 characters: substr(27) would throw
    // on it.
    while (std::getline(lines, line) && line.find(" checks, ") == std::string::npos) {
      // Removes the columns for verdict, subject and check, or the blanks that stand in for them
      // on continued lines.
      const std::string body = line.substr(27);
      if (line.size() > 60) {
        // Only a piece that cannot be broken.
        EXPECT_EQ(body.find(' '), std::string::npos) << text;
        EXPECT_TRUE(body.find('/') == std::string::npos || body.find('/') == body.size() - 1) << text;
      }
      // Undoes the wrapping: a break after '/' had no blank, any other break replaced one.
      if (!first && !joined.empty() && joined.back() != '/') joined += ' ';
      joined += body;
      first = false;
    }
    EXPECT_EQ(joined, detail) << text;
  }
}

TEST(DoctorReportTest, JsonCarriesEveryCheckAndNoRawControlByte) {
  DoctorReport report;
  report.Pass("ports", "directory", "/dev/sdsc: COM5");
  // The detail is: said, a quote, the BEL byte, a backslash, a quote.
  report.Fail("COM5", "probe", "said \"\x07\\\"", "fix it");
  // Two escapings follow each other. The BEL first becomes the four characters \x07 as on the
  // terminal, then JSON doubles the backslashes and escapes the quotes, so a JSON reader gets the
  // terminal form back. The "fix" key appears on the failed check and not on the passed one.
  EXPECT_EQ(DoctorJson(report),
            "{\"ok\":false,\"checks\":[{\"subject\":\"ports\",\"check\":\"directory\",\"ok\":true,"
            "\"detail\":\"/dev/sdsc: COM5\"},{\"subject\":\"COM5\",\"check\":\"probe\",\"ok\":false,"
            "\"detail\":\"said \\\"\\\\x07\\\\\\\"\",\"fix\":\"fix it\"}]}\n");
  DoctorReport clean;
  clean.Pass("COM5", "probe", "ok");
  EXPECT_EQ(DoctorJson(clean).rfind("{\"ok\":true,", 0), 0u);
}

TEST(DoctorReportTest, ProbeFindingsFromTheTrace) {
  struct Case {
    std::vector<std::string> lines;
    // silent means that nothing at all came back. A partial or strange answer is not silence; it
    // goes into foreign, which modem then judges.
    bool silent, nameAnswered, queried, modem;
    std::string name;
  };
  // The first case ends with a time-out on COM6, which must not make COM5 silent. In the third the
  // raw bytes spell ERROR between two CR LF pairs, the way a modem answers. In the last, 00FF00FF
  // is foreign but no modem talk.
  const Case cases[] = {
      {{"t COM5 <- probe-link", "t COM5 -> probe-link", "t COM5 <- probe-name", "t COM5 -> probe-name name=NOKIA",
        "t COM5 <- QUERY_CARD",
        "t COM5 -> QUERY_CARD status=0x00000000 cards=1 drive-length=2 drive=E:", "t COM6 -> time-out: 0 of 19 bytes"},
       false,
       true,
       true,
       false,
       "NOKIA"},
      {{"t COM5 <- probe-link", "t COM5 -> time-out: 0 of 19 bytes"}, true, false, false, false, ""},
      {{"t COM5 <- probe-link", "t COM5 -> raw 9 bytes 0D0A4552524F520D0A (time-out: 9 of 19)"},
       false,
       false,
       false,
       true,
       ""},
      {{"t COM5 <- probe-link", "t COM5 -> raw 4 bytes 00FF00FF (time-out: 4 of 19)"}, false, false, false, false, ""},
  };
  for (const Case& c : cases) {
    std::vector<TraceLine> lines;
    for (const std::string& l : c.lines) {
      TraceLine parsed;
      // Every trace line must parse; otherwise the findings below would rest on an incomplete
      // trace.
      ASSERT_TRUE(ParseTraceLine(l, &parsed)) << l;
      lines.push_back(parsed);
    }
    const ProbeFindings f = ReadProbeFindings(lines, "COM5");
    EXPECT_TRUE(f.probed);
    EXPECT_EQ(f.silent, c.silent) << c.lines[1];
    EXPECT_EQ(f.nameAnswered, c.nameAnswered) << c.lines[1];
    EXPECT_EQ(f.queried, c.queried) << c.lines[1];
    EXPECT_EQ(f.phoneName, c.name);
    // The test for foreign bytes comes first, so a silent or well-behaved port counts as no modem
    // without the bytes being examined.
    EXPECT_EQ(!f.foreign.empty() && LooksLikeModemTalk(f.foreign), c.modem) << c.lines[1];
    // Card count and drive come from the QUERY_CARD answer, so they are compared just where the
    // trace has one.
    if (c.queried) {
      EXPECT_EQ(f.cards, 1u);
      EXPECT_EQ(f.drive, "E:");
    }
  }
  // Gives the bytes as hex and then as quoted text, with control bytes escaped as TerminalText
  // does.
  EXPECT_EQ(ShowBytes({0x41, 0x54, 0x0D}), "41540D (\"AT\\x0d\")");
}

}  // namespace
}  // namespace sdsc::tool
