/*
 * Plays serial ports as ptys: control lines are answered with replies, while one I/O thread moves
 * bytes between the ptys and a phone agent, a raw buffer or just the log. Both sides share the
 * port map and the pacing switch under mu_, which the thread gives up while it sits in ppoll.
 * Input passes through a staging queue when paced; the agent's answers wait in a delay queue
 * before they reach the output buffer. A wake pipe tells the thread that a line changed something.
 * Start must run before bytes move, and Stop joins the thread before it removes the ports.
 */
#include "tools/phonesim/simulator.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <deque>

#include "tools/phonesim/fault_table.h"
#include "tools/phonesim/phone_agent.h"
#include "tools/phonesim/scenario_text.h"
#include "tools/phonesim/wire_log.h"

namespace sdsc::phonesim {

namespace {

enum PortKind { kPhonePort, kRawPort, kSilentPort };
const char* const kPortKindNames[] = {"phone", "raw", "silent"};

// One byte on a 115200-baud 8N1 line: start bit, 8 data bits, stop bit.
constexpr int64_t kByteTimeNs = 10'000'000'000LL / 115200;
// Paced output goes to the pty at most this many byte times late (the last
// byte of every answer exactly on time), so that a long answer does not
// wake the I/O thread for every byte.
constexpr size_t kPaceGranule = 16;
// How long before an exact wake-up the I/O thread stops waiting with a
// timer and polls instead (timed waits overshoot by some tens of us).
constexpr int64_t kSpinNs = 150'000;
// Most bytes read ahead from the library while pacing.
constexpr size_t kMaxStaged = 8192;
// A message left incomplete this long is dropped, so the agent finds the
// start of the next one.
constexpr int64_t kPartialTimeoutNs = 500'000'000LL;
constexpr int64_t kMillisecondNs = 1'000'000LL;
// Longest wait of a "read" line.
constexpr int64_t kMaxReadWaitMs = 60'000;

Reply Ok(std::string text = "") {
  Reply r;
  r.text = std::move(text);
  return r;
}
Reply Error(std::string text) {
  Reply r;
  r.ok = false;
  r.text = std::move(text);
  return r;
}
Reply Lines(std::vector<std::string> lines) {
  Reply r;
  r.multiLine = true;
  r.lines = std::move(lines);
  return r;
}

// Turns off echo, line editing and newline translation, so that protocol bytes cross the pty
// unchanged in both directions. If the attributes cannot be read, the terminal stays as it was.
void SetRaw(int fd) {
  termios t;
  if (tcgetattr(fd, &t) != 0) return;
  cfmakeraw(&t);
  cfsetispeed(&t, B115200);
  cfsetospeed(&t, B115200);
  t.c_cc[VMIN] = 1;
  t.c_cc[VTIME] = 0;
  tcsetattr(fd, TCSANOW, &t);
}

std::string Lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// key=value arguments of a line, from word index first on.
bool SplitOptions(const std::vector<std::string>& words, size_t first, std::map<std::string, std::string>* out,
                  std::string* error) {
  for (size_t i = first; i < words.size(); ++i) {
    size_t eq = words[i].find('=');
    if (eq == std::string::npos || eq == 0) {
      *error = "expected key=value: " + words[i];
      return false;
    }
    (*out)[words[i].substr(0, eq)] = words[i].substr(eq + 1);
  }
  return true;
}

}  // namespace

std::string Reply::Serialize() const {
  if (!ok) return "error " + text + "\n";
  if (multiLine) {
    std::string s = "ok lines=" + std::to_string(lines.size()) + "\n";
    for (const auto& l : lines) s += l + "\n";
    return s;
  }
  return text.empty() ? "ok\n" : "ok " + text + "\n";
}

// One simulated port with both directions of its traffic. It lives on the heap and keeps its
// address when its owning pointer moves, which the agent relies on, as it is given a pointer to
// faults. Access needs mu_.
struct Simulator::Port {
  int number = 0;
  int kind = kPhonePort;
  // Changes with each new pty. The number alone is not enough to recognise a port, since a port
  // can be replaced or replugged while the I/O thread or a "read" waits without the lock.
  uint64_t generation = 0;
  int master = -1;
  // The simulator keeps the slave side open too, so that the pty stays up
  // while the library has it closed.
  int slave = -1;
  // "hold": another program's exclusive opening.
  int hold = -1;
  std::string slavePath;
  bool unplugged = false;
  std::string link, dosLink, dosOldTarget;

  PhoneConfig config;
  FaultTable faults;
  std::unique_ptr<PhoneAgent> agent;
  WireLog log;

