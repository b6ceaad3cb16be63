/*
 * Starts a simulator program on a fresh work directory and drives it over a TCP control channel,
 * one text line per request. Start exports the port and lock directories, spawns the program,
 * polls a file for the control address and connects; Do then sends a line and takes the reply from
 * ReadLine's buffer. A Start that fails halfway leaves what it made in place, so Log can still be
 * read. Stop releases whatever is held and resets the process, socket and directory members, so it
 * may be called twice.
 */
#include "tools/bench/phonesim_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tools/bench/work_directory.h"

extern char** environ;

namespace sdsc::bench {

namespace {

// A sanitized simulator takes a while to come up.
constexpr auto kReadyTimeout = std::chrono::seconds(20);
constexpr auto kReadyPoll = std::chrono::milliseconds(10);

// A file that does not exist yet gives an empty string, which Start's loop takes as not ready.
std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

}  // namespace

PhoneSimProcess::~PhoneSimProcess() { Stop(); }

bool PhoneSimProcess::Start(const std::string& program, const std::vector<std::string>& arguments, std::string* error) {
  if (!MakeWorkDirectory("sdsc-bench", &directory_, error)) return false;
  const std::string ports = directory_ + "/ports", locks = directory_ + "/locks";
  const std::string ready = directory_ + "/ready", log = directory_ + "/phonesim.log";
  if (mkdir(ports.c_str(), 0700) != 0 || mkdir(locks.c_str(), 0700) != 0) {
    *error = "cannot make the port and lock directories in " + directory_;
    return false;
  }
  // Set before the spawn, so the simulator inherits both variables as well as this process having
  // them.
  setenv("SDSC_PORT_DIR", ports.c_str(), 1);
  setenv("SDSC_LOCK_DIR", locks.c_str(), 1);

  // Port 0 lets the system pick a free port; the address actually in use comes back through the
  // ready file.
  std::vector<std::string> words = {program, "--port-dir", ports, "--control", "127.0.0.1:0", "--ready-file", ready};
  words.insert(words.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  // argv points into the strings of words, which must stay unchanged until the spawn has returned.
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  // Must follow the open of the log, since it copies that descriptor; both streams then share one
  // file position.
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int spawned = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    pid_ = -1;
    *error = "cannot start " + program + ": " + std::strerror(spawned);
    return false;
  }

  const auto deadline = std::chrono::steady_clock::now() + kReadyTimeout;
  std::string address;
  while ((address = ReadFirstLine(ready)).empty()) {
    int status = 0;
    // This waitpid has reaped the child, so pid_ is cleared; Stop would otherwise signal a number
    // the system may have given to another process.
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      *error = "the phone simulator ended before it was ready";
      return false;
    }
    // The child keeps running and pid_ keeps its number here; Stop ends it.
    if (std::chrono::steady_clock::now() > deadline) {
      *error = "the phone simulator did not become ready";
      return false;
    }
    std::this_thread::sleep_for(kReadyPoll);
  }
  return Connect(address, error);
}

bool PhoneSimProcess::Connect(const std::string& address, std::string* error) {
  const size_t colon = address.rfind(':');
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  if (colon == std::string::npos || inet_pton(AF_INET, address.substr(0, colon).c_str(), &peer.sin_addr) != 1) {
    *error = "the simulator's control address " + address + " is not HOST:PORT";
    return false;
  }
  peer.sin_port = htons(uint16_t(std::atoi(address.c_str() + colon + 1)));
  // Close-on-exec keeps the channel out of programs this process spawns later.
  socket_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (socket_ < 0 || connect(socket_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) != 0) {
    *error = "cannot reach the simulator's control channel at " + address + ": " + std::strerror(errno);
    return false;
  }
  return true;
}

// Looks in buffer_ before receiving, because one recv may bring part of a line or several. If "ok
// lines=2\nA\nB\n" arrives at once, three calls are served by a single recv and the rest waits in
// buffer_ between them.
bool PhoneSimProcess::ReadLine(std::string* line) {
  for (;;) {
    const size_t end = buffer_.find('\n');
    if (end != std::string::npos) {
      *line = buffer_.substr(0, end);
      buffer_.erase(0, end + 1);
      return true;
    }
    char chunk[512];
    const ssize_t n = recv(socket_, chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the simulator closed the channel.
    if (n <= 0) return false;
    buffer_.append(chunk, size_t(n));
  }
}

bool PhoneSimProcess::Do(const std::string& line, std::string* error, std::vector<std::string>* replyLines) {
  if (socket_ < 0) {
    *error = "the simulator is not running";
    return false;
  }
  const std::string sent = line + "\n";
  for (size_t offset = 0; offset < sent.size();) {
    // MSG_NOSIGNAL turns a closed channel into an error return, where SIGPIPE would by default end
    // the benchmark. send may take only part of the line, hence the offset.
    const ssize_t n = send(socket_, sent.data() + offset, sent.size() - offset, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      *error = "the simulator's control channel closed";
      return false;
    }
    offset += size_t(n);
  }
  std::string reply;
  if (!ReadLine(&reply)) {
    *error = "no reply from the simulator to '" + line + "'";
    return false;
  }
  // A reply of several lines: "ok lines=N" and N lines, kept when asked for.
  if (replyLines != nullptr) replyLines->clear();
  if (reply.rfind("ok lines=", 0) == 0) {
    // "ok lines=" has 9 characters, so the count starts at index 9. The lines are read even when
    // the caller does not want them, or the next Do would take them for its own reply.
    for (int more = std::atoi(reply.c_str() + 9); more > 0; --more) {
      std::string next;
      if (!ReadLine(&next)) break;
      if (replyLines != nullptr) replyLines->push_back(next);
    }
  }
  // The space matters: "ok 3" passes, "okay" does not.
  if (reply != "ok" && reply.rfind("ok ", 0) != 0) {
    *error = "the simulator answered '" + reply + "' to '" + line + "'";
    return false;
  }
  return true;
}

void PhoneSimProcess::Stop() {
  if (socket_ >= 0) {
    close(socket_);
    socket_ = -1;
  }
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Waits until the simulator has ended, so nothing writes into the directory while it is
    // removed below.
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
    // An empty name marks that there is nothing to remove and makes Log return an empty string.
    directory_.clear();
  }
}

std::string PhoneSimProcess::Log() const {
  return directory_.empty() ? std::string() : ReadFileText(directory_ + "/phonesim.log");
}

}  // namespace sdsc::bench
