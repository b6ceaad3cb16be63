/*
 * Drives a phone simulator over one TCP control connection, sending a command line and reading a
 * reply of one or more lines. Do and TryDo both go through Exchange, which connects on first use
 * and holds mutex_ for the whole command and reply, so that replies cannot be mixed between
 * threads. Do records a failure with Google Test and carries on with empty text, while TryDo
 * leaves the outcome to its caller. Log turns the reply text into WireMessage records, which
 * Requests and Commands then filter; bytes travel as hex text in both directions.
 */
#include "tests/support/phonesim_client.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <sstream>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include "tests/support/test_env.h"

namespace sdsc::test {

namespace {

#ifdef _WIN32
using Socket = SOCKET;
const Socket kNoSocket = INVALID_SOCKET;
void CloseSocket(Socket s) { closesocket(s); }
bool StartSockets() {
  // The static runs WSAStartup once, on first use, even when threads race here; its outcome, good
  // or bad, is kept for later calls.
  static const bool started = [] {
    WSADATA data;
    return WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }();
  return started;
}
#else
using Socket = int;
const Socket kNoSocket = -1;
void CloseSocket(Socket s) { close(s); }
bool StartSockets() { return true; }
#endif

Socket Connect(const std::string& address, std::string* error) {
  if (!StartSockets()) {
    *error = "WSAStartup failed";
    return kNoSocket;
  }
  size_t colon = address.rfind(':');
  if (colon == std::string::npos) {
    *error = "SDSC_SIM_CONTROL is not host:port: '" + address + "'";
    return kNoSocket;
  }
  std::string host = address.substr(0, colon);
  // inet_pton accepts only numeric addresses and looks up no names, so this one name is translated
  // by hand.
  if (host == "localhost") host = "127.0.0.1";
  sockaddr_in addr;
  std::memset(&addr, 0, sizeof addr);
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<unsigned short>(std::atoi(address.c_str() + colon + 1)));
  if (inet_pton(AF_INET, host.c_str(), &addr.sin_addr) != 1) {
    *error = "bad control host " + host;
    return kNoSocket;
  }
  Socket s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == kNoSocket) {
    *error = "socket failed";
    return kNoSocket;
  }
  if (connect(s, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    *error = "cannot reach the phone simulator at " + address;
    CloseSocket(s);
    return kNoSocket;
  }
  int one = 1;
  // Commands are short and each waits for its reply, so Nagle's algorithm is turned off to have
  // them sent without delay.
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
  return s;
}

bool SendAll(Socket s, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    // send may accept only part of the text, so the loop continues from the first unsent byte.
    int n = send(s, text.data() + sent, static_cast<int>(text.size() - sent), 0);
    if (n <= 0) return false;
    sent += static_cast<size_t>(n);
  }
  return true;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::vector<uint8_t> FromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  // Decoding stops at the first pair that is not hex, and a lone last digit is ignored: "0A1"
  // gives the single byte 0A.
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    int hi = HexDigit(hex[i]), lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) break;
    bytes.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return bytes;
}

std::string ToHex(const std::vector<uint8_t>& bytes) {
  static const char digits[] = "0123456789ABCDEF";
  std::string s;
  for (uint8_t b : bytes) {
    s += digits[b >> 4];
    s += digits[b & 15];
  }
  return s;
}

}  // namespace

PhoneSim& PhoneSim::Instance() {
  static PhoneSim instance;
  return instance;
}

// Takes no lock itself: Exchange calls it with mutex_ held. recv has no time limit here, so it
// blocks until a whole line arrives or the connection ends.
bool PhoneSim::ReadLine(std::string* line) {
  for (;;) {
    size_t eol = buffer_.find('\n');
    if (eol != std::string::npos) {
      *line = buffer_.substr(0, eol);
      // Bytes after the newline stay in buffer_, as the following lines of a longer reply often
      // arrive in the same chunk.
      buffer_.erase(0, eol + 1);
      if (!line->empty() && line->back() == '\r') line->pop_back();
      return true;
    }
    char chunk[4096];
    int n = recv(static_cast<Socket>(socket_), chunk, sizeof chunk, 0);
    if (n <= 0) return false;
    buffer_.append(chunk, static_cast<size_t>(n));
  }
}

std::string PhoneSim::Exchange(const std::string& line, bool* ok) {
  std::lock_guard<std::mutex> lock(mutex_);
  *ok = false;
  if (socket_ == -1) {
    std::string error;
    Socket s = Connect(GetEnv("SDSC_SIM_CONTROL"), &error);
    if (s == kNoSocket) return error;
    socket_ = static_cast<intptr_t>(s);
    // Bytes left from an earlier connection would otherwise be taken for the reply to the first
    // new command.
    buffer_.clear();
  }
  std::string reply;
  // After a failure here the socket is closed and marked -1, so the next command connects afresh;
  // this command is not repeated.
  if (!SendAll(static_cast<Socket>(socket_), line + "\n") || !ReadLine(&reply)) {
    CloseSocket(static_cast<Socket>(socket_));
    socket_ = -1;
    return "the phone simulator closed the control channel";
  }
  // rfind with position 0 tests only the start of the reply. "error no such port" yields "no such
  // port", and a bare "error" yields empty text.
  if (reply.rfind("error", 0) == 0) return reply.size() > 6 ? reply.substr(6) : std::string();
  if (reply.rfind("ok", 0) != 0) return "unexpected reply: " + reply;
  *ok = true;
  if (reply.rfind("ok lines=", 0) == 0) {
    // The number follows the nine characters of "ok lines=". For "ok lines=2" two more lines are
    // read and joined by one newline, with none at the end; a count of 0 gives empty text.
    int count = std::atoi(reply.c_str() + 9);
    std::string text, l;
    for (int i = 0; i < count; ++i) {
      if (!ReadLine(&l)) {
        *ok = false;
        return "the phone simulator closed the control channel";
      }
      if (i > 0) text += '\n';
      text += l;
    }
    return text;
  }
  // "ok 17" gives "17", and a plain "ok" gives empty text.
  return reply.size() > 3 ? reply.substr(3) : std::string();
}