  std::deque<uint8_t> staged;  // paced input not yet delivered
  int64_t rxLineFree = 0;      // when the last staged byte has crossed the line
  std::vector<uint8_t> tx;
  size_t txOffset = 0;
  // Paced: when the byte at txOffset starts on the line. Kept on the line's
  // own clock (not the time the I/O thread happened to wake), so that the
  // wake-ups' lateness does not add up.
  int64_t txLineFree = 0;
  bool txBlocked = false;  // the pty took less than offered: wait for POLLOUT
  struct Delayed {
    int64_t due;
    Answer answer;
  };
  std::deque<Delayed> delayed;
  std::vector<uint8_t> rawReceived;
  int64_t lastRx = 0;
};

Simulator::Simulator(SimulatorOptions options) : options_(std::move(options)) {
  pace_ = options_.pace;
  trace_ = options_.trace;
  start_ =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Simulator::~Simulator() { Stop(); }

int64_t Simulator::Now() const {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
             .count() -
         start_;
}

bool Simulator::Start(std::string* error) {
  std::lock_guard<std::mutex> lock(mu_);
  if (started_) return true;
  int fds[2];
  // Both ends are non-blocking: the thread can drain the pipe until read fails, and Wake cannot
  // hang on a full one.
  if (pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  wakeRead_ = fds[0];
  wakeWrite_ = fds[1];
  stopping_ = false;
  thread_ = std::thread([this] { Loop(); });
  started_ = true;
  return true;
}

// Shuts down in two steps. The lock is released before the join because the thread needs mu_ to
// come back from ppoll and see stopping_; holding it here would deadlock. The ports go once the
// thread has ended, and the pipe after that. Without a started thread there are just ports to
// remove.
void Simulator::Stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Lines that come in from now on are refused, and a waiting "read" ends.
    stopped_ = true;
    changed_.notify_all();
    if (!started_) {
      while (!ports_.empty()) RemovePort(ports_.begin()->first);
      return;
    }
    stopping_ = true;
  }
  Wake();
  thread_.join();
  std::lock_guard<std::mutex> lock(mu_);
  while (!ports_.empty()) RemovePort(ports_.begin()->first);
  close(wakeRead_);
  close(wakeWrite_);
  wakeRead_ = wakeWrite_ = -1;
  started_ = false;
  changed_.notify_all();
}

// The byte stays in the pipe until the thread reads it, so a wake-up sent just before ppoll starts
// is not lost. A failed write on a full pipe does no harm, as the pipe is then readable already.
void Simulator::Wake() {
  if (wakeWrite_ < 0) return;
  const char c = 1;
  ssize_t n = write(wakeWrite_, &c, 1);
  (void)n;
}

std::string Simulator::SlavePath(int port) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = ports_.find(port);
  return it == ports_.end() ? std::string() : it->second->slavePath;
}

// ---------------------------------------------------------------------------
// Ports, ptys and links

bool Simulator::OpenPty(Port& port, std::string* error) {
  int master = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (master < 0) {
    *error = std::string("posix_openpt: ") + std::strerror(errno);
    return false;
  }
  char name[128];
  if (grantpt(master) != 0 || unlockpt(master) != 0 || ptsname_r(master, name, sizeof name) != 0) {
    *error = std::string("pty: ") + std::strerror(errno);
    close(master);
    return false;
  }
  int slave = open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (slave < 0) {
    *error = std::string("open ") + name + ": " + std::strerror(errno);
    close(master);
    return false;
  }
  SetRaw(slave);
  SetRaw(master);
  port.master = master;
  port.slave = slave;
  port.slavePath = name;
  port.unplugged = false;
  return true;
}

// The -1 left in master is what makes Enqueue, ServicePort and Loop pass the port over. Data under
// way in either direction is lost, while the log, the faults and unread raw bytes stay.
void Simulator::ClosePty(Port& port) {
  for (int* fd : {&port.hold, &port.slave, &port.master}) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
  }
  port.slavePath.clear();
  port.staged.clear();
  port.tx.clear();
  port.txOffset = 0;
  port.delayed.clear();
}

