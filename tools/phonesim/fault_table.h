// Scripted faults of one simulated phone: which exchanges get which wrong
// answer, and how many times.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sdsc::phonesim {

enum class FaultKind { Status, Echo, Length, DataLength, CardIndex, Digest, Resend, Silent, Delay };

struct Fault {
  // "any", "probe-link", "probe-name" or an exchange name ("query", "open", ...).
  std::string when;
  // 0: every phase; else 1 to 3 (header/fetch; announcement/body/fetch).
  int phase = 0;
  FaultKind kind = FaultKind::Status;
  int64_t value = 0;
  // Exchanges still to be hit; negative: every one.
  int64_t remaining = -1;
};

// The faults that apply to one exchange.
struct FaultSet {
  std::optional<uint32_t> status, echo, length, dataLength, cardIndex, delayMs;
  bool digest = false, resend = false, silent = false;
};

// Bit masks of FaultKind for Take.
inline constexpr uint32_t KindBit(FaultKind k) { return 1u << static_cast<int>(k); }
inline constexpr uint32_t kAnswerKinds = KindBit(FaultKind::Status) | KindBit(FaultKind::Echo) |
                                         KindBit(FaultKind::Length) | KindBit(FaultKind::DataLength) |
                                         KindBit(FaultKind::CardIndex) | KindBit(FaultKind::Digest) |
                                         KindBit(FaultKind::Delay);
inline constexpr uint32_t kRefusalKinds = KindBit(FaultKind::Resend) | KindBit(FaultKind::Silent);

class FaultTable {
 public:
  void Add(const Fault& fault) { faults_.push_back(fault); }
  void Clear() { faults_.clear(); }
  bool Empty() const { return faults_.empty(); }
  // The faults of the given kinds that match the exchange; each one taken
  // counts one hit off its remaining count. A probe exchange has phase 0.
  FaultSet Take(const std::string& exchange, int phase, uint32_t kinds);
  std::vector<std::string> Describe() const;

 private:
  std::vector<Fault> faults_;
};

// Parses "KIND" or "KIND=VALUE" of the scenario language; false with a reason.
bool ParseFaultKind(const std::string& text, Fault* fault, std::string* error);
// The exchange names a fault may name (besides "any").
bool IsExchangeName(const std::string& name);
const char* FaultKindName(FaultKind kind);

}  // namespace sdsc::phonesim
