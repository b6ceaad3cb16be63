// The phone simulator's core: phones and raw ports on ptys, their agents,
// faults, wire logs and pacing, driven by lines of the scenario language
// (SCENARIO.md). One I/O thread serves every port; Execute may be called from
// any other thread (the control server's, or a test's).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tools/phonesim/card_model.h"

namespace sdsc::phonesim {

struct SimulatorOptions {
  // Directory that receives a COMn symlink per port (the native build's
  // SDSC_PORT_DIR); empty: none.
  std::string portDir;
  // A Wine prefix's dosdevices directory that receives a comn symlink per
  // port; empty: none.
  std::string dosdevices;
  bool trace = false;  // print the decoded wire log to stderr as it happens
  bool pace = false;   // 115200-baud 8N1 line timing
};

// The answer to one scenario line.
struct Reply {
  bool ok = true;
  std::string text;                // "ok TEXT" or "error TEXT"
  std::vector<std::string> lines;  // multi-line replies
  bool multiLine = false;
  // The reply as sent over the control channel, newline-terminated lines.
  std::string Serialize() const;
};

class Simulator {
 public:
  explicit Simulator(SimulatorOptions options);
  ~Simulator();
  Simulator(const Simulator&) = delete;
  Simulator& operator=(const Simulator&) = delete;

  // Starts the I/O thread. False with a reason when the pipe or the thread
  // cannot be made.
  bool Start(std::string* error);
  // Removes every port and its links and stops the I/O thread. Lines
  // executed afterwards are refused.
  void Stop();

  // One line of the scenario language. Blank lines and comments answer ok.
  Reply Execute(const std::string& line);

  // The pty slave path of a port ("" when it has none), for in-process tests.
  std::string SlavePath(int port);

 private:
  struct Port;
  // When the I/O thread must look at the ports again: at (a timer's
  // accuracy will do) and exactlyAt (a paced message's last byte).
  struct Wakeups {
    int64_t at = INT64_MAX;
    int64_t exactlyAt = INT64_MAX;
  };

  void Loop();
  void ServicePort(Port& port, int64_t now, bool readable, bool writable, Wakeups* wake);
  void Deliver(Port& port, const uint8_t* bytes, size_t count, int64_t now);
  void Enqueue(Port& port, const std::vector<uint8_t>& bytes, int64_t start);
  void Record(Port& port, struct WireMessage message, int64_t now);
  void Wake();

  Reply AddPort(int number, int kind, const std::vector<std::string>& args);
  bool OpenPty(Port& port, std::string* error);
  void ClosePty(Port& port);
  bool MakeLinks(Port& port, std::string* error);
  void RemoveLinks(Port& port);
  void RemovePort(int number);
  Reply Fault(const std::vector<std::string>& words);
  Reply Read(Port& port, std::unique_lock<std::mutex>& lock, const std::vector<std::string>& words);
  Port* FindPort(const std::string& name, std::string* error);
  int64_t Now() const;

  SimulatorOptions options_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<int, std::unique_ptr<Port>> ports_;
  // Cards live as long as the simulator (or until "reset"): an unplugged,
  // replugged or replaced phone keeps its card and the card's file.
  std::map<int, std::unique_ptr<CardModel>> cards_;
  uint64_t generation_ = 0;
  bool pace_ = false;
  bool trace_ = false;
  bool stopping_ = false;  // the I/O thread is to end
  bool stopped_ = false;   // Stop has begun: no more lines
  bool started_ = false;
  int wakeRead_ = -1, wakeWrite_ = -1;
  std::thread thread_;
  int64_t start_ = 0;
};

}  // namespace sdsc::phonesim
