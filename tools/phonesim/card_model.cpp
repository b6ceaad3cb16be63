/*
 * Answers command APDUs from memory as a small card would. Transmit has ParseApdu take the command
 * apart, refuses malformed lengths and foreign classes first, and then picks a handler by the
 * instruction byte. The handler checks its own parameters and returns data followed by a status
 * word. Select sets the current application and file, and the later commands depend on that state
 * until another Select or a Reset changes it.
 */
#include "tools/phonesim/card_model.h"

#include <algorithm>
#include <cstring>
#include <random>

namespace sdsc::phonesim {

namespace {

constexpr size_t kMaxResponse = 4096;
// Most data bytes a response can carry besides SW1 SW2.
constexpr size_t kMaxResponseData = kMaxResponse - 2;

enum : uint16_t {
  SW_OK = 0x9000,
  SW_END_OF_FILE = 0x6282,
  SW_WRONG_LENGTH = 0x6700,
  SW_NO_CURRENT_EF = 0x6986,
  SW_WRONG_P1P2 = 0x6A86,
  SW_NOT_FOUND = 0x6A82,
  SW_OFFSET_BEYOND_FILE = 0x6B00,
  SW_INS_NOT_SUPPORTED = 0x6D00,
  SW_CLA_NOT_SUPPORTED = 0x6E00,
};

// A command APDU taken apart: short or extended Lc/Le.
struct Apdu {
  uint8_t cla = 0, ins = 0, p1 = 0, p2 = 0;
  const uint8_t* data = nullptr;
  size_t lc = 0;
  bool hasLe = false;
  size_t le = 0;  // Ne: 0 in the APDU means 256 (short) or 65536 (extended)
};

// The length and byte 4 tell the forms apart: a nonzero byte 4 is a short Lc, a zero with more
// than five bytes marks the extended form. The total has to match exactly. Example: 00 A4 04 00 06
// and six data bytes make n = 11 = 5 + lc, so there is no Le; a twelfth byte would be Le.
// out->data points into the caller's buffer, which has to outlive the Apdu.
bool ParseApdu(const uint8_t* a, size_t n, Apdu* out) {
  if (n < 4) return false;
  out->cla = a[0];
  out->ins = a[1];
  out->p1 = a[2];
  out->p2 = a[3];
  if (n == 4) return true;
  // A lone fifth byte can only be Le, since an Lc would need data after it.
  if (n == 5) {
    out->hasLe = true;
    out->le = a[4] == 0 ? 256 : a[4];
    return true;
  }
  if (a[4] != 0) {
    size_t lc = a[4];
    if (n != 5 + lc && n != 6 + lc) return false;
    out->lc = lc;
    out->data = a + 5;
    if (n == 6 + lc) {
      out->hasLe = true;
      out->le = a[5 + lc] == 0 ? 256 : a[5 + lc];
    }
    return true;
  }
  if (n < 7) return false;
  if (n == 7) {
    size_t le = size_t(a[5]) << 8 | a[6];
    out->hasLe = true;
    out->le = le == 0 ? 65536 : le;
    return true;
  }
  size_t lc = size_t(a[5]) << 8 | a[6];
  // An extended Lc of 0 is refused; a command without data carries its extended Le in the 7-byte
  // form above.
  if (lc == 0 || (n != 7 + lc && n != 9 + lc)) return false;
  out->lc = lc;
  out->data = a + 7;
  if (n == 9 + lc) {
    size_t le = size_t(a[7 + lc]) << 8 | a[8 + lc];
    out->hasLe = true;
    out->le = le == 0 ? 65536 : le;
  }
  return true;
}

std::vector<uint8_t> Sw(uint16_t sw) { return {uint8_t(sw >> 8), uint8_t(sw)}; }

void AppendSw(std::vector<uint8_t>* r, uint16_t sw) {
  r->push_back(uint8_t(sw >> 8));
  r->push_back(uint8_t(sw));
}

class SimulatedCard final : public CardModel {
 public:
  explicit SimulatedCard(std::vector<uint8_t> atr) : atr_(atr.empty() ? DefaultAtr() : std::move(atr)) {
    // sizeof counts the terminating NUL, so one is taken off; the rest of file_ keeps its zeros.
    std::memcpy(file_.data(), kFileInitialText, sizeof kFileInitialText - 1);
    std::random_device seed;
    random_.seed(seed());
  }

