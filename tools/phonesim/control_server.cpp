/*
 * Serves text commands to several TCP clients from one thread. Start opens the listening socket
 * and a pipe, then runs Serve on thread_. Serve polls the pipe, the listener and the clients,
 * hands each complete line to Simulator::Execute and sends the serialized reply back on the same
 * socket. Stop writes a byte into the pipe to end that loop, and closes the descriptors only after
 * the join, when the loop no longer uses them.
 */
#include "tools/phonesim/control_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "tools/phonesim/simulator.h"

namespace sdsc::phonesim {

namespace {

struct Client {
  int fd;
  // Bytes of a line whose newline has not arrived yet.
  std::string input;
};

// send may take just part of the text, hence the loop. MSG_NOSIGNAL turns a closed peer into an
// error return in place of SIGPIPE.
bool SendAll(int fd, const std::string& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += size_t(n);
  }
  return true;
}

}  // namespace

ControlServer::~ControlServer() { Stop(); }

bool ControlServer::Start(const std::string& host, uint16_t port, std::string* error) {
  // Loopback only: the control channel can script every port of the machine's simulator.
  if (host != "127.0.0.1" && host != "localhost") {
    *error = "the control channel listens on 127.0.0.1 only";
    return false;
  }
  listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_ < 0) {
    *error = std::string("socket: ") + std::strerror(errno);
    return false;
  }
  int one = 1;
  // Lets a restarted program bind the same port while old connections are still in TIME_WAIT.
  setsockopt(listen_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  socklen_t len = sizeof addr;
  if (bind(listen_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(listen_, 8) != 0 ||
      getsockname(listen_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    *error = std::string("control channel: ") + std::strerror(errno);
    close(listen_);
    listen_ = -1;
    return false;
  }
  // For port 0 this is the port the kernel chose, as read back by getsockname.
  port_ = ntohs(addr.sin_port);
  int fds[2];
  if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    close(listen_);
    listen_ = -1;
    return false;
  }
  stopRead_ = fds[0];
  stopWrite_ = fds[1];
  thread_ = std::thread([this] { Serve(); });
  return true;
}

// Does nothing without a successful Start or on a second call, so the destructor may follow an
// explicit Stop.
void ControlServer::Stop() {
  if (!thread_.joinable()) return;
  const char c = 1;
  ssize_t n = write(stopWrite_, &c, 1);
  (void)n;
  // The loop notices the byte at its next poll, so the join lasts until a running Execute has
  // returned.
  thread_.join();
  close(listen_);
  close(stopRead_);
  close(stopWrite_);
  listen_ = stopRead_ = stopWrite_ = -1;
}

std::string ControlServer::Address() const { return "127.0.0.1:" + std::to_string(port_); }

void ControlServer::Serve() {
  std::vector<Client> clients;
  for (;;) {
    std::vector<pollfd> fds;
    fds.push_back({stopRead_, POLLIN, 0});
    fds.push_back({listen_, POLLIN, 0});
    for (const auto& c : clients) fds.push_back({c.fd, POLLIN, 0});
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) break;
    if (fds[0].revents & POLLIN) break;
    if (fds[1].revents & POLLIN) {
      int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd >= 0) clients.push_back({fd, {}});
    }
    // fds was built before the accept, so a new client has no entry here and waits for the next
    // poll.
    for (size_t i = 2; i < fds.size(); ++i) {
      if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      Client& c = clients[i - 2];
      char buf[4096];
      ssize_t n = recv(c.fd, buf, sizeof buf, 0);
      bool alive = n > 0;
      if (alive) c.input.append(buf, size_t(n));
      size_t eol;
      // One recv can bring several lines or part of one: "a\nb\nc" runs a and b and keeps c.
      // Execute runs on this thread, so the other clients wait meanwhile.
      while (alive && (eol = c.input.find('\n')) != std::string::npos) {
        std::string line = c.input.substr(0, eol);
        c.input.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        alive = SendAll(c.fd, simulator_->Execute(line).Serialize());
      }
      if (!alive) {
        close(c.fd);
        c.fd = -1;
      }
    }
    // Done after the loop, because removing a client earlier would break the match between fds[i]
    // and clients[i - 2].
    std::erase_if(clients, [](const Client& c) { return c.fd < 0; });
  }
  for (auto& c : clients) close(c.fd);
}

}  // namespace sdsc::phonesim
