/*
 * Runs pcscd as a child process under unshare and a short shell script, with its socket folder,
 * reader configuration and log in one work directory. Start ends the previous child, makes the
 * directory on first use, empties the run folder, writes the configuration and spawns. Stop reaps
 * the child but keeps the directory, so the log stays readable and the socket path unchanged; the
 * destructor removes it. Start reports a failed spawn, while a failure inside the script shows
 * only in Log.
 */
#include "tools/bench/pcscd_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tools/bench/work_directory.h"

extern char** environ;

namespace sdsc::bench {
namespace {

// An unset PATH falls back to four system folders; empty entries, which a shell reads as the
// current directory, are skipped.
bool InPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream directories(path != nullptr ? path : "/usr/sbin:/usr/bin:/sbin:/bin");
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    if (!directory.empty() && access((directory + "/" + program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The mount namespace's set-up, then pcscd in the foreground (its errors on
// standard error, which goes to the log); with --disable-polkit where pcscd
// checks its clients with polkit (pcsc-lite 2.3 and later), which would
// refuse the benchmark's client where no polkit daemon runs.
constexpr char kLauncher[] =
    "mkdir -p /run/pcscd && mount --bind \"$1\" /run/pcscd && polkit= && "
    "if pcscd --help 2>&1 | grep -q -e --disable-polkit; then polkit=--disable-polkit; fi && "
    "exec pcscd --foreground $polkit --config \"$2\"";

}  // namespace

std::string PcscdUnavailableReason() {
  // The first failed check is the answer. The last one makes a real namespace, since being root
  // does not prove that it is allowed.
  if (geteuid() != 0) return "a private pcscd needs root (a mount namespace of its own)";
  for (const char* program : {"pcscd", "unshare"}) {
    if (!InPath(program)) return std::string(program) + " is not installed (scripts/install-deps.sh pcsc)";
  }
  // A chroot or a container may refuse the mount namespace pcscd runs in.
  if (std::system("unshare --mount --propagation private true >/dev/null 2>&1") != 0)
    return "no mount namespace with private mounts can be made here (a chroot or a container)";
  return std::string();
}

PcscdProcess::~PcscdProcess() {
  // Stop comes first, so pcscd no longer writes into the directory being removed.
  Stop();
  if (!directory_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(directory_, ignored);
  }
}

bool PcscdProcess::MakeDirectory(std::string* error) {
  if (!directory_.empty()) return true;
  if (!MakeWorkDirectory("sdsc-bench-pcscd", &directory_, error)) return false;
  if (mkdir((directory_ + "/run").c_str(), 0755) != 0 || mkdir((directory_ + "/conf").c_str(), 0755) != 0) {
    *error = "cannot make pcscd's folders in " + directory_;
    return false;
  }
  // The script mounts this run folder over /run/pcscd in pcscd's namespace only, so the socket
  // made there appears to this process under the folder's own path.
  setenv("PCSCLITE_CSOCK_NAME", (directory_ + "/run/pcscd.comm").c_str(), 1);
  return true;
}

bool PcscdProcess::Start(const std::string& driver, const std::vector<std::string>& deviceNames, std::string* error) {
  // The old child must be gone before its run folder is emptied and pid_ is overwritten.
  Stop();
  if (!MakeDirectory(error)) return false;
  // What an earlier pcscd left (its pid file would stop this one).
  std::error_code ignored;
  for (const auto& leftover : std::filesystem::directory_iterator(directory_ + "/run", ignored)) {
    std::filesystem::remove_all(leftover.path(), ignored);
  }
  {
    // The enclosing block closes the stream, and so flushes the file, before pcscd is spawned to
    // read it.
    std::ofstream conf(directory_ + "/conf/brevoxa_sm");
    for (const std::string& name : deviceNames) {
      // For "Symbian:E:-COM5" the dash is at 10, so the reader is named "Brevoxa SM COM5". Without
      // a dash, npos + 1 wraps to 0 and the whole name is used.
      conf << "FRIENDLYNAME \"Brevoxa SM " << name.substr(name.find('-') + 1) << "\"\nDEVICENAME " << name
           << "\nLIBPATH " << driver << "\n\n";
    }
    if (!conf) {
      *error = "cannot write the reader.conf entries in " + directory_;
      return false;
    }
  }
  const std::string log = directory_ + "/pcscd.log";
  // After -c and the script, "sh" becomes $0, the run folder $1 and the conf folder $2. Both
  // unshare and the script's last step replace themselves by exec, so pid_ ends up as pcscd's own
  // and Stop's signal reaches it directly.
  std::vector<std::string> words = {"unshare", "--mount", "--propagation",     "private",           "sh", "-c",
                                    kLauncher, "sh",      directory_ + "/run", directory_ + "/conf"};
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // Appends, so the log keeps the output of each pcscd started on this directory.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  const int spawned = posix_spawnp(&pid_, "unshare", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp returns the error number instead of setting errno.
  if (spawned != 0) {
    pid_ = -1;
    *error = std::string("cannot start pcscd: ") + std::strerror(spawned);
    return false;
  }
  return true;
}

void PcscdProcess::Stop() {
  // Also guards kill, which takes -1 as every process it may signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGINT);
  int status = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    const pid_t done = waitpid(pid_, &status, WNOHANG);
    // Zero means still running; an error other than EINTR means there is no child left to wait
    // for.
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      kill(pid_, SIGKILL);
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
}

std::string PcscdProcess::Log() const {
  return directory_.empty() ? std::string() : ReadFileText(directory_ + "/pcscd.log");
}

}  // namespace sdsc::bench
