// The probe exchange against the phone simulator: the phone name it
// learns, the answers that fail it, and the port always left closed.
#include "devices/port_probe.h"

#include <gtest/gtest.h>

#include <string>

#include "brevoxa_sm.h"
#include "devices/phone_registry.h"
#include "link/serial_channel.h"
#include "tests/devices/device_test_support.h"

namespace sdsc::test {
namespace {

// PhoneName reads back what a probe stored, so the tests check the phone registry as well as the
// return code of ProbePort.
class PortProbeTest : public DeviceTest {
 protected:
  // A failed lookup comes back as its code in angle brackets, which cannot be mistaken for a plain
  // expected name and shows the code in the failure message.
  static std::string PhoneName(const char* port) {
    char name[128] = {};
    uint32_t length = sizeof name;
    const std::string deviceName = std::string("Symbian:E:-") + port;
    const uint32_t rc = GetPhoneName(deviceName.c_str(), name, &length);
    return rc == SDSC_SUCCESS ? std::string(name) : "<" + std::to_string(rc) + ">";
  }
};

struct NameCase {
  const char* what;
  const char* phone;
  const char* expected;
};

class ProbedPhoneNames : public PortProbeTest, public testing::WithParamInterface<NameCase> {};

TEST_P(ProbedPhoneNames, AreTakenUpToTheFirstNulOfFiveBytes) {
  Sim().Do(std::string("phone COM5 ") + GetParam().phone);
  SerialChannel channel;
  ASSERT_EQ(ProbePort(&channel, "COM5"), SDSC_SUCCESS);
  // IsOpen asks the channel object, while TryOpenPort below asks the port itself; 0 there means
  // that the port could be opened again.
  EXPECT_FALSE(channel.IsOpen());
  EXPECT_EQ(PhoneName("COM5"), GetParam().expected);
  EXPECT_EQ(TryOpenPort("COM5"), 0u);
}

// A two-letter name must come back as "AB" with no padding. The lambda turns the what field into
// the test name, so each must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Cases, ProbedPhoneNames,
                         testing::Values(NameCase{"fiveBytes", "name=ABCDE", "ABCDE"},
                                         NameCase{"nulPadded", "name=AB", "AB"}),
                         [](const testing::TestParamInfo<NameCase>& info) { return std::string(info.param.what); });

TEST_F(PortProbeTest, ExchangeOnAnOpenChannelNeitherClosesNorStores) {
  Sim().Do("phone COM5 name=ABCDE");
  SerialChannel channel;
  // ExchangeProbeWords takes no port name, so the test opens the channel first and expects to find
  // it still open.
  ASSERT_EQ(channel.Open("COM5", SDSC_PROFILE_PROBE), 0u);
  // The extra zeroed byte keeps a name that fills all SDSC_PROBE_NAME_SIZE bytes terminated for
  // the string comparison.
  char name[SDSC_PROBE_NAME_SIZE + 1] = {};
  ASSERT_TRUE(ExchangeProbeWords(&channel, name));
  EXPECT_STREQ(name, "ABCDE");
  EXPECT_TRUE(channel.IsOpen());
  EXPECT_EQ(PhoneRecordCount(), 0u);
}

TEST_F(PortProbeTest, ReprobeReplacesThePhoneNameAndKeepsTheDrive) {
  Sim().Do("phone COM5 name=FIRST");
  // The record gets a drive and no name before the first probe, so both probes have a drive they
  // could wrongly overwrite.
  ASSERT_EQ(SetPhoneRecord(nullptr, "F:", "COM5"), SDSC_SUCCESS);
  SerialChannel channel;
  ASSERT_EQ(ProbePort(&channel, "COM5"), SDSC_SUCCESS);
  Sim().Do("phone COM5 name=OTHER");
  ASSERT_EQ(ProbePort(&channel, "COM5"), SDSC_SUCCESS);
  EXPECT_EQ(PhoneName("COM5"), "OTHER");
  char drive[128] = {};
  ASSERT_EQ(GetDriveName("COM5", drive), SDSC_SUCCESS);
  EXPECT_STREQ(drive, "F:");
}

struct ProbeFailureCase {
  const char* what;
  const char* setup;
  uint32_t expected;
  // What makes the port answer again; null when it is gone.
  const char* undo;
};

class FailedProbes : public PortProbeTest, public testing::WithParamInterface<ProbeFailureCase> {};

TEST_P(FailedProbes, StoreNothingAndLeaveThePortClosed) {
  Sim().Do("phone COM5");
  // The setup runs after the phone exists, because it breaks, holds or removes that phone's port.
  Sim().Do(GetParam().setup);
  SerialChannel channel;
  EXPECT_EQ(ProbePort(&channel, "COM5"), GetParam().expected);
  EXPECT_FALSE(channel.IsOpen());
  EXPECT_EQ(PhoneRecordCount(), 0u);
  // The same channel probes again once the port answers.
  if (GetParam().undo != nullptr) {
    Sim().Do(GetParam().undo);
    EXPECT_EQ(ProbePort(&channel, "COM5"), SDSC_SUCCESS);
    EXPECT_FALSE(channel.IsOpen());
  }
}

// Bad answers all give SDSC_ERR_COMMUNICATION, whereas a held or missing port gives 5 or 2, so
// callers can tell the two kinds of failure apart.
INSTANTIATE_TEST_SUITE_P(
    Cases, FailedProbes,
    testing::Values(
        ProbeFailureCase{"linkEcho18", "fault COM5 probe-link length=18", SDSC_ERR_COMMUNICATION, "clear COM5"},
        ProbeFailureCase{"linkEchoChanged", "fault COM5 probe-link echo=1", SDSC_ERR_COMMUNICATION, "clear COM5"},
        ProbeFailureCase{"nameAnswer23", "fault COM5 probe-name length=23", SDSC_ERR_COMMUNICATION, "clear COM5"},
        ProbeFailureCase{"nameEchoChanged", "fault COM5 probe-name echo=1", SDSC_ERR_COMMUNICATION, "clear COM5"},
        ProbeFailureCase{"held", "hold COM5", 5u, "release COM5"},
        ProbeFailureCase{"gone", "remove COM5", 2u, nullptr}),
    [](const testing::TestParamInfo<ProbeFailureCase>& info) { return std::string(info.param.what); });

TEST_F(PortProbeTest, LongerNameAnswerIsCutToItsFirst24Bytes) {
  Sim().Do("phone COM5 name=ABCDE");
  // Of the 30 bytes answered, the first 24 are used and 6 are dropped; an answer of 23 is one too
  // short and fails in FailedProbes.
  Sim().Do("fault COM5 probe-name length=30");
  SerialChannel channel;
  ASSERT_EQ(ProbePort(&channel, "COM5"), SDSC_SUCCESS);
  EXPECT_EQ(PhoneName("COM5"), "ABCDE");
}

TEST_F(PortProbeTest, RefusesMissingArguments) {
  SerialChannel channel;
  EXPECT_EQ(ProbePort(nullptr, "COM5"), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(ProbePort(&channel, nullptr), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(ProbePort(&channel, ""), SDSC_ERR_INVALID_PARAMETER);
}

}  // namespace
}  // namespace sdsc::test
