// A private pcscd that a benchmark starts for itself, as the PC/SC tests do
// (scripts/pcscd-private.sh): as root, in a mount namespace of its own whose
// /run/pcscd is a private directory, with a reader.conf folder of its own
// holding one entry per device name, all served by the given driver.
// Clients of this process reach it through PCSCLITE_CSOCK_NAME, which
// Start sets; every pcscd this object starts uses the same socket path, so
// one client process can talk to each in turn (libpcsclite takes the path
// once). pcscd inherits SDSC_PORT_DIR and SDSC_LOCK_DIR from this process.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace sdsc::bench {

// Why a private pcscd cannot run here (not root, pcscd or unshare missing);
// empty when it can.
std::string PcscdUnavailableReason();

class PcscdProcess {
 public:
  PcscdProcess() = default;
  ~PcscdProcess();
  PcscdProcess(const PcscdProcess&) = delete;
  PcscdProcess& operator=(const PcscdProcess&) = delete;

  // Writes the reader.conf entries (reader "Brevoxa SM COMn" for the device
  // name Symbian:E:-COMn) and starts pcscd; returns at once, before pcscd
  // opens its socket. False with the reason in error.
  bool Start(const std::string& driver, const std::vector<std::string>& deviceNames, std::string* error);
  // SIGINT (pcscd closes its readers), and waits for it to end (SIGKILL
  // after 10 s).
  void Stop();
  // pcscd's output so far (for a failure's report).
  std::string Log() const;

 private:
  bool MakeDirectory(std::string* error);

  std::string directory_;
  pid_t pid_ = -1;
};

}  // namespace sdsc::bench
