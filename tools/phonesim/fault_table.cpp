/*
 * Turns fault names of the scenario language into Fault records and hands them out as exchanges
 * happen. The table kKinds maps names to kinds and back, so ParseFaultKind and Describe use the
 * same spelling. Take walks the stored faults in the order they were added, merges the fitting
 * ones into one FaultSet and drops those whose count is used up.
 */
#include "tools/phonesim/fault_table.h"

#include <cstdlib>

#include "tools/phonesim/scenario_text.h"

namespace sdsc::phonesim {

namespace {

struct KindEntry {
  const char* name;
  FaultKind kind;
  bool takesValue;
};

constexpr KindEntry kKinds[] = {
    {"status", FaultKind::Status, true},        {"echo", FaultKind::Echo, true},
    {"length", FaultKind::Length, true},        {"data-length", FaultKind::DataLength, true},
    {"card-index", FaultKind::CardIndex, true}, {"digest", FaultKind::Digest, false},
    {"resend", FaultKind::Resend, false},       {"silent", FaultKind::Silent, false},
    {"delay", FaultKind::Delay, true},
};

// The two probes and each faultName in kCommands of phone_agent.cpp. Names are compared as plain
// text, so the spellings have to agree.
constexpr const char* kExchanges[] = {"probe-link",       "probe-name", "query", "open", "close",
                                      "firmware",         "flash",      "sdk",   "scio", "reset-card",
                                      "reset-controller", "transmit"};

bool Matches(const Fault& f, const std::string& exchange, int phase) {
  // "any" is every framed exchange; probe exchanges are named on their own.
  if (f.when == "any") {
    // rfind limited to position 0 can match only at the start, which makes it a prefix test.
    if (exchange.rfind("probe-", 0) == 0) return false;
  } else if (f.when != exchange) {
    return false;
  }
  // Probes are asked about with phase 0, so a fault that names a phase never fits one.
  return f.phase == 0 || f.phase == phase;
}

}  // namespace

const char* FaultKindName(FaultKind kind) {
  for (const auto& k : kKinds)
    if (k.kind == kind) return k.name;
  return "?";
}

bool IsExchangeName(const std::string& name) {
  for (const char* e : kExchanges)
    if (name == e) return true;
  return false;
}

// "delay=250" splits into the key delay and the value 250. The kind is stored before the number is
// parsed, so after a bad number *fault is already partly changed.
bool ParseFaultKind(const std::string& text, Fault* fault, std::string* error) {
  std::string key = text, value;
  size_t eq = text.find('=');
  if (eq != std::string::npos) {
    key = text.substr(0, eq);
    value = text.substr(eq + 1);
  }
  for (const auto& k : kKinds) {
    if (key != k.name) continue;
    // Catches a missing value as well as a surplus one. "delay=" passes here, and its empty value
    // is left to ParseNumber.
    if (k.takesValue != (eq != std::string::npos)) {
      *error = k.takesValue ? "fault " + key + " needs a value" : "fault " + key + " takes no value";
      return false;
    }
    fault->kind = k.kind;
    if (k.takesValue && !ParseNumber(value, &fault->value)) {
      *error = "bad number: " + value;
      return false;
    }
    return true;
  }
  *error = "unknown fault: " + key;
  return false;
}

// When two fitting faults set the same field the later one wins, yet both are counted. Example:
// with status=1 times=1 before a lasting status=2, the first exchange gets 2 and uses up the first
// fault.
FaultSet FaultTable::Take(const std::string& exchange, int phase, uint32_t kinds) {
  FaultSet set;
  for (auto it = faults_.begin(); it != faults_.end();) {
    // Kinds outside the mask are neither applied nor counted, so a caller can ask for refusals
    // first and for answer faults later.
    if (!(kinds & KindBit(it->kind)) || !Matches(*it, exchange, phase)) {
      ++it;
      continue;
    }
    uint32_t v = static_cast<uint32_t>(it->value);
    switch (it->kind) {
      case FaultKind::Status:
        set.status = v;
        break;
      case FaultKind::Echo:
        set.echo = v;
        break;
      case FaultKind::Length:
        set.length = v;
        break;
      case FaultKind::DataLength:
        set.dataLength = v;
        break;
      case FaultKind::CardIndex:
        set.cardIndex = v;
        break;
      case FaultKind::Delay:
        set.delayMs = v;
        break;
      case FaultKind::Digest:
        set.digest = true;
        break;
      case FaultKind::Resend:
        set.resend = true;
        break;
      case FaultKind::Silent:
        set.silent = true;
        break;
    }
    // A negative count is never lowered, so that fault stays until Clear. erase returns the
    // following element, so the iterator is not advanced as well.
    if (it->remaining > 0 && --it->remaining == 0) {
      it = faults_.erase(it);
    } else {
      ++it;
    }
  }
  return set;
}

std::vector<std::string> FaultTable::Describe() const {
  std::vector<std::string> lines;
  for (const auto& f : faults_) {
    // Appended piece by piece: GCC 12 warns (-Wrestrict, wrongly) about
    // "text" + std::string at -O3.
    std::string line = f.when;
    if (f.phase != 0) line.append(" phase=").append(std::to_string(f.phase));
    line.append(" ").append(FaultKindName(f.kind));
    // These have takesValue false in kKinds; another such kind has to be added here too.
    if (f.kind != FaultKind::Digest && f.kind != FaultKind::Resend && f.kind != FaultKind::Silent)
      line.append("=").append(std::to_string(f.value));
    line.append(" times=").append(f.remaining < 0 ? std::string("every") : std::to_string(f.remaining));
    lines.push_back(line);
  }
  return lines;
}

}  // namespace sdsc::phonesim
