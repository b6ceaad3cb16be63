// The phone registry on its own: records per port, exact port matching,
// field limits, removal anywhere in the list, the phone-name output rule.
#include "devices/phone_registry.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "brevoxa_sm.h"

namespace sdsc {
namespace {

// The registry is shared by the whole process, so it is emptied on both sides of a test; otherwise
// a record left behind would change the next test's count.
class PhoneRegistryTest : public testing::Test {
 protected:
  void SetUp() override { RemoveAllPhoneRecords(); }
  void TearDown() override { RemoveAllPhoneRecords(); }

  // Returns the name, or the result code in angle brackets. A failed lookup therefore never looks
  // like a stored empty name, which comes back as an empty string. The buffer holds the longest
  // name allowed, 127 characters and the NUL.
  static std::string PhoneNameOf(const char* deviceName, uint32_t* result = nullptr) {
    char name[128] = {};
    uint32_t length = sizeof name;
    const uint32_t rc = GetPhoneName(deviceName, name, &length);
    if (result != nullptr) *result = rc;
    return rc == SDSC_SUCCESS ? std::string(name) : std::string("<" + std::to_string(rc) + ">");
  }
  static std::string DriveOf(const char* portName) {
    char drive[128];
    // Filled with x so that the text ends properly only if the registry wrote the NUL itself.
    std::memset(drive, 'x', sizeof drive);
    if (GetDriveName(portName, drive) != SDSC_SUCCESS) return "<none>";
    return drive;
  }
};

// Gives the fields as lengths, since only their size and presence matter here.
struct FieldLimitCase {
  const char* what;
  size_t phoneLength;  // SIZE_MAX: null
  size_t driveLength;  // SIZE_MAX: null
  size_t portLength;   // SIZE_MAX: null
  uint32_t expected;
};

class PhoneRegistryFieldLimits : public PhoneRegistryTest, public testing::WithParamInterface<FieldLimitCase> {};

// The pointer points into the caller's string, which must stay alive and unchanged while it is
// used. A length of 0 gives an empty text, which the registry treats differently from null.
const char* Text(std::string& storage, size_t length, char fill) {
  if (length == SIZE_MAX) return nullptr;
  storage.assign(length, fill);
  return storage.c_str();
}

TEST_P(PhoneRegistryFieldLimits, AcceptsOrRefuses) {
  const FieldLimitCase& c = GetParam();
  // One string per field, as all three pointers are in use during the same call.
  std::string phone, drive, port;
  const uint32_t rc =
      SetPhoneRecord(Text(phone, c.phoneLength, 'P'), Text(drive, c.driveLength, 'D'), Text(port, c.portLength, 'C'));
  EXPECT_EQ(rc, c.expected);
  // A refused call must not leave a half-filled record behind.
  EXPECT_EQ(PhoneRecordCount(), c.expected == SDSC_SUCCESS ? 1u : 0u);
}

// The longest port name is 63 characters and the longest phone name or drive 127; one more is
// refused, not cut short. The port must be present and not empty, while the other two may be null
// or empty, and a record is made even when both are.
INSTANTIATE_TEST_SUITE_P(Cases, PhoneRegistryFieldLimits,
                         testing::Values(FieldLimitCase{"port63", SIZE_MAX, SIZE_MAX, 63, SDSC_SUCCESS},
                                         FieldLimitCase{"port64", SIZE_MAX, SIZE_MAX, 64, SDSC_ERR_INVALID_PARAMETER},
                                         FieldLimitCase{"portEmpty", 5, SIZE_MAX, 0, SDSC_ERR_INVALID_PARAMETER},
                                         FieldLimitCase{"portNull", 5, SIZE_MAX, SIZE_MAX, SDSC_ERR_INVALID_PARAMETER},
                                         FieldLimitCase{"phone127", 127, SIZE_MAX, 4, SDSC_SUCCESS},
                                         FieldLimitCase{"phone128", 128, SIZE_MAX, 4, SDSC_ERR_INVALID_PARAMETER},
                                         FieldLimitCase{"drive127", SIZE_MAX, 127, 4, SDSC_SUCCESS},
                                         FieldLimitCase{"drive128", SIZE_MAX, 128, 4, SDSC_ERR_INVALID_PARAMETER},
                                         FieldLimitCase{"bothEmpty", 0, 0, 4, SDSC_SUCCESS}),
                         [](const testing::TestParamInfo<FieldLimitCase>& info) {
                           // The test framework allows only letters, digits and underscores in
                           // these names.
                           return std::string(info.param.what);
                         });

// A port is the key of its record, so a second store updates the record and does not add another
// in front of it.
TEST_F(PhoneRegistryTest, StoringAPortTwiceKeepsOneRecordWithTheLatestName) {
  ASSERT_EQ(SetPhoneRecord("FIRST", nullptr, "COM5"), SDSC_SUCCESS);
  ASSERT_EQ(SetPhoneRecord("SECND", nullptr, "COM5"), SDSC_SUCCESS);
  EXPECT_EQ(PhoneRecordCount(), 1u);
  EXPECT_EQ(PhoneNameOf("Symbian:E:-COM5"), "SECND");
}

// The NUL has to be copied too: with only the two letters written over ABCDE, the old name would
// still read as a whole.
TEST_F(PhoneRegistryTest, ShorterNameReplacesLongerOneWhole) {
  ASSERT_EQ(SetPhoneRecord("ABCDE", nullptr, "COM5"), SDSC_SUCCESS);
  ASSERT_EQ(SetPhoneRecord("AB", nullptr, "COM5"), SDSC_SUCCESS);
  EXPECT_EQ(PhoneNameOf("Symbian:E:-COM5"), "AB");
}

// A record made with a null phone name counts as found, with an empty name of length 1 for its
// NUL, and not as a missing phone.
TEST_F(PhoneRegistryTest, DriveWithoutPhoneNameGivesAnEmptyPhoneName) {
  ASSERT_EQ(SetPhoneRecord(nullptr, "E:", "COM5"), SDSC_SUCCESS);
  // Starts as x, so the NUL checked below can only come from the call.
  char name[8] = {'x'};
  uint32_t length = sizeof name;
  EXPECT_EQ(GetPhoneName("Symbian:E:-COM5", name, &length), SDSC_SUCCESS);
  EXPECT_EQ(length, 1u);
  EXPECT_EQ(name[0], '\0');
}

// Null leaves a field as it is, and an empty text clears it. The drive is therefore still E: after
// the name is replaced and after it is emptied.
TEST_F(PhoneRegistryTest, EachFieldSurvivesAnUpdateOfTheOther) {
  ASSERT_EQ(SetPhoneRecord("NOKIA", nullptr, "COM5"), SDSC_SUCCESS);
  ASSERT_EQ(SetPhoneRecord(nullptr, "E:", "COM5"), SDSC_SUCCESS);
  EXPECT_EQ(PhoneNameOf("Symbian:E:-COM5"), "NOKIA");
  EXPECT_EQ(DriveOf("COM5"), "E:");
  ASSERT_EQ(SetPhoneRecord("OTHER", nullptr, "COM5"), SDSC_SUCCESS);
  EXPECT_EQ(DriveOf("COM5"), "E:");
  ASSERT_EQ(SetPhoneRecord("", nullptr, "COM5"), SDSC_SUCCESS);
  EXPECT_EQ(PhoneNameOf("Symbian:E:-COM5"), "");
  EXPECT_EQ(DriveOf("COM5"), "E:");
}

// COM1 is the beginning of COM12, and COM the beginning of COM1, so a comparison of prefixes in
// either direction would find the wrong record. Case is ignored in lookup, update and removal
// alike.
TEST_F(PhoneRegistryTest, PortNamesMatchWholeInAnyLetterCase) {
  ASSERT_EQ(SetPhoneRecord("ONE", nullptr, "COM1"), SDSC_SUCCESS);
  uint32_t rc = 0;
  PhoneNameOf("Symbian:E:-COM12", &rc);
  EXPECT_EQ(rc, SDSC_ERR_NOT_FOUND);
  PhoneNameOf("Symbian:E:-COM", &rc);
  EXPECT_EQ(rc, SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(PhoneNameOf("Symbian:E:-com1"), "ONE");
  // Has to update the COM1 record; a second record would show in the count.
  ASSERT_EQ(SetPhoneRecord(nullptr, "E:", "cOm1"), SDSC_SUCCESS);
  EXPECT_EQ(PhoneRecordCount(), 1u);
  // The failed removal must leave COM1 in place, which the next lookup confirms.
  EXPECT_EQ(RemovePhoneRecord("COM12"), SDSC_ERR_NOT_FOUND);
  EXPECT_EQ(PhoneNameOf("Symbian:E:-COM1"), "ONE");
  EXPECT_EQ(RemovePhoneRecord("com1"), SDSC_SUCCESS);
  EXPECT_EQ(PhoneRecordCount(), 0u);
}

// One call and what it must leave in the length cell and the buffer.
struct PhoneNameCase {
  const char* what;
  const char* deviceName;
  bool nullBuffer;
  uint32_t capacity;
  uint32_t expected;
  uint32_t lengthAfter;  // the length cell afterwards
  bool copied;
};

class PhoneNameQueries : public PhoneRegistryTest, public testing::WithParamInterface<PhoneNameCase> {};

// The same record is stored for each case, so the outcomes differ only through the device name,
// the buffer and its capacity.
TEST_P(PhoneNameQueries, FollowTheOutputRule) {
  const PhoneNameCase& c = GetParam();
  ASSERT_EQ(SetPhoneRecord("NOKIA", "E:", "COM5"), SDSC_SUCCESS);
  char buffer[16];
  std::memset(buffer, '#', sizeof buffer);
  uint32_t length = c.capacity;
  EXPECT_EQ(GetPhoneName(c.deviceName, c.nullBuffer ? nullptr : buffer, &length), c.expected);
  EXPECT_EQ(length, c.lengthAfter);
  if (c.copied) {
    EXPECT_STREQ(buffer, "NOKIA");
  } else {
    // Nothing may be written when no name is delivered, not even a first character or a NUL.
    EXPECT_EQ(buffer[0], '#');
  }
}

// NOKIA and its NUL take 6 bytes, so a capacity of 6 fits and 5 does not. The cell receives 6 on
// success, on a size query and when the buffer is too small. For an unusable name or an unknown
// port it keeps the 16 it came with. What stands before the dash plays no part in the lookup.
INSTANTIATE_TEST_SUITE_P(
    Cases, PhoneNameQueries,
    testing::Values(PhoneNameCase{"exact", "Symbian:E:-COM5", false, 6, SDSC_SUCCESS, 6, true},
                    PhoneNameCase{"larger", "Symbian:E:-COM5", false, 16, SDSC_SUCCESS, 6, true},
                    PhoneNameCase{"oneTooSmall", "Symbian:E:-COM5", false, 5, SDSC_ERR_BUFFER_TOO_SMALL, 6, false},
                    PhoneNameCase{"sizeQuery", "Symbian:E:-COM5", true, 0, SDSC_SUCCESS, 6, false},
                    PhoneNameCase{"onlyPortCounts", "anything at all-COM5", false, 16, SDSC_SUCCESS, 6, true},
                    PhoneNameCase{"nothingAfterDash", "Symbian:E:-", false, 16, SDSC_ERR_INVALID_PARAMETER, 16, false},
                    PhoneNameCase{"noDash", "Symbian:E:", false, 16, SDSC_ERR_INVALID_PARAMETER, 16, false},
                    PhoneNameCase{"unknownPort", "Symbian:E:-COM6", false, 16, SDSC_ERR_NOT_FOUND, 16, false}),
    [](const testing::TestParamInfo<PhoneNameCase>& info) { return std::string(info.param.what); });

TEST_F(PhoneRegistryTest, GetPhoneNameRefusesNullArguments) {
  // With a matching record stored, a refusal can only be due to the null argument.
  ASSERT_EQ(SetPhoneRecord("NOKIA", "E:", "COM5"), SDSC_SUCCESS);
  char buffer[8];
  uint32_t length = 8;
  EXPECT_EQ(GetPhoneName(nullptr, buffer, &length), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(GetPhoneName("Symbian:E:-COM5", buffer, nullptr), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(length, 8u);
}

// Records added as COM1, COM2, COM3 (COM3 is the head); removing any one
// leaves the other two findable.
class PhoneRegistryRemoval : public PhoneRegistryTest, public testing::WithParamInterface<const char*> {};

// Each record has its port as its phone name, so a lookup also proves that the right record was
// found and not just some record.
TEST_P(PhoneRegistryRemoval, LeavesTheRestIntact) {
  const char* ports[] = {"COM1", "COM2", "COM3"};
  for (const char* port : ports) ASSERT_EQ(SetPhoneRecord(port, nullptr, port), SDSC_SUCCESS);
  ASSERT_EQ(RemovePhoneRecord(GetParam()), SDSC_SUCCESS);
  EXPECT_EQ(PhoneRecordCount(), 2u);
  for (const char* port : ports) {
    const std::string deviceName = std::string("Symbian:E:-") + port;
    uint32_t rc = 0;
    const std::string name = PhoneNameOf(deviceName.c_str(), &rc);
    if (std::strcmp(port, GetParam()) == 0) {
      EXPECT_EQ(rc, SDSC_ERR_NOT_FOUND);
    } else {
      EXPECT_EQ(name, port);
    }
  }
  // A second removal finds nothing, so the record is gone and was not there twice.
  EXPECT_EQ(RemovePhoneRecord(GetParam()), SDSC_ERR_NOT_FOUND);
}

INSTANTIATE_TEST_SUITE_P(Positions, PhoneRegistryRemoval, testing::Values("COM3", "COM2", "COM1"),
                         [](const testing::TestParamInfo<const char*>& info) {
                           // Follows the order of the values above: a new record goes to the
                           // front, so COM3, added last, is the head and COM1 the last.
                           return std::string(info.index == 0 ? "head" : info.index == 1 ? "middle" : "last");
                         });

// The same limits as when storing: a name of 64 characters is one too long. These are bad
// arguments, unlike a well-formed port without a record, which is reported as not found.
TEST_F(PhoneRegistryTest, RemoveRefusesUnusablePortNames) {
  EXPECT_EQ(RemovePhoneRecord(nullptr), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(RemovePhoneRecord(""), SDSC_ERR_INVALID_PARAMETER);
  EXPECT_EQ(RemovePhoneRecord(std::string(64, 'C').c_str()), SDSC_ERR_INVALID_PARAMETER);
}

TEST_F(PhoneRegistryTest, RemoveAllEmptiesAndIsHarmlessWhenEmpty) {
  // SetUp has already emptied the registry, so this call meets an empty list and must still
  // succeed.
  EXPECT_EQ(RemoveAllPhoneRecords(), SDSC_SUCCESS);
  ASSERT_EQ(SetPhoneRecord("A", nullptr, "COM1"), SDSC_SUCCESS);
  ASSERT_EQ(SetPhoneRecord("B", nullptr, "COM2"), SDSC_SUCCESS);
  EXPECT_EQ(RemoveAllPhoneRecords(), SDSC_SUCCESS);
  EXPECT_EQ(PhoneRecordCount(), 0u);
  // The drive lookup has to miss as well; the count alone would not show a record that can still
  // be reached.
  EXPECT_EQ(DriveOf("COM1"), "<none>");
}

}  // namespace
}  // namespace sdsc
