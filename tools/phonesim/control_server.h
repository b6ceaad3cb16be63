// The simulator's control channel: scenario lines over TCP on the loopback
// interface, one reply per line. Clients may come and go.
#pragma once

#include <cstdint>
#include <string>
#include <thread>

namespace sdsc::phonesim {

class Simulator;

class ControlServer {
 public:
  explicit ControlServer(Simulator* simulator) : simulator_(simulator) {}
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Listens on 127.0.0.1:port (0: a free port) and starts serving.
  bool Start(const std::string& host, uint16_t port, std::string* error);
  void Stop();
  // "127.0.0.1:PORT" once started.
  std::string Address() const;

 private:
  void Serve();

  Simulator* simulator_;
  int listen_ = -1;
  int stopRead_ = -1, stopWrite_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace sdsc::phonesim