std::string PhoneSim::Do(const std::string& line) {
  bool ok = false;
  std::string text = Exchange(line, &ok);
  if (!ok) {
    // ADD_FAILURE marks the test as failed but does not stop it, so callers must cope with the
    // empty string.
    ADD_FAILURE() << "phone simulator: '" << line << "': " << text;
    return std::string();
  }
  return text;
}

bool PhoneSim::TryDo(const std::string& line, std::string* text) {
  bool ok = false;
  std::string reply = Exchange(line, &ok);
  // On failure the text is the error message, so a test can check why a command was refused.
  if (text != nullptr) *text = reply;
  return ok;
}

void PhoneSim::Reset() { Do("reset"); }

std::vector<WireMessage> PhoneSim::Log(const std::string& port) {
  std::vector<WireMessage> messages;
  // If the command fails, Do returns empty text, the loop does not run and the list is empty.
  std::istringstream lines(Do("log " + port));
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string micros, direction, kind, hex;
    // A line without a fourth word leaves hex empty, which gives a message with no bytes.
    words >> micros >> direction >> kind >> hex;
    WireMessage m;
    m.micros = std::strtoull(micros.c_str(), nullptr, 10);
    // Directions are named from the simulator's side: what it transmits goes to the library. Every
    // word other than "tx" counts as coming from the library.
    m.direction = direction == "tx" ? WireMessage::Direction::ToLibrary : WireMessage::Direction::FromLibrary;
    if (kind == "probe-link") {
      m.kind = WireMessage::Kind::ProbeLink;
    } else if (kind == "probe-name") {
      m.kind = WireMessage::Kind::ProbeName;
    } else if (kind == "resend") {
      m.kind = WireMessage::Kind::Resend;
    } else if (kind == "frame" || kind == "frame!") {
      m.kind = WireMessage::Kind::Frame;
      // The exclamation mark is the only difference between the two words, and it marks a frame
      // whose digest did not match.
      m.digestOk = kind == "frame";
    } else {
      m.kind = WireMessage::Kind::Raw;
    }
    m.bytes = FromHex(hex);
    // The first four bytes are the command, lowest byte first: 01 02 00 00 gives 0x0201, which is
    // 513. A shorter frame keeps the field's initial value.
    if (m.kind == WireMessage::Kind::Frame && m.bytes.size() >= 4)
      m.command =
          uint32_t(m.bytes[0]) | uint32_t(m.bytes[1]) << 8 | uint32_t(m.bytes[2]) << 16 | uint32_t(m.bytes[3]) << 24;
    messages.push_back(std::move(m));
  }
  return messages;
}

std::vector<std::string> PhoneSim::Decoded(const std::string& port) {
  std::vector<std::string> lines;
  std::istringstream text(Do("decode " + port));
  std::string line;
  while (std::getline(text, line)) lines.push_back(line);
  return lines;
}

void PhoneSim::ClearLog(const std::string& port) { Do("clear-log " + port); }

std::vector<std::vector<uint8_t>> PhoneSim::Requests(const std::string& port) {
  std::vector<std::vector<uint8_t>> requests;
  // Log returns a fresh list, so the bytes can be moved out of it without a copy.
  for (auto& m : Log(port))
    if (m.direction == WireMessage::Direction::FromLibrary && m.kind == WireMessage::Kind::Frame)
      requests.push_back(std::move(m.bytes));
  return requests;
}

// Keeps the order of the log and repeats, one entry for each frame the library sent, so tests can
// compare whole sequences.
std::vector<uint32_t> PhoneSim::Commands(const std::string& port) {
  std::vector<uint32_t> commands;
  for (const auto& m : Log(port))
    if (m.direction == WireMessage::Direction::FromLibrary && m.kind == WireMessage::Kind::Frame)
      commands.push_back(m.command);
  return commands;
}

void PhoneSim::RawWrite(const std::string& port, const std::vector<uint8_t>& bytes) {
  Do("write " + port + " " + ToHex(bytes));
}

std::vector<uint8_t> PhoneSim::RawRead(const std::string& port, size_t minBytes, uint32_t waitMs) {
  // The simulator is given the byte count and the wait. A failed command also ends as an empty
  // vector, told apart only by the test failure that Do records.
  return FromHex(Do("read " + port + " " + std::to_string(minBytes) + " " + std::to_string(waitMs)));
}

}  // namespace sdsc::test