  // Drops the selection but keeps the file's content, so what UpdateBinary wrote survives a reset.
  std::vector<uint8_t> Reset() override {
    selected_ = Application::None;
    efSelected_ = false;
    return atr_;
  }

  std::vector<uint8_t> Transmit(const uint8_t* apdu, size_t length) override {
    Apdu c;
    if (!ParseApdu(apdu, length, &c)) return Sw(SW_WRONG_LENGTH);
    if (c.cla != 0x00 && c.cla != 0x80) return Sw(SW_CLA_NOT_SUPPORTED);
    switch (c.ins) {
      case 0xA4:
        return Select(c);
      case 0xB0:
        return ReadBinary(c);
      case 0xD6:
        return UpdateBinary(c);
      case 0x84:
        return GetChallenge(c);
      // The two echo instructions exist only while the echo application is selected; otherwise
      // they end in "instruction not supported" below.
      case 0x10:
        if (selected_ == Application::Echo) return Echo(c);
        break;
      case 0x12:
        if (selected_ == Application::Echo) return Pattern(c);
        break;
      default:
        break;
    }
    return Sw(SW_INS_NOT_SUPPORTED);
  }

 private:
  enum class Application { None, Echo, File };

  // P1 = 04 selects by application identifier, P1 = 00 by two-byte file identifier. A failed
  // selection leaves the earlier one in force.
  std::vector<uint8_t> Select(const Apdu& c) {
    if (c.p2 != 0x00 && c.p2 != 0x0C) return Sw(SW_WRONG_P1P2);
    if (c.p1 == 0x04) {
      if (c.lc == sizeof kEchoAid && std::memcmp(c.data, kEchoAid, c.lc) == 0) {
        selected_ = Application::Echo;
        efSelected_ = false;
        return Sw(SW_OK);
      }
      if (c.lc == sizeof kFileAid && std::memcmp(c.data, kFileAid, c.lc) == 0) {
        selected_ = Application::File;
        // The application has a single file, which becomes current at once, so a read needs no
        // second SELECT.
        efSelected_ = true;
        return Sw(SW_OK);
      }
      if (c.lc == 0) return Sw(SW_WRONG_LENGTH);
      return Sw(SW_NOT_FOUND);
    }
    if (c.p1 == 0x00) {
      if (c.lc != 2) return Sw(SW_WRONG_LENGTH);
      // The file identifier is found from any state, even with no application selected, and makes
      // the file application current.
      if ((uint16_t(c.data[0]) << 8 | c.data[1]) == kFileId) {
        selected_ = Application::File;
        efSelected_ = true;
        return Sw(SW_OK);
      }
      return Sw(SW_NOT_FOUND);
    }
    return Sw(SW_WRONG_P1P2);
  }

  // A read that reaches past the end is shortened and marked with 6282. Example: P1 P2 = 03 E8 is
  // offset 1000; Le 00 wants 256 bytes, and the answer has the last 24.
  std::vector<uint8_t> ReadBinary(const Apdu& c) {
    if (c.lc != 0 || !c.hasLe) return Sw(SW_WRONG_LENGTH);
    if (!efSelected_) return Sw(SW_NO_CURRENT_EF);
    if (c.p1 & 0x80) return Sw(SW_WRONG_P1P2);  // short EF identifiers are not supported
    size_t offset = size_t(c.p1) << 8 | c.p2;
    if (offset >= kFileSize) return Sw(SW_OFFSET_BEYOND_FILE);
    size_t wanted = std::min(c.le, kMaxResponseData);
    size_t count = std::min(wanted, kFileSize - offset);
    std::vector<uint8_t> r(file_.begin() + offset, file_.begin() + offset + count);
    AppendSw(&r, count < wanted ? SW_END_OF_FILE : SW_OK);
    return r;
  }

