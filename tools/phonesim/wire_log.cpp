/*
 * Keeps a port's message history within a byte budget and renders it as text. Messages enter at
 * the back and leave from the front, so both listings run from oldest to newest. The log takes no
 * lock itself, so callers must serialize access to it.
 */
#include "tools/phonesim/wire_log.h"

#include "tools/phonesim/scenario_text.h"

namespace sdsc::phonesim {

namespace {
// A long benchmark must not make the log grow without bound: the oldest
// messages go once a port's log holds this many bytes.
constexpr size_t kMaxLogBytes = 16u << 20;
}  // namespace

void WireLog::Add(WireMessage message) {
  // Counted before the move below, which takes the bytes out of message. Only the bytes field
  // counts towards the limit, not the decoded text.
  bytes_ += message.bytes.size();
  messages_.push_back(std::move(message));
  // The newest message stays even if it alone exceeds the limit, so the deque is never emptied
  // here.
  while (bytes_ > kMaxLogBytes && messages_.size() > 1) {
    bytes_ -= messages_.front().bytes.size();
    messages_.pop_front();
  }
}

void WireLog::Clear() {
  messages_.clear();
  bytes_ = 0;
}

const char* MessageKindName(MessageKind kind, bool digestOk) {
  switch (kind) {
    case MessageKind::ProbeLink:
      return "probe-link";
    case MessageKind::ProbeName:
      return "probe-name";
    case MessageKind::Resend:
      return "resend";
    case MessageKind::Frame:
      // The exclamation mark flags a frame whose digest did not match.
      return digestOk ? "frame" : "frame!";
    case MessageKind::Raw:
      return "raw";
  }
  return "raw";
}

std::vector<std::string> WireLog::Lines() const {
  std::vector<std::string> lines;
  lines.reserve(messages_.size());
  for (const auto& m : messages_) {
    std::string line = std::to_string(m.micros);
    line += m.direction == Direction::FromLibrary ? " rx " : " tx ";
    line += MessageKindName(m.kind, m.digestOk);
    line += ' ';
    line += ToHex(m.bytes);
    lines.push_back(std::move(line));
  }
  return lines;
}

std::vector<std::string> WireLog::DecodedLines(const std::string& port) const {
  std::vector<std::string> lines;
  lines.reserve(messages_.size());
  for (const auto& m : messages_) lines.push_back(std::to_string(m.micros) + " " + TraceLine(port, m));
  return lines;
}

std::string TraceLine(const std::string& port, const WireMessage& m) {
  return port + (m.direction == Direction::FromLibrary ? " <- " : " -> ") + m.decoded;
}

}  // namespace sdsc::phonesim
