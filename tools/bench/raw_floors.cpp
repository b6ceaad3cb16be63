/*
 * Measures port costs with plain system calls. Framed builds a request, RawLine sends it over one
 * port and collects a response whose length the caller knows, and PortOpenFloor times a threaded
 * pass over the port entries. RawLine owns one descriptor, -1 when closed; Open must succeed
 * before Exchange, and a failed Open leaves it closed.
 */
#include "tools/bench/raw_floors.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "link/frame.h"
#include "link/protocol.h"

namespace sdsc::bench {

namespace {

constexpr int kResponseWaitMs = 5000;
constexpr int kGroups = 16;

}  // namespace

std::vector<uint8_t> Framed(const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> frame(payload.size() + SDSC_FRAME_OVERHEAD);
  // Goes in as the room in the buffer and comes back as the frame's length, to which the buffer is
  // then cut. A failed build gives an empty vector.
  uint32_t capacity = uint32_t(frame.size());
  if (BuildFrame(payload.data(), uint32_t(payload.size()), frame.data(), &capacity) != 0) return {};
  frame.resize(capacity);
  return frame;
}

RawLine::~RawLine() { Close(); }

bool RawLine::Open(const std::string& path, std::string* error) {
  // Reopening releases the earlier descriptor first.
  Close();
  fd_ = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  termios line{};
  if (fd_ < 0 || ::tcgetattr(fd_, &line) != 0) {
    *error = "cannot open " + path + ": " + std::strerror(errno);
    // Follows the building of the message, since close may change errno.
    Close();
    return false;
  }
  ::cfmakeraw(&line);
  ::cfsetispeed(&line, B115200);
  ::cfsetospeed(&line, B115200);
  line.c_cflag |= CLOCAL | CREAD;
  // A read returns once one byte is there, with no timer of its own; the time limit comes from
  // poll in Exchange.
  line.c_cc[VMIN] = 1;
  line.c_cc[VTIME] = 0;
  if (::tcsetattr(fd_, TCSANOW, &line) != 0) {
    *error = "cannot set up " + path + ": " + std::strerror(errno);
    Close();
    return false;
  }
  ::tcflush(fd_, TCIOFLUSH);
  return true;
}

void RawLine::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool RawLine::Exchange(const std::vector<uint8_t>& request, uint8_t* response, size_t responseBytes) {
  for (size_t sent = 0; sent < request.size();) {
    const ssize_t n = ::write(fd_, request.data() + sent, request.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += size_t(n);
  }
  for (size_t got = 0; got < responseBytes;) {
    pollfd entry{fd_, POLLIN, 0};
    // The wait starts anew for each piece of the response, so it limits the silence between
    // pieces.
    const int ready = ::poll(&entry, 1, kResponseWaitMs);
    if (ready < 0 && errno == EINTR) continue;
    // A hang-up with data still waiting also sets POLLIN, so that data is read; a hang-up alone
    // fails.
    if (ready <= 0 || !(entry.revents & POLLIN)) return false;
    const ssize_t n = ::read(fd_, response + got, responseBytes - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    got += size_t(n);
  }
  return true;
}

std::string PortPath(int portNumber) {
  const char* directory = std::getenv("SDSC_PORT_DIR");
  return std::string(directory != nullptr ? directory : "/dev/sdsc") + "/COM" + std::to_string(portNumber);
}

double PortOpenFloor() {
  // Indexed by port number, so slot 0 stays unused. The paths are built before the clock starts,
  // and the threads only read them.
  std::vector<std::string> paths(SDSC_LAST_PORT + 1);
  for (int n = SDSC_FIRST_PORT; n <= SDSC_LAST_PORT; ++n) paths[n] = PortPath(n);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> threads;
  for (int group = 1; group <= kGroups; ++group) {
    threads.emplace_back([&paths, group] {
      // With 255 as the last port, group 15 takes 15, 31, ... 255 and group 16 ends at 240, so no
      // port is tried twice.
      for (int n = group; n <= SDSC_LAST_PORT; n += kGroups) {
        struct stat status;
        if (::stat(paths[n].c_str(), &status) != 0) continue;
        // O_NONBLOCK keeps the open of a terminal from waiting for a carrier.
        const int fd = ::open(paths[n].c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
      }
    });
  }
  for (std::thread& t : threads) t.join();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace sdsc::bench