static bool ReplaceLink(const std::string& path, const std::string& target, std::string* oldTarget,
                        std::string* error) {
  struct stat st;
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISLNK(st.st_mode)) {
      *error = path + " exists and is not a symlink";
      return false;
    }
    // A target remembered earlier is kept, so after an unplug and replug the first one is still
    // the one to restore.
    if (oldTarget != nullptr && oldTarget->empty()) {
      char buf[PATH_MAX];
      ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
      if (n > 0) oldTarget->assign(buf, size_t(n));
    }
    unlink(path.c_str());
  }
  if (symlink(target.c_str(), path.c_str()) != 0) {
    *error = "symlink " + path + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

bool Simulator::MakeLinks(Port& port, std::string* error) {
  const std::string name = PortName(port.number);
  if (!options_.portDir.empty()) {
    port.link = options_.portDir + "/" + name;
    if (!ReplaceLink(port.link, port.slavePath, nullptr, error)) {
      // RemoveLinks deletes whatever link and dosLink name, so a path that could not be linked is
      // forgotten; otherwise a real file found there would be deleted.
      port.link.clear();
      return false;
    }
  }
  if (!options_.dosdevices.empty()) {
    port.dosLink = options_.dosdevices + "/" + Lower(name);
    if (!ReplaceLink(port.dosLink, port.slavePath, &port.dosOldTarget, error)) {
      port.dosLink.clear();
      return false;
    }
  }
  return true;
}

void Simulator::RemoveLinks(Port& port) {
  if (!port.link.empty()) unlink(port.link.c_str());
  if (!port.dosLink.empty()) {
    unlink(port.dosLink.c_str());
    // Give the prefix back the link it had before, unless that led to a pty
    // (another simulator's, now gone).
    if (!port.dosOldTarget.empty() && port.dosOldTarget.rfind("/dev/pts/", 0) != 0 &&
        symlink(port.dosOldTarget.c_str(), port.dosLink.c_str()) != 0) {
      std::fprintf(stderr, "sdsc-phonesim: cannot restore %s\n", port.dosLink.c_str());
    }
  }
  port.link.clear();
  port.dosLink.clear();
}

// Removes the links before closing the pty, so that a name does not lead to a pts number the
// kernel may already have given to someone else. An unknown number is ignored. The caller holds
// mu_.
void Simulator::RemovePort(int number) {
  auto it = ports_.find(number);
  if (it == ports_.end()) return;
  RemoveLinks(*it->second);
  ClosePty(*it->second);
  ports_.erase(it);
}

// The pointer stays good while the port remains in ports_ and mu_ is held; a caller that lets go
// of the lock must look the port up again, as Read does.
Simulator::Port* Simulator::FindPort(const std::string& name, std::string* error) {
  int number = ParsePortName(name);
  if (number == 0) {
    *error = "not a port name: " + name;
    return nullptr;
  }
  auto it = ports_.find(number);
  if (it == ports_.end()) {
    *error = "no such port: " + PortName(number);
    return nullptr;
  }
  return it->second.get();
}

// Reads the options into the new port before the old one under this number is touched, so a bad
// line leaves a running port as it was. A pty or link that fails after that leaves no port under
// the number.
Reply Simulator::AddPort(int number, int kind, const std::vector<std::string>& args) {
  auto port = std::make_unique<Port>();
  port->number = number;
  port->kind = kind;
  port->generation = ++generation_;
  std::map<std::string, std::string> opts;
  std::string error;
  if (!SplitOptions(args, 2, &opts, &error)) return Error(error);
  if (kind != kPhonePort && !opts.empty()) return Error("only phones take options");

  std::vector<uint8_t> atr;
  PhoneConfig& c = port->config;
  for (const auto& [key, value] : opts) {
    int64_t n = 0;
    std::vector<uint8_t> bytes;
    if (key == "name") {
      if (value.size() > 5) return Error("a phone name has at most 5 bytes");
      c.name = value;
    } else if (key == "name-hex") {
      // Any name bytes, control bytes included (ESC, CR, LF), which a
      // scenario line cannot carry as text.
      if (!ParseHex(value, &bytes) || bytes.size() > 5) return Error("a phone name has at most 5 bytes: " + value);
      c.name.assign(bytes.begin(), bytes.end());
    } else if (key == "drive") {
      if (value.size() != 2) return Error("a drive name has 2 characters");
      c.drive = value;
    } else if (key == "drive-hex") {
      // Any two bytes, NULs and control bytes included, as a hostile agent
      // may announce them.
      if (!ParseHex(value, &bytes) || bytes.size() != 2) return Error("a drive name has 2 bytes: " + value);
      c.drive.assign(bytes.begin(), bytes.end());
    } else if (key == "cards" || key == "index" || key == "scio") {
      if (!ParseNumber(value, &n)) return Error("bad number: " + value);
      if (key == "cards") c.cardCount = uint32_t(n);
      if (key == "index") c.cardIndex = int32_t(n);
      if (key == "scio") c.scio = uint32_t(n);
    } else if (key == "firmware" || key == "flash" || key == "sdk" || key == "atr") {
      if (!ParseHex(value, &bytes)) return Error("bad hex: " + value);
      size_t limit = key == "firmware" ? 8 : key == "flash" ? 16 : 4096;
      if (bytes.size() > limit) return Error(key + " has at most " + std::to_string(limit) + " bytes");
      if (key == "firmware") c.firmware = bytes;
      if (key == "flash") c.flash = bytes;
      if (key == "sdk") c.sdk = bytes;
      if (key == "atr") {
        if (bytes.empty()) return Error("an empty ATR");
        atr = bytes;
      }
    } else {
      return Error("unknown phone option: " + key);
    }
  }

  // Must come before MakeLinks: it puts the earlier dosdevices link back, which the new port then
  // remembers as the one to restore. Otherwise it would remember the old port's pty.
  RemovePort(number);
  if (!OpenPty(*port, &error)) return Error(error);
  if (!MakeLinks(*port, &error)) {
    RemoveLinks(*port);
    ClosePty(*port);
    return Error(error);
  }
  if (kind == kPhonePort) {
    // The card belongs to the port number, not to the port, so removing and adding the phone keeps
    // the card it had; an atr option puts in a fresh one. The former agent, which pointed to the
    // old card, is already gone by now.
    auto& card = cards_[number];
    if (card == nullptr || !atr.empty()) card = MakeSimulatedCard(atr);
    port->agent = std::make_unique<PhoneAgent>(port->config, card.get(), &port->faults);
  }
  std::string path = port->slavePath;
  ports_[number] = std::move(port);
  return Ok(path);
}

// ---------------------------------------------------------------------------
// Scenario lines

Reply Simulator::Execute(const std::string& line) {
  std::vector<std::string> words = SplitWords(line);
  if (words.empty()) return Ok();
  std::unique_lock<std::mutex> lock(mu_);
  if (stopped_) return Error("the simulator is stopping");
  const std::string& cmd = words[0];
  std::string error;
  Reply reply;

  if (cmd == "ping") {
    return Ok("pong");
  } else if (cmd == "phone" || cmd == "raw" || cmd == "silent") {
    if (words.size() < 2) return Error(cmd + " needs a port");
    int number = ParsePortName(words[1]);
    if (number == 0) return Error("not a port name: " + words[1]);
    int kind = cmd == "phone" ? kPhonePort : cmd == "raw" ? kRawPort : kSilentPort;
    if (kind != kPhonePort && words.size() > 2) return Error(cmd + " takes only a port");
    reply = AddPort(number, kind, words);
  } else if (cmd == "remove" || cmd == "unplug" || cmd == "replug" || cmd == "hold" || cmd == "release" ||
             cmd == "clear" || cmd == "clear-log" || cmd == "log" || cmd == "decode" || cmd == "state" ||
             cmd == "faults" || cmd == "write" || cmd == "read") {
    if (words.size() < 2) return Error(cmd + " needs a port");
    Port* port = FindPort(words[1], &error);
    if (port == nullptr) return Error(error);
    const bool fixedArgs = cmd != "write" && cmd != "read";
    if (fixedArgs && words.size() > 2) return Error(cmd + " takes only a port");
    if (cmd == "remove") {
      RemovePort(port->number);
    } else if (cmd == "unplug") {
      // A second unplug changes nothing. The port stays in the map with its log and faults for
      // "replug" to find, while its agent starts over with no card open.
      if (!port->unplugged) {
        RemoveLinks(*port);
        ClosePty(*port);
        port->unplugged = true;
        if (port->agent) port->agent->Restart();
      }
    } else if (cmd == "replug") {
      if (!port->unplugged) return Error(PortName(port->number) + " is plugged in");
      // A new generation comes with the new pty: a waiting "read" ends with an error, and poll
      // results for the old descriptor are not applied to the new one.
      port->generation = ++generation_;
      if (!OpenPty(*port, &error)) return Error(error);
      if (!MakeLinks(*port, &error)) return Error(error);
      reply = Ok(port->slavePath);
    } else if (cmd == "hold") {
      if (port->unplugged) return Error(PortName(port->number) + " is unplugged");
      if (port->hold < 0) {
        int fd = open(port->slavePath.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return Error("open " + port->slavePath + ": " + std::strerror(errno));
        // The lock belongs to this one opening, so it conflicts with a flock held through another
        // opening, and closing the descriptor under "release" gives it up. The slave the port
        // itself keeps open takes no lock and is not in the way.
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
          close(fd);
          return Error(PortName(port->number) + " is in use");
        }
        port->hold = fd;
      }
    } else if (cmd == "release") {
      if (port->hold >= 0) close(port->hold);
      port->hold = -1;
    } else if (cmd == "clear") {
      port->faults.Clear();
    } else if (cmd == "clear-log") {
      port->log.Clear();
    } else if (cmd == "log") {
      reply = Lines(port->log.Lines());
    } else if (cmd == "decode") {
      reply = Lines(port->log.DecodedLines(PortName(port->number)));
    } else if (cmd == "faults") {
      reply = Lines(port->faults.Describe());
    } else if (cmd == "state") {
      std::string s = "open=";
      if (port->agent) {
        bool first = true;
        for (int32_t i : port->agent->OpenCards()) {
          if (!first) s += ",";
          s += std::to_string(i);
          first = false;
        }
      }
      s += std::string(" kind=") + kPortKindNames[port->kind];
      s += port->unplugged ? " plugged=0" : " plugged=1";
      s += port->hold >= 0 ? " held=1" : " held=0";
      s += " pts=" + (port->slavePath.empty() ? std::string("-") : port->slavePath);
      reply = Ok(s);
    } else if (cmd == "write") {
      if (port->kind != kRawPort) return Error(PortName(port->number) + " is not a raw port");
      if (port->unplugged) return Error(PortName(port->number) + " is unplugged");
      std::string hex;
      // Joining the words lets the bytes be spaced freely: "write COM5 0a 1b" sends 0A 1B. Without
      // such words the message is empty, which is logged but not queued.
      for (size_t i = 2; i < words.size(); ++i) hex += words[i];
      std::vector<uint8_t> bytes;
      if (!ParseHex(hex, &bytes)) return Error("bad hex: " + hex);
      int64_t now = Now();
      WireMessage m;
      m.direction = Direction::ToLibrary;
      m.kind = MessageKind::Raw;
      m.bytes = bytes;
      m.decoded = "raw " + std::to_string(bytes.size()) + " bytes";
      Record(*port, std::move(m), now);
      Enqueue(*port, bytes, now);
    } else if (cmd == "read") {
      if (port->kind != kRawPort) return Error(PortName(port->number) + " is not a raw port");
      // Read lets go of the lock while it waits, and the port may be destroyed meanwhile, so port
      // must not be used after this call.
      reply = Read(*port, lock, words);
    }
  } else if (cmd == "fault") {
    reply = Fault(words);
  } else if (cmd == "pace" || cmd == "trace") {
    if (words.size() != 2 || (words[1] != "on" && words[1] != "off")) return Error(cmd + " on|off");
    (cmd == "pace" ? pace_ : trace_) = words[1] == "on";
  } else if (cmd == "reset") {
    if (words.size() != 1) return Error("reset takes nothing");
    while (!ports_.empty()) RemovePort(ports_.begin()->first);
    // The agents hold plain pointers to their cards, so the cards go after the ports.
    cards_.clear();
    pace_ = options_.pace;
  } else if (cmd == "ports") {
    std::vector<std::string> lines;
    for (const auto& [n, p] : ports_)
      lines.push_back(PortName(n) + " " + kPortKindNames[p->kind] + " " +
                      (p->unplugged ? std::string("unplugged") : p->slavePath));
    reply = Lines(lines);
  } else {
    return Error("unknown command: " + cmd);
  }
  // Wakes after unlocking, so the thread does not run straight into mu_. Without the wake-up it
  // would stay in ppoll with its former descriptors and timeout, and a new port or queued bytes
  // would wait for some other event.
  lock.unlock();
  Wake();
  return reply;
}

Reply Simulator::Fault(const std::vector<std::string>& words) {
  // fault COMn WHEN KIND [times=N] [phase=P]
  if (words.size() < 4) return Error("fault COMn WHEN KIND [times=N] [phase=P]");
  std::string error;
  Port* port = FindPort(words[1], &error);
  if (port == nullptr) return Error(error);
  if (port->kind != kPhonePort) return Error(PortName(port->number) + " has no agent");
  phonesim::Fault f;
  f.when = words[2];
  if (f.when != "any" && !IsExchangeName(f.when)) return Error("unknown exchange: " + f.when);
  if (!ParseFaultKind(words[3], &f, &error)) return Error(error);
  const bool probe = f.when.rfind("probe-", 0) == 0;
  if (probe && f.kind != FaultKind::Echo && f.kind != FaultKind::Length && f.kind != FaultKind::Delay &&
      f.kind != FaultKind::Silent)
    return Error(std::string("a probe answer takes no ") + FaultKindName(f.kind) + " fault");
  if (f.kind == FaultKind::CardIndex && f.when != "open") return Error("card-index applies to open only");
  for (size_t i = 4; i < words.size(); ++i) {
    int64_t n = 0;
    const std::string& w = words[i];
    if (w.rfind("times=", 0) == 0 && ParseNumber(w.substr(6), &n) && n > 0) {
      f.remaining = n;
    } else if (w.rfind("phase=", 0) == 0 && ParseNumber(w.substr(6), &n) && n >= 1 && n <= 3) {
      f.phase = int(n);
    } else {
      return Error("bad fault option: " + w);
    }
  }
  port->faults.Add(f);
  return Ok();
}

// Returns the raw bytes gathered so far as hex and empties the buffer. With no further arguments
// it answers at once; with MIN and a wait it holds on until that many are there, and on a timeout
// or a stop it hands over the fewer it has, without an error.
Reply Simulator::Read(Port& port, std::unique_lock<std::mutex>& lock, const std::vector<std::string>& words) {
  int64_t minBytes = 0, waitMs = 0;
  if (words.size() > 4 || (words.size() > 2 && !ParseNumber(words[2], &minBytes)) ||
      (words.size() > 3 && !ParseNumber(words[3], &waitMs)) || minBytes < 0 || waitMs < 0)
    return Error("read COMn [MIN [WAIT_MS]]");
  const int number = port.number;
  const uint64_t generation = port.generation;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::min(waitMs, kMaxReadWaitMs));
  Port* p = &port;
  while (p->rawReceived.size() < size_t(minBytes) && !stopped_) {
    const bool timedOut = changed_.wait_until(lock, deadline) == std::cv_status::timeout;
    // wait_until gave up mu_, so the port may have been removed or replaced; it is looked up again
    // before p is used, on a timeout as well.
    auto it = ports_.find(number);
    if (it == ports_.end() || it->second->generation != generation) return Error("the port went away");
    p = it->second.get();
    if (timedOut) break;
  }
  std::string hex = ToHex(p->rawReceived);
  p->rawReceived.clear();
  return Ok(hex);
}

