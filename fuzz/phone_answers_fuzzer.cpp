// libFuzzer target over everything the library reads from a phone: the
// input is the phone's side of one session (fuzz/phone_session.h), one
// chunk per read the library makes, played through the in-memory port.
//
// Input: a sequence of chunks, each a 16-bit little-endian header and its
// bytes. The low 14 bits of the header are the chunk's length; bit 15 makes
// the read fail (the line hung up) after delivering the chunk. A chunk that
// holds a whole agent frame gets the frame's digest made right, so that the
// fuzzer reaches what lies behind the digest; bit 14 delivers the chunk as
// it stands, a damaged digest included. A read
// takes the next chunk, at most as many bytes as it asks for (the rest is
// discarded, as the port's purge after a read does); a chunk shorter than
// asked is a read whose time ran out; after the last chunk every read times
// out with nothing.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "core/sha1.h"
#include "fuzz/memory_line.h"
#include "fuzz/phone_session.h"
#include "link/protocol.h"

namespace {

constexpr uint16_t kLengthBits = 0x3FFF;
constexpr uint16_t kAsItStands = 0x4000;

// Writes the right digest into a whole frame at the start of the bytes.
void SealFrame(uint8_t* bytes, uint32_t count) {
  if (count < sdsc::SDSC_FRAME_OVERHEAD || sdsc::LoadLe32(bytes) != sdsc::SDSC_FRAME_MAGIC) return;
  const uint32_t frameLength = sdsc::LoadLe16(bytes + 4);
  if (frameLength < sdsc::SDSC_FRAME_OVERHEAD || frameLength > count) return;
  const uint32_t payloadLength = frameLength - sdsc::SDSC_FRAME_OVERHEAD;
  sdsc::Sha1Context context;
  sdsc::Sha1Reset(&context);
  sdsc::Sha1Input(&context, bytes + 6, payloadLength);
  sdsc::Sha1Result(&context);
  sdsc::Sha1DigestBytes(&context, bytes + 6 + payloadLength);
}

class ScriptLine final : public sdsc::fuzz::MemoryLine {
 public:
  ScriptLine(const uint8_t* data, size_t size) : data_(data), size_(size) {}

  void Written(const uint8_t*, uint32_t) override {}

  uint32_t Read(uint8_t* area, uint32_t count, uint32_t* countRead) override {
    *countRead = 0;
    if (size_ - at_ < 2) return 0;
    const uint16_t header = uint16_t(data_[at_] | data_[at_ + 1] << 8);
    at_ += 2;
    size_t length = header & kLengthBits;
    if (length > size_ - at_) length = size_ - at_;
    const uint32_t delivered = uint32_t(length < count ? length : count);
    std::memcpy(area, data_ + at_, delivered);
    at_ += length;
    *countRead = delivered;
    if ((header & kAsItStands) == 0) SealFrame(area, delivered);
    return (header & 0x8000) != 0 ? 1167u : 0u;  // ERROR_DEVICE_NOT_CONNECTED
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

}  // namespace

namespace {

// The named mutexes' lock files go to a directory of this run's own,
// removed when the run ends.
std::string& FuzzLockDirectory() {
  static std::string directory;
  return directory;
}

void RemoveFuzzLockDirectory() {
  std::error_code ignored;
  std::filesystem::remove_all(FuzzLockDirectory(), ignored);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  char pattern[] = "/tmp/sdsc-fuzz-locks-XXXXXX";
  if (::mkdtemp(pattern) == nullptr) return 0;
  FuzzLockDirectory() = pattern;
  std::atexit(RemoveFuzzLockDirectory);
  ::setenv("SDSC_LOCK_DIR", pattern, 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ScriptLine line(data, size);
  sdsc::fuzz::SetMemoryLine(&line);
  sdsc::fuzz::RunPhoneSession();
  sdsc::fuzz::SetMemoryLine(nullptr);
  return 0;
}