  // A write has to fit whole, or nothing is changed: at offset 1020 four bytes are accepted and
  // five answer 6700.
  std::vector<uint8_t> UpdateBinary(const Apdu& c) {
    if (c.lc == 0 || c.hasLe) return Sw(SW_WRONG_LENGTH);
    if (!efSelected_) return Sw(SW_NO_CURRENT_EF);
    if (c.p1 & 0x80) return Sw(SW_WRONG_P1P2);
    size_t offset = size_t(c.p1) << 8 | c.p2;
    if (offset >= kFileSize) return Sw(SW_OFFSET_BEYOND_FILE);
    if (offset + c.lc > kFileSize) return Sw(SW_WRONG_LENGTH);
    std::memcpy(file_.data() + offset, c.data, c.lc);
    return Sw(SW_OK);
  }

  std::vector<uint8_t> GetChallenge(const Apdu& c) {
    if (c.p1 != 0 || c.p2 != 0) return Sw(SW_WRONG_P1P2);
    if (c.lc != 0 || !c.hasLe || c.le > 256) return Sw(SW_WRONG_LENGTH);
    std::vector<uint8_t> r(c.le);
    for (auto& b : r) b = uint8_t(random_());
    AppendSw(&r, SW_OK);
    return r;
  }

  std::vector<uint8_t> Echo(const Apdu& c) {
    // Without data both pointers are null, which is an empty range, so the answer is the status
    // word alone.
    std::vector<uint8_t> r(c.data, c.data + c.lc);
    AppendSw(&r, SW_OK);
    return r;
  }

  // P1 P2 is the number of bytes to send, up to 4094, and the values wrap after FF. Example: P1 P2
  // = 01 02 gives 258 bytes, 00 to FF and then 00 01. Le is not looked at.
  std::vector<uint8_t> Pattern(const Apdu& c) {
    size_t n = size_t(c.p1) << 8 | c.p2;
    if (n > kMaxResponseData || c.lc != 0) return Sw(SW_WRONG_LENGTH);
    std::vector<uint8_t> r(n);
    for (size_t i = 0; i < n; ++i) r[i] = uint8_t(i & 0xFF);
    AppendSw(&r, SW_OK);
    return r;
  }

  std::vector<uint8_t> atr_;
  // Never resized: the handlers check offsets against kFileSize, not against the vector's size.
  std::vector<uint8_t> file_ = std::vector<uint8_t>(kFileSize, 0);
  Application selected_ = Application::None;
  bool efSelected_ = false;
  std::mt19937 random_;
};

}  // namespace

std::vector<uint8_t> DefaultAtr() {
  // The low four bits of T0 count the historical bytes: 80, 5A and ten characters make 12, or C. A
  // text of another length needs T0 changed too.
  std::vector<uint8_t> atr = {
      0x3B,  // TS: direct convention
      0x9C,  // T0: TA1 and TD1 follow, 12 historical bytes
      0x13,  // TA1: Fi 372, Di 4
      0x81,  // TD1: TD2 follows, T=1
      0x31,  // TD2: TA3 and TB3 follow, T=1
      0xFE,  // TA3: IFSC 254
      0x45,  // TB3: BWI 4, CWI 5
      0x80,  // historical bytes: category indicator, COMPACT-TLV objects follow
      0x5A,  // card issuer's data, 10 bytes
      'B',  'R', 'E', 'V', 'O', 'X', 'A', ' ', 'S', 'M',
  };
  // TCK is the XOR of all bytes from T0 on, with TS left out, so it has to be computed after the
  // list is complete.
  uint8_t tck = 0;
  for (size_t i = 1; i < atr.size(); ++i) tck ^= atr[i];
  atr.push_back(tck);
  return atr;
}

std::unique_ptr<CardModel> MakeSimulatedCard(std::vector<uint8_t> atr) {
  return std::make_unique<SimulatedCard>(std::move(atr));
}

}  // namespace sdsc::phonesim