// ---------------------------------------------------------------------------
// The I/O thread

void Simulator::Record(Port& port, WireMessage message, int64_t now) {
  message.micros = uint64_t(now / 1000);
  if (trace_) {
    std::string line = TraceLine(PortName(port.number), message);
    std::fprintf(stderr, "%10.6f %s\n", double(now) / 1e9, line.c_str());
  }
  port.log.Add(std::move(message));
}

void Simulator::Enqueue(Port& port, const std::vector<uint8_t>& bytes, int64_t start) {
  if (port.master < 0 || bytes.empty()) return;
  // With an empty queue the line may have been idle, so its clock moves up to start, but not back:
  // if the last byte ends at 5 ms and an answer is due at 3 ms, it starts at 5 ms. Bytes added
  // behind unsent ones simply follow them.
  if (port.txOffset == port.tx.size()) {
    port.tx.clear();
    port.txOffset = 0;
    port.txLineFree = std::max(port.txLineFree, start);
  }
  port.tx.insert(port.tx.end(), bytes.begin(), bytes.end());
}

void Simulator::Deliver(Port& port, const uint8_t* bytes, size_t count, int64_t now) {
  port.lastRx = now;
  if (port.kind != kPhonePort) {
    if (port.kind == kRawPort) port.rawReceived.insert(port.rawReceived.end(), bytes, bytes + count);
    WireMessage m;
    m.kind = MessageKind::Raw;
    m.bytes.assign(bytes, bytes + count);
    m.decoded = "raw " + std::to_string(count) + " bytes";
    Record(port, std::move(m), now);
    return;
  }
  std::vector<WireMessage> received;
  std::vector<Answer> answers;
  port.agent->Feed(bytes, count, &received, &answers);
  for (auto& m : received) Record(port, std::move(m), now);
  for (auto& a : answers) {
    int64_t due = now + int64_t(a.delayMs) * kMillisecondNs;
    // Answers keep their order: one with a 100 ms delay followed by one without makes both due
    // after 100 ms. ServicePort can therefore stop at the first answer that is not due.
    if (!port.delayed.empty()) due = std::max(due, port.delayed.back().due);
    port.delayed.push_back({due, std::move(a)});
  }
}

