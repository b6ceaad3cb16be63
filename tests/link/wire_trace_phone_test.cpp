// The wire trace of a hostile phone: answers whose digest fails or whose
// command word is another's, from the phone simulator, through the
// library's exports with the trace on and SDSC_TRACE_DATA unset. No byte of
// the card's answer may reach the trace file, in any form; the lines are
// written as each export returns.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "brevoxa_sm.h"
#include "link/protocol.h"
#include "link/wire_trace.h"
#include "tests/link/trace_file_of_program.h"
#include "tests/support/phonesim_client.h"

namespace sdsc {
namespace {

using test::PhoneSim;

// Before any test runs, so that the library's first look finds it.
const std::string kTraceFile = test::SetTraceFileOfProgram("sdsc-wire-trace-phone-test");

std::string TraceText() {
  std::ifstream in(kTraceFile, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

const std::vector<uint8_t> kSelectFileApp = {0x00, 0xA4, 0x04, 0x00, 0x06, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x02};
// READ BINARY of the demo file's first 20 bytes: "BREVOXA SM DEMO FILE" 90 00.
const std::vector<uint8_t> kReadFirst20 = {0x00, 0xB0, 0x00, 0x00, 0x14};

struct HostileFetch {
  std::vector<const char*> faults;  // each after "fault COM5 "
  const char* expected;             // a line of the trace (after time and port) that shows the answer was traced
};

TEST(WireTraceOfAHostilePhone, NoByteOfTheCardsAnswerIsTraced) {
  ASSERT_TRUE(WireTraceOn());
  ASSERT_FALSE(WireTrace().data);
  PhoneSim& sim = PhoneSim::Instance();
  sim.Reset();
  sim.Do("phone COM5");
  SDSC_HANDLE handle = nullptr;
  ASSERT_EQ(SDSCConnectDev_SM("Symbian:E:-COM5", &handle), SDSC_SUCCESS);
  uint8_t response[64];
  uint32_t length = sizeof response;
  ASSERT_EQ(SDSCTransmitEx_SM(handle, kSelectFileApp.data(), uint32_t(kSelectFileApp.size()), 0, response, &length),
            SDSC_SUCCESS);
  const HostileFetch cases[] = {
      // One flipped bit in the fetch answer's command word (TRANSMIT reads
      // as GET_SDK_VERSION), its digest failing; the resend brings it whole.
      {{"transmit echo=0x0001000D phase=3 times=1", "transmit digest phase=3 times=1"},
       "COM5 -> GET_SDK_VERSION status=0x00000000 length=34 (digest mismatch)"},
      {{"transmit digest phase=3 times=1"}, "COM5 -> TRANSMIT fetch status=0x00000000 length=34 (digest mismatch)"},
      // Verified frames with another command's word: decoded as that
      // command, their fields would be the card's bytes.
      {{"transmit echo=0x0001000D phase=3 times=1"}, "COM5 -> GET_SDK_VERSION status=0x00000000 length=34"},
      {{"transmit echo=0x00010003 phase=3 times=1"}, "COM5 -> QUERY_CARD status=0x00000000 length=34"},
  };
  for (const HostileFetch& c : cases) {
    SCOPED_TRACE(c.faults[0]);
    sim.Do("clear COM5");
    for (const char* fault : c.faults) sim.Do(std::string("fault COM5 ") + fault);
    std::remove(kTraceFile.c_str());
    length = sizeof response;
    const uint32_t result =
        SDSCTransmitEx_SM(handle, kReadFirst20.data(), uint32_t(kReadFirst20.size()), 0, response, &length);
    EXPECT_TRUE(result == SDSC_SUCCESS || result == SDSC_ERR_COMMUNICATION) << result;
    // Written as the export returned.
    const std::string trace = TraceText();
    EXPECT_NE(trace.find(c.expected), std::string::npos) << trace;
    for (const char* secret : {"42524556", "BREV", "REVO", "1447383618", "DEMO", "data=", "4D4F"}) {
      EXPECT_EQ(trace.find(secret), std::string::npos) << secret << " in\n" << trace;
    }
  }
  EXPECT_EQ(SDSCDisconnectDev_SM(handle), SDSC_SUCCESS);
  std::remove(kTraceFile.c_str());
}

}  // namespace
}  // namespace sdsc
