// A phone simulator (sdsc-phonesim) that a benchmark starts for itself: a
// private work directory with the port and lock directories the library is
// pointed at (SDSC_PORT_DIR, SDSC_LOCK_DIR), the simulator running on it,
// and its control channel for scenario lines. Destroying it stops the
// simulator and removes the directory.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sdsc::bench {

class PhoneSimProcess {
 public:
  PhoneSimProcess() = default;
  ~PhoneSimProcess();
  PhoneSimProcess(const PhoneSimProcess&) = delete;
  PhoneSimProcess& operator=(const PhoneSimProcess&) = delete;

  // Makes the work directory, sets SDSC_PORT_DIR and SDSC_LOCK_DIR for this
  // process, starts program with the extra arguments (phones, --pace) and
  // waits until it is ready; its output goes to a log in the directory.
  // False with the reason in error.
  bool Start(const std::string& program, const std::vector<std::string>& arguments, std::string* error);
  // One scenario line; false with the reason when the reply is not "ok".
  // The lines of a reply of several lines go to replyLines when given.
  bool Do(const std::string& line, std::string* error, std::vector<std::string>* replyLines = nullptr);
  // Stops the simulator (SIGTERM) and removes the work directory.
  void Stop();
  // The simulator's output so far (for a failure's report).
  std::string Log() const;

 private:
  bool Connect(const std::string& address, std::string* error);
  bool ReadLine(std::string* line);

  std::string directory_;
  pid_t pid_ = -1;
  int socket_ = -1;
  std::string buffer_;
};

}  // namespace sdsc::bench