// One pass over a port: input, agent, due answers, partial message, output. In this order an
// unpaced answer without delay is written in the same pass as its request. A stage that must wait
// for a time notes it in wake, from which Loop works out its next timeout; a time left out would
// pass unnoticed until something else happens.
void Simulator::ServicePort(Port& port, int64_t now, bool readable, bool writable, Wakeups* wake) {
  auto until = [&](int64_t t) { wake->at = std::min(wake->at, t); };
  auto exactlyAt = [&](int64_t t) { wake->exactlyAt = std::min(wake->exactlyAt, t); };
  if (port.master < 0) return;

  if (readable) {
    uint8_t buf[4096];
    // Paced, no more is read than the staging queue has room for: with 8000 bytes staged that is
    // 192. The rest stays in the pty.
    size_t room = pace_ ? std::min(sizeof buf, kMaxStaged - std::min(kMaxStaged, port.staged.size())) : sizeof buf;
    ssize_t n = room == 0 ? 0 : read(port.master, buf, room);
    if (n > 0) {
      if (pace_) {
        // The new bytes follow those still on the line, or start now if it is idle. kByteTimeNs is
        // 86805, so 10 bytes on an idle line occupy it for 868050 ns.
        port.rxLineFree = std::max(port.rxLineFree, now) + n * kByteTimeNs;
        port.staged.insert(port.staged.end(), buf, buf + n);
      } else {
        Deliver(port, buf, size_t(n), now);
      }
    }
  }
  // Paced input crosses the line one byte time after another: whatever has
  // arrived goes to the agent, stamped with the time its last byte arrived,
  // and the thread wakes again when the last staged byte has.
  if (!port.staged.empty()) {
    size_t arrived = port.staged.size();
    int64_t arrival = now;
    if (pace_) {
      // Bytes still on the line, a partly crossed one counted as not arrived: 100000 ns to go is
      // (100000 + 86804) / 86805 = 2. If pacing has just been turned off, everything staged is
      // delivered at once instead.
      const int64_t pending = std::max<int64_t>(0, (port.rxLineFree - now + kByteTimeNs - 1) / kByteTimeNs);
      arrived -= std::min<size_t>(arrived, size_t(pending));
      // The time the last arrived byte was complete, which is rxLineFree less the pending bytes.
      // Answers are due from then, so a late wake-up does not delay them.
      arrival = std::min(now, port.rxLineFree - pending * kByteTimeNs);
    }
    if (arrived > 0) {
      std::vector<uint8_t> bytes(port.staged.begin(), port.staged.begin() + arrived);
      port.staged.erase(port.staged.begin(), port.staged.begin() + arrived);
      Deliver(port, bytes.data(), bytes.size(), arrival);
    }
    if (!port.staged.empty()) exactlyAt(port.rxLineFree);
  }
  // Answers whose time has come go to the line.
  while (!port.delayed.empty() && port.delayed.front().due <= now) {
    const int64_t due = port.delayed.front().due;
    Answer a = std::move(port.delayed.front().answer);
    port.delayed.pop_front();
    for (auto& m : a.messages) Record(port, std::move(m), now);
    // Paced, the answer starts when the request's last byte arrived (and its
    // delay passed), however late the thread woke for it.
    Enqueue(port, a.bytes, pace_ ? due : now);
  }
  if (!port.delayed.empty()) until(port.delayed.front().due);
  // A message that stays incomplete is dropped.
  if (port.agent && port.agent->HasPartial()) {
    if (now - port.lastRx >= kPartialTimeoutNs) {
      std::vector<WireMessage> dropped;
      port.agent->DropPartial(&dropped);
      for (auto& m : dropped) Record(port, std::move(m), now);
    } else {
      until(port.lastRx + kPartialTimeoutNs);
    }
  }
  // Output, paced or at once. Paced, every byte due by now is written, and
  // the thread wakes again when the next granule (or the answer's last byte)
  // has crossed the line.
  (void)writable;
  port.txBlocked = false;
  if (port.txOffset < port.tx.size()) {
    size_t left = port.tx.size() - port.txOffset;
    size_t allowed = left;
    if (pace_) {
      const int64_t elapsed = now - port.txLineFree;
      // Whole bytes only: 200000 ns since txLineFree allow 200000 / 86805 = 2. The clock then
      // moves by the bytes written, not to now, so the remaining 26390 ns count toward the next
      // byte.
      allowed = elapsed <= 0 ? 0 : std::min<size_t>(left, size_t(elapsed / kByteTimeNs));
    }
    if (allowed > 0) {
      ssize_t n = write(port.master, port.tx.data() + port.txOffset, allowed);
      if (n > 0) {
        port.txOffset += size_t(n);
        if (pace_) port.txLineFree += n * kByteTimeNs;
      }
      // True for a short write as well as a failed one, where n is -1; the unsent bytes stay
      // queued and Loop asks for POLLOUT.
      port.txBlocked = n < ssize_t(allowed);
    }
    if (port.txOffset == port.tx.size()) {
      port.tx.clear();
      port.txOffset = 0;
      port.txBlocked = false;
    } else if (pace_ && !port.txBlocked) {
      const size_t rest = port.tx.size() - port.txOffset;
      // The answer's last byte is the one whose time the reader sees.
      if (rest <= kPaceGranule) {
        // A 40-byte answer wakes the thread by timer after 16 and 32 bytes, then for the last 8 at
        // their exact end.
        exactlyAt(port.txLineFree + int64_t(rest) * kByteTimeNs);
      } else {
        until(port.txLineFree + int64_t(kPaceGranule) * kByteTimeNs);
      }
    }
  }
}

void Simulator::Loop() {
  // The kernel may otherwise let a timed wait run 50 us long.
  prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
  std::unique_lock<std::mutex> lock(mu_);
  std::vector<pollfd> fds;
  std::vector<std::pair<int, uint64_t>> owners;
  Wakeups wake;
  while (!stopping_) {
    fds.clear();
    owners.clear();
    fds.push_back({wakeRead_, POLLIN, 0});
    // A placeholder for the wake pipe, so that owners[i] belongs to fds[i].
    owners.push_back({0, 0});
    for (auto& [number, port] : ports_) {
      if (port->master < 0) continue;
      short events = 0;
      // With the staging queue full, POLLIN is left out; otherwise ppoll would return at once over
      // and over for bytes that are not being read.
      if (!pace_ || port->staged.size() < kMaxStaged) events |= POLLIN;
      // Unpaced output goes as soon as the pty takes it; paced output when
      // its time comes (a deadline), or when a full pty has room again.
      if (port->txOffset < port->tx.size() && (!pace_ || port->txBlocked)) events |= POLLOUT;
      fds.push_back({port->master, events, 0});
      owners.push_back({number, port->generation});
    }
    int64_t now = Now();
    // Deadlines are kept to the nanosecond (ppoll), not rounded up to whole
    // milliseconds: a paced byte takes 86.8 us. A timed wait ends some tens
    // of microseconds late, so the last stretch before an exact wake-up is
    // spent polling without waiting.
    int64_t deadline = wake.at;
    // With an exact time 400 us away, the timer runs for 250 us; inside the last 150 us the
    // deadline is now, and ppoll returns without waiting.
    if (wake.exactlyAt != INT64_MAX) deadline = std::min(deadline, std::max(now, wake.exactlyAt - kSpinNs));
    if (wake.exactlyAt != INT64_MAX && wake.exactlyAt - now <= kSpinNs) deadline = now;
    timespec wait{};
    timespec* timeout = nullptr;
    if (deadline != INT64_MAX) {
      // A wait lasts one second at most, and a deadline in the past gives zero. Waking early costs
      // one pass, as the deadlines are worked out again each time.
      const int64_t left = std::clamp<int64_t>(deadline - now, 0, 1'000'000'000LL);
      wait.tv_sec = time_t(left / 1'000'000'000LL);
      wait.tv_nsec = long(left % 1'000'000'000LL);
      timeout = &wait;
    }
    lock.unlock();
    ppoll(fds.data(), fds.size(), timeout, nullptr);
    lock.lock();
    if (fds[0].revents & POLLIN) {
      char buf[64];
      while (read(wakeRead_, buf, sizeof buf) > 0) {
      }
    }
    now = Now();
    // Old deadlines are dropped because each port is served below, polled or not, and notes the
    // ones it still has.
    wake = Wakeups{};
    for (size_t i = 1; i < fds.size(); ++i) {
      auto it = ports_.find(owners[i].first);
      // The descriptor number may by now belong to another pty, so the poll result is used only
      // for the same generation.
      if (it == ports_.end() || it->second->generation != owners[i].second) continue;
      ServicePort(*it->second, now, (fds[i].revents & POLLIN) != 0, (fds[i].revents & POLLOUT) != 0, &wake);
    }
    // Ports added since the poll started, and ports not polled.
    for (auto& [number, port] : ports_) {
      bool polled = false;
      for (size_t i = 1; i < owners.size(); ++i)
        if (owners[i].first == number && owners[i].second == port->generation) polled = true;
      if (!polled) ServicePort(*port, now, false, false, &wake);
    }
    // Lets a waiting "read" look at rawReceived again after each pass.
    changed_.notify_all();
  }
}

}  // namespace sdsc::phonesim
