// sdsc doctor's checks on Linux: the port directory and its links, the
// tty's permissions, the programs that hold it (from /proc), a TIOCEXCL left
// behind, the lock directory and who holds its locks, and pcscd with its
// reader entries and readers.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <strings.h>
#include <sys/auxv.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string_view>

#include "device_argument.h"
#include "doctor.h"
#include "doctor_remote.h"
#include "lock_directory_note.h"
#include "platform/posix/lock_directory_rule.h"
#include "proc_process.h"
#include "terminal_text.h"

namespace sdsc::tool {
namespace {

// A variable that is set but empty counts as unset, here and in LockDirectory.
std::string PortDirectory() {
  const char* dir = std::getenv("SDSC_PORT_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/dev/sdsc";
}

// An id without an account, as in a container, is shown as its number, so that the messages still
// name an owner.
std::string UserName(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const group* gr = getgrgid(gid);
  return gr != nullptr ? gr->gr_name : "gid " + std::to_string(gid);
}

// The mask drops the file type and keeps the sticky and set-id bits: a tty's 020660 gives "0660",
// a lock directory's 041777 gives "1777".
std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

// Asks for the groups this process runs with, not those in the group file. A user added to a group
// since logging in is still outside it here, which is why CheckPort's advice ends with a new
// login.
bool InGroup(gid_t gid) {
  if (getegid() == gid) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = getgroups(n, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

// Whether the process runs the system's pcscd: its program file is named
// pcscd, belongs to root and only root may change it. A process's own name
// (/proc/PID/comm) is whatever it chose.
bool IsSystemPcscd(int pid) {
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  char target[PATH_MAX] = {};
  const ssize_t n = readlink(exe.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  std::string path(target, size_t(n));
  // A pcscd whose file an upgrade replaced since it started.
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
    path.resize(path.size() - kDeleted.size());
  const size_t slash = path.rfind('/');
  if (path.compare(slash == std::string::npos ? 0 : slash + 1, std::string::npos, "pcscd") != 0) return false;
  struct stat st {};
  return stat(exe.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// Whether a file that a process's command line names may be read by this
// doctor: as root only one that root owns and only root may change (a
// user's pcscd must not make root's doctor read the user's files, or
// files through the user's links).
bool MayReadNamedFile(const std::string& path) {
  if (geteuid() != 0) return true;
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return true;  // nothing there to read
  return (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)) && st.st_uid == 0 && (st.st_mode & 022) == 0;
}

// The processes with an open descriptor on the file (st: its stat), from
// /proc/PID/fd where this user may read it; *unreadable counts the others.
std::vector<Process> Openers(const struct stat& st, int* unreadable) {
  std::vector<Process> found;
  *unreadable = 0;
  for (int pid : ProcessIds()) {
    if (pid == getpid()) continue;
    const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    DIR* fds = opendir(fdDir.c_str());
    if (fds == nullptr) {
      // Other errors, such as a process that ended since the listing of /proc, do not count as
      // unreadable.
      if (errno == EACCES) ++*unreadable;
      continue;
    }
    bool holds = false;
    while (const dirent* e = readdir(fds)) {
      if (e->d_name[0] == '.') continue;
      struct stat target {};
      // stat follows the /proc link to the open file itself. Inode numbers repeat from one file
      // system to the next, so the device has to match as well. One matching descriptor is enough,
      // and the process is listed once.
      if (stat((fdDir + "/" + e->d_name).c_str(), &target) == 0 && target.st_ino == st.st_ino &&
          target.st_dev == st.st_dev && target.st_rdev == st.st_rdev) {
        holds = true;
        break;
      }
    }
    closedir(fds);
    if (holds) found.push_back({pid, ProgramOf(pid)});
  }
  return found;
}

// One line of /proc/locks: "1: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE 0 EOF",
// a waiter's with "->" after the number.
struct KernelLock {
  bool waiter = false;
  int pid = 0;
  dev_t device = 0;
  unsigned long long inode = 0;
};

std::vector<KernelLock> KernelLocks() {
  std::vector<KernelLock> locks;
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string number, kind, advisory, access, device;
    KernelLock lock;
    if (!(words >> number >> kind)) continue;
    if (kind == "->") {
      lock.waiter = true;
      if (!(words >> kind)) continue;
    }
    if (!(words >> advisory >> access >> lock.pid >> device)) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &lock.inode) != 3) continue;
    lock.device = makedev(major, minor);
    // pid 0: the lock's taker is not in this PID namespace or has ended
    // (a lock passed on with its open file).
    if (lock.pid >= 0) locks.push_back(lock);
  }
  return locks;
}

// flock holders of a file (st: its stat).
std::vector<Process> FlockHolders(const struct stat& st) {
  std::vector<Process> found;
  for (const KernelLock& l : KernelLocks())
    if (!l.waiter && l.inode == st.st_ino && l.device == st.st_dev)
      found.push_back({l.pid, l.pid > 0 ? ProgramOf(l.pid) : "?"});
  return found;
}

std::string Names(const std::vector<Process>& processes) {
  std::string s;
  for (const Process& p : processes)
    s += (s.empty() ? "" : ", ") + (p.pid > 0 ? "pid " + std::to_string(p.pid) + " (" + p.program + ")"
                                              : std::string("a process that /proc does not name"));
  return s;
}

// A reader entry of pcscd's configuration.
struct ReaderEntry {
  std::string file;
  std::string portDirectory;  // the one of the pcscd that reads the entry
  std::string friendlyName;
  std::string deviceName;
  std::string libPath;
};

std::vector<Process> Pcscds() {
  std::vector<Process> found;
  for (int pid : ProcessIds()) {
    if (IsSystemPcscd(pid)) found.push_back({pid, "pcscd"});
  }
  return found;
}

// pcscd's SDSC_PORT_DIR where this user may read its environment (root's
// pcscd: as root), else ours.
std::string PortDirectoryOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  bool readable = false;
  // The environment is a row of NAME=value strings, each ended by a zero byte. Reading even one
  // proves that the file was open to this user, which decides the fallback below.
  while (std::getline(in, entry, '\0')) {
    readable = true;
    // 14 is the length of "SDSC_PORT_DIR="; an entry of just that length has an empty value and
    // counts as unset, as in PortDirectory.
    if (entry.rfind("SDSC_PORT_DIR=", 0) == 0 && entry.size() > 14) return entry.substr(14);
  }
  // A readable environment without the variable means that this pcscd uses the default, even if
  // our own variable says otherwise. Ours is the best guess just when nothing could be read.
  return readable ? "/dev/sdsc" : PortDirectory();
}

// pcscd's reader configuration: its -c/--config FILE, else /etc/reader.conf.d.
std::string ReaderConfOf(int pid) {
  const std::vector<std::string> args = CommandLineOf(pid);
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "-c" || args[i] == "--config") && i + 1 < args.size()) return args[i + 1];
    if (args[i].rfind("--config=", 0) == 0) return args[i].substr(9);
  }
  return "/etc/reader.conf.d";
}

// The text of a reader configuration file, read only when it is a regular
// file (never a FIFO that would hold the doctor, nor a link followed) and,
// as root, one that root owns and only root may change; at most 1 MiB.
bool ReadConfigurationFile(const std::string& path, std::string* text) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  const bool trusted =
      fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (geteuid() != 0 || (st.st_uid == 0 && (st.st_mode & 022) == 0));
  char buffer[4096];
  while (trusted && text->size() < (1u << 20)) {
    const ssize_t n = read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text->append(buffer, size_t(n));
  }
  close(fd);
  return trusted;
}

void ReadEntries(const std::string& file, std::vector<ReaderEntry>* entries) {
  std::string text;
  if (!ReadConfigurationFile(file, &text)) return;
  std::istringstream in(text);
  std::string line;
  ReaderEntry entry;
  entry.file = file;
  auto flush = [&]() {
    if (!entry.deviceName.empty() || !entry.libPath.empty()) entries->push_back(entry);
    entry = ReaderEntry{};
    entry.file = file;
  };
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key) || key[0] == '#') continue;
    std::getline(words >> std::ws, value);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r')) value.pop_back();
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    if (key == "FRIENDLYNAME") {
      flush();
      entry.friendlyName = value;
    } else if (key == "DEVICENAME") {
      entry.deviceName = value;
    } else if (key == "LIBPATH") {
      entry.libPath = value;
    }
  }
  flush();
}

std::vector<ReaderEntry> ReaderEntries(const std::string& conf) {
  std::vector<ReaderEntry> entries;
  struct stat st {};
  if (!MayReadNamedFile(conf) || stat(conf.c_str(), &st) != 0) return entries;
  if (!S_ISDIR(st.st_mode)) {
    ReadEntries(conf, &entries);
    return entries;
  }
  std::vector<std::string> files;
  if (DIR* dir = opendir(conf.c_str())) {
    while (const dirent* e = readdir(dir))
      if (e->d_name[0] != '.') files.push_back(conf + "/" + e->d_name);
    closedir(dir);
  }
  std::sort(files.begin(), files.end());
  for (const std::string& f : files)
    if (MayReadNamedFile(f)) ReadEntries(f, &entries);
  return entries;
}

// Goes by the file name within LIBPATH and not by the file's existence, so that an entry whose
// driver is gone still reaches CheckServices, which reports it.
bool OurDriver(const ReaderEntry& e) { return e.libPath.find("brevoxa_sm_ifd") != std::string::npos; }

// The port of a DEVICENAME "Symbian:E:-COM5[@options]".
std::string EntryPort(const ReaderEntry& e) {
  // Without an '@', find answers npos and substr keeps the whole name. "Symbian:E:-COM5@x" becomes
  // "Symbian:E:-COM5" and then COM5; a name without a valid port gives an empty string.
  std::string device = e.deviceName.substr(0, e.deviceName.find('@'));
  const int n = PortNumber(PortOfDeviceName(device));
  return n == 0 ? std::string() : "COM" + std::to_string(n);
}

std::vector<ReaderEntry> AllOurEntries() {
  std::vector<ReaderEntry> ours;
  // Each configuration with the port directory of the pcscd that reads it.
  std::vector<std::pair<std::string, std::string>> confs;
  for (const Process& p : Pcscds()) confs.emplace_back(ReaderConfOf(p.pid), PortDirectoryOf(p.pid));
  // With no pcscd running, the default configuration is read against our own port directory, so
  // that its entries are checked all the same.
  if (confs.empty()) confs.emplace_back("/etc/reader.conf.d", PortDirectory());
  // unique drops equal neighbours only, hence the sort. Two daemons with the same configuration
  // and port directory then give each entry once; if either differs, both pairs stay.
  std::sort(confs.begin(), confs.end());
  confs.erase(std::unique(confs.begin(), confs.end()), confs.end());
  for (const auto& [conf, ports] : confs) {
    for (ReaderEntry e : ReaderEntries(conf)) {
      if (!OurDriver(e)) continue;
      e.portDirectory = ports;
      ours.push_back(e);
    }
  }
  return ours;
}

// What a file is, for a report that names something that is not what it
// should be.
std::string KindOf(const struct stat& st) {
  if (S_ISDIR(st.st_mode)) return "a directory";
  if (S_ISREG(st.st_mode)) return "a regular file";
  if (S_ISLNK(st.st_mode)) return "a symbolic link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISBLK(st.st_mode)) return "a block device";
  return "a character device";
}

// Whether a character device is a tty, told from the kernel's list of tty
// drivers and their device numbers (/proc/tty/drivers) without opening it:
// opening some devices acts (a watchdog starts), and a port entry may lead
// anywhere.
bool IsTtyDevice(dev_t device) {
  std::ifstream in("/proc/tty/drivers");
  std::string line;
  while (std::getline(in, line)) {
    // "pty_slave            /dev/pts      136 0-1048575 pty:slave"
    std::istringstream words(line);
    std::string name, node, range;
    unsigned major = 0;
    if (!(words >> name >> node >> major >> range)) continue;
    unsigned first = 0, last = 0;
    const int got = std::sscanf(range.c_str(), "%u-%u", &first, &last);
    if (got < 1) continue;
    if (got == 1) last = first;
    if (major == ::major(device) && ::minor(device) >= first && ::minor(device) <= last) return true;
  }
  return false;
}

// The port directory's entries that the library opens: exactly "COMn" for
// n from 1 to 255, upper case, no leading zero; and those that only look
// like one (com5, COM05), which it never opens.
struct PortEntries {
  std::vector<std::string> ports;
  std::vector<std::string> lookalikes;
};

PortEntries ReadPortEntries(const std::string& dir) {
  PortEntries found;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      const int n = PortNumber(e->d_name);
      const std::string exact = "COM" + std::to_string(n);
      if (n != 0 && exact == e->d_name) {
        found.ports.push_back(exact);
      } else if (n != 0 || (strncasecmp(e->d_name, "com", 3) == 0 && e->d_name[3] >= '0' && e->d_name[3] <= '9')) {
        found.lookalikes.push_back(TerminalText(e->d_name));
      }
    }
    closedir(d);
  }
  std::sort(found.ports.begin(), found.ports.end(),
            [](const std::string& a, const std::string& b) { return PortNumber(a) < PortNumber(b); });
  std::sort(found.lookalikes.begin(), found.lookalikes.end());
  return found;
}

// Where the example of the udev rule is: installed beside the tool
// (../share/doc/brevoxa-sm-tools/examples/ from bin/), else in the source
// tree this tool was built from.
std::string UdevRuleExample() {
  char self[PATH_MAX] = {};
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    std::string dir(self, size_t(n));
    dir = dir.substr(0, dir.rfind('/'));
    for (const char* name : {"70-sdsc.rules", "70-sdsc.rules.gz"}) {
      const std::string candidate = dir + "/../share/doc/brevoxa-sm-tools/examples/" + name;
      char resolved[PATH_MAX] = {};
      if (realpath(candidate.c_str(), resolved) != nullptr) return resolved;
    }
  }
#ifdef SDSC_SOURCE_UDEV_RULE
  if (access(SDSC_SOURCE_UDEV_RULE, R_OK) == 0) return SDSC_SOURCE_UDEV_RULE;
#endif
  return "docs/70-sdsc.rules of the source";
}

// PATH and PORT are placeholders that CheckPort fills in through Replace. Replace changes every
// occurrence, so neither word in capitals may appear elsewhere in the text.
const char kExclFix[] =
    "as root, clear it: sudo python3 -c 'import fcntl, os, termios; fcntl.ioctl(os.open(\"PATH\", os.O_RDWR | "
    "os.O_NOCTTY | os.O_NONBLOCK), termios.TIOCNXCL)' (or run sudo sdsc info PORT once)";

// The search goes on behind the inserted text, so a replacement that contains `from` is not
// replaced again. `from` must not be empty: an empty text is found everywhere and the loop would
// not end.
std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

// remoteClient: the pid of the port's remote client (0: none), whose own
// open of the pseudo-terminal is the port.
void CheckHolders(const std::string& port, const std::string& tty, const struct stat& st, bool flockHeld,
                  int remoteClient, DoctorReport* report) {
  int unreadable = 0;
  std::vector<Process> openers = Openers(st, &unreadable);
  openers.erase(std::remove_if(openers.begin(), openers.end(), [&](const Process& p) { return p.pid == remoteClient; }),
                openers.end());
  std::vector<Process> lockers = FlockHolders(st);
  for (const Process& l : lockers)
    if (std::none_of(openers.begin(), openers.end(), [&](const Process& o) { return o.pid == l.pid; }))
      openers.push_back(l);
  // The library's exclusive open is an flock: its holder makes every other
  // open answer 5. ModemManager and pcscd are named even between their
  // locks; any other program that merely has the tty open is noted.
  std::vector<Process> blocking;
  for (const Process& p : openers) {
    const bool locks = std::any_of(lockers.begin(), lockers.end(), [&](const Process& l) { return l.pid == p.pid; });
    if (locks || p.program == "ModemManager" || IsSystemPcscd(p.pid)) blocking.push_back(p);
  }
  if (blocking.empty() && !flockHeld) {
    std::string detail = "no other program holds " + tty;
    if (!openers.empty())
      detail += "; open without a lock in " + Names(openers) +
                " (a program that reads the port takes the phone's "
                "answers: if the probe fails, end it)";
    else if (unreadable > 0)
      detail += " (of the processes this user may look into)";
    report->Pass(port, "holders", detail);
    return;
  }
  if (blocking.empty()) {
    report->Fail(port, "holders",
                 "another process holds " + tty + " (its exclusive lock), one this user may not look into",
                 "find it as root: sudo fuser -v " + tty + "; end it, or wait until it lets the port go");
    return;
  }
  std::string detail = tty + " is held by " + Names(blocking);
  std::string fix;
  for (const Process& p : blocking) {
    if (p.program == "ModemManager") {
      fix +=
          "ModemManager probes the port with modem commands: add ENV{ID_MM_DEVICE_IGNORE}=\"1\" to the port's "
          "udev rule (" +
          UdevRuleExample() + "), then sudo udevadm control --reload && sudo udevadm trigger. ";
    } else if (IsSystemPcscd(p.pid)) {
      std::string reader;
      for (const ReaderEntry& e : AllOurEntries())
        if (EntryPort(e) == port) reader = e.friendlyName + "\" in " + e.file;
      detail += "; pcscd has it as its reader" + (reader.empty() ? std::string() : " \"" + reader);
      fix +=
          "the phone is pcscd's reader: use the card through PC/SC (pcsc_scan, opensc-tool), or take its entry "
          "out of pcscd's reader.conf and restart pcscd. ";
    }
  }
  if (fix.empty())
    fix = "end the program that holds it (kill " + std::to_string(blocking.front().pid) +
          "), or close the port in it; sudo fuser -v " + tty + " shows every holder";
  while (!fix.empty() && fix.back() == ' ') fix.pop_back();
  report->Fail(port, "holders", detail, fix);
}

void CheckPort(const std::string& dir, const std::string& port, const PortEntries& entries, DoctorReport* report) {
  const std::string entry = dir + "/" + port;
  struct stat link {};
  if (lstat(entry.c_str(), &link) != 0) {
    std::string lookalike;
    for (const std::string& e : entries.lookalikes)
      if (PortNumber(e) == PortNumber(port)) lookalike = e;
    report->Fail(port, "link",
                 entry + " does not exist" +
                     (lookalike.empty()
                          ? std::string()
                          : " (" + dir + "/" + lookalike + " does, but the library opens only the name " + port + ")"),
                 lookalike.empty() ? "link the phone's tty there with a udev rule (SYMLINK+=\"sdsc/" + port + "\", " +
                                         UdevRuleExample() +
                                         "); a phone on another machine: its client makes the link while it is "
                                         "connected (systemctl status sdsc-remote@" +
                                         port + ")"
                                   : "name the link " + port + ": mv " + dir + "/" + lookalike + " " + entry +
                                         " (and SYMLINK+=\"sdsc/" + port + "\" in its udev rule)");
    CheckRemoteClient(port, entry, -1, report);
    return;
  }
  std::string tty = entry;
  if (S_ISLNK(link.st_mode)) {
    char target[PATH_MAX] = {};
    const ssize_t n = readlink(entry.c_str(), target, sizeof target - 1);
    const std::string shown = n > 0 ? std::string(target, size_t(n)) : "?";
    char resolved[PATH_MAX] = {};
    if (realpath(entry.c_str(), resolved) == nullptr) {
      if (errno == ELOOP) {
        report->Fail(port, "link", entry + " -> " + shown + ": a loop of symbolic links, which leads to no device",
                     "link the phone's tty (/dev/ttyACMn, /dev/ttyUSBn) there instead: sudo ln -sfn /dev/ttyACM0 " +
                         entry + " (its udev rule makes it so for good)");
      } else if (errno == ENOENT || errno == ENOTDIR) {
        report->Fail(port, "link", entry + " -> " + shown + ": dangling, nothing is there (the phone is unplugged)",
                     "plug the phone in and wait for udev to link it again; a link that stays dangling is stale: "
                     "sudo rm " +
                         entry);
        CheckRemoteClient(port, entry, -1, report);
      } else {
        report->Fail(port, "link", entry + " -> " + shown + ": cannot be followed: " + std::strerror(errno),
                     "link the phone's tty (/dev/ttyACMn, /dev/ttyUSBn) there instead");
      }
      return;
    }
    tty = resolved;
  }
  struct stat st {};
  if (stat(tty.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || !IsTtyDevice(st.st_rdev)) {
    const std::string what = stat(tty.c_str(), &st) != 0 ? std::string("which cannot be looked at")
                             : S_ISCHR(st.st_mode)       ? "a character device that is not a tty"
                                                         : KindOf(st) + ", not a tty";
    report->Fail(port, "link", entry + " leads to " + tty + ", " + what + ": the library refuses it",
                 "link the phone's tty (/dev/ttyACMn, /dev/ttyUSBn) there instead");
    return;
  }
  report->Pass(port, "link", entry + (tty == entry ? std::string() : " -> " + tty) + ", a tty");
  // A pseudo-terminal may be a remote client's; a USB tty may be attached
  // over USB/IP.
  int ptyIndex = -1;
  if (tty.rfind("/dev/pts/", 0) == 0 && tty.size() > 9 && tty.find_first_not_of("0123456789", 9) == std::string::npos)
    ptyIndex = std::atoi(tty.c_str() + 9);
  const int remoteClient = ptyIndex < 0 ? 0 : CheckRemoteClient(port, entry, ptyIndex, report);
  if (remoteClient == 0) CheckUsbipAttached(port, tty, st.st_rdev, report);

  const std::string owner = UserName(st.st_uid), grp = GroupName(st.st_gid), me = UserName(geteuid());
  const std::string perms = Mode(st.st_mode) + " " + owner + ":" + grp;
  bool flockHeld = false;
  int fd = open(tty.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == EACCES) {
    std::string fix;
    if ((st.st_mode & 060) == 060 && !InGroup(st.st_gid)) {
      fix = "add " + me + " to the group " + grp + ": sudo usermod -aG " + grp + " " + me + ", then log in again";
    } else {
      fix = "the tty lets only " + owner +
            " in: give it a group in its udev rule (GROUP=\"dialout\", "
            "MODE=\"0660\") and add " +
            me + " to that group; for now: sudo chgrp dialout " + tty + " && sudo chmod 0660 " + tty;
    }
    report->Fail(port, "access", me + " may not open " + tty + " (" + perms + ")", fix);
  } else if (fd < 0 && errno == EBUSY) {
    report->Pass(port, "access", me + " may open " + tty + " (" + perms + ")");
    report->Fail(port, "exclusive", tty + " refuses every open but root's: a TIOCEXCL left behind by another program",
                 Replace(Replace(kExclFix, "PATH", tty), "PORT", port));
  } else if (fd < 0) {
    report->Fail(port, "access", "cannot open " + tty + ": " + std::strerror(errno),
                 "check that the phone is plugged in and its tty works (dmesg)");
  } else {
    report->Pass(port, "access", me + " may open " + tty + " (" + perms + ")");
    int exclusive = 0;
    if (ioctl(fd, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
      report->Fail(port, "exclusive", tty + " has TIOCEXCL set: every ordinary user's open is refused",
                   Replace(Replace(kExclFix, "PATH", tty), "PORT", port));
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
      flockHeld = errno == EWOULDBLOCK;
    } else {
      flock(fd, LOCK_UN);
    }
    close(fd);
  }
  CheckHolders(port, tty, st, flockHeld, remoteClient, report);
}

// Whether the lock file at path (file: its stat) is held now, tried with
// an flock that gives way at once (and is let go at once when got).
bool LockIsHeld(const std::string& path, const struct stat& file) {
  const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat opened {};
  bool held = false;
  if (fstat(fd, &opened) == 0 && opened.st_ino == file.st_ino && opened.st_dev == file.st_dev) {
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
      flock(fd, LOCK_UN);
    } else {
      held = errno == EWOULDBLOCK;
    }
  }
  close(fd);
  return held;
}

// Who holds the lock file at path (file: its stat). /proc/locks names the
// process that took the lock, which may have ended since and left it to
// another that shares the open file, and shows no lock whose taker is
// outside this PID namespace (a container's) or ended there: then those
// that have the file open.
std::vector<Process> LockHolders(const std::string& path, const struct stat& file) {
  std::vector<Process> holders = FlockHolders(file);
  const bool unnamed = std::any_of(holders.begin(), holders.end(), [](const Process& p) { return p.program == "?"; });
  if (unnamed || (holders.empty() && LockIsHeld(path, file))) {
    int unreadable = 0;
    std::vector<Process> openers = Openers(file, &unreadable);
    if (!openers.empty()) {
      holders = openers;
    } else if (holders.empty()) {
      holders.push_back({0, "?"});
    }
  }
  return holders;
}

// Whether a lock file's name is one the library makes: a mutex's name with
// every byte but A-Z, 0-9, '_' and '-' as %XX, or "sha1-" and 40 digits.
// Anyone may make files in a sticky lock directory; only these are named.
bool IsUpperHex(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

bool IsLibraryLockName(const std::string& name) {
  if (name.size() == 45 && name.rfind("sha1-", 0) == 0)
    return name.find_first_not_of("0123456789abcdef", 5) == std::string::npos;
  if (name == "%") return true;  // the empty name's
  if (name.empty() || name.size() > 200) return false;
  for (size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-') continue;
    if (c != '%' || i + 2 >= name.size() || !IsUpperHex(name[i + 1]) || !IsUpperHex(name[i + 2])) return false;
    i += 2;
  }
  return true;
}

// The name of the lock file in the lock directory whose file is (device,
// inode), if the library makes such a name.
std::string LockNameOf(dev_t device, unsigned long long inode) {
  std::string found;
  if (DIR* d = opendir(platform::LockDirectoryPath())) {
    while (const dirent* e = readdir(d)) {
      struct stat file {};
      if (!IsLibraryLockName(e->d_name)) continue;
      if (lstat((std::string(platform::LockDirectoryPath()) + "/" + e->d_name).c_str(), &file) == 0 &&
          S_ISREG(file.st_mode) && file.st_ino == inode && file.st_dev == device)
        found = e->d_name;
    }
    closedir(d);
  }
  return found;
}

// The library's own rule (lock_directory_note.h), so that this line says
// exactly what the library refuses and why.
void CheckLockDirectory(DoctorReport* report) {
  const LockDirectoryNote note = ExamineLockDirectory();
  const std::string& dir = note.path;
  if (note.refused) {
    report->Fail("locks", "directory", dir + " (" + note.state + ") " + note.reason, note.fix);
    return;
  }
  if (note.missing) {
    report->Pass("locks", "directory", dir + " is missing: " + note.reason);
    return;
  }
  report->Pass("locks", "directory", dir + " (" + note.state + ")" + (note.reason.empty() ? "" : ": " + note.reason));
  // Who holds which lock now: a holder makes every other taker wait.
  std::string held;
  size_t others = 0;
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      if (!IsLibraryLockName(e->d_name)) {
        ++others;
        continue;
      }
      struct stat file {};
      if (lstat((dir + "/" + e->d_name).c_str(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
      const std::vector<Process> holders = LockHolders(dir + "/" + e->d_name, file);
      if (!holders.empty()) held += (held.empty() ? "" : "; ") + std::string(e->d_name) + " by " + Names(holders);
    }
    closedir(d);
  }
  std::string detail = held.empty() ? "no lock is held now" : "held now: " + held;
  if (others > 0)
    detail += " (and " + std::to_string(others) + (others == 1 ? " file" : " files") +
              " whose names the library does not make, not shown)";
  report->Pass("locks", "held", detail);
}

}  // namespace

std::vector<std::string> CheckPorts(const std::vector<std::string>& named, DoctorReport* report) {
  const std::string dir = PortDirectory();
  std::vector<std::string> ports = named;
  PortEntries entries;
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) {
    const bool tty = S_ISCHR(st.st_mode) && IsTtyDevice(st.st_rdev);
    report->Fail("ports", "directory",
                 dir + " is " + (tty ? std::string("a tty") : KindOf(st)) +
                     ", not a directory: the library looks for the links COM1 to COM255 in the port directory "
                     "(SDSC_PORT_DIR), and finds none",
                 tty ? "link the tty into a directory and name that: mkdir ~/ports && ln -s " + dir +
                           " ~/ports/COM5 && SDSC_PORT_DIR=~/ports sdsc list"
                     : "set SDSC_PORT_DIR to the directory of the links (default /dev/sdsc), or unset it");
  } else if (stat(dir.c_str(), &st) != 0) {
    std::string ttys;
    if (DIR* dev = opendir("/dev")) {
      while (const dirent* e = readdir(dev))
        if (std::strncmp(e->d_name, "ttyACM", 6) == 0 || std::strncmp(e->d_name, "ttyUSB", 6) == 0)
          ttys += std::string(ttys.empty() ? "" : ", ") + "/dev/" + e->d_name;
      closedir(dev);
    }
    report->Fail("ports", "directory",
                 dir + " does not exist: no udev rule links a phone there" +
                     (ttys.empty() ? std::string(" (and no USB serial tty is there: is the phone plugged in?)")
                                   : " (USB serial ttys: " + ttys + ")"),
                 "install the udev rule (" + UdevRuleExample() +
                     ") with the phone's ids from udevadm info --attribute-walk, then sudo udevadm control --reload "
                     "&& sudo udevadm trigger");
  } else {
    entries = ReadPortEntries(dir);
    std::string list, others;
    for (const std::string& e : entries.ports) list += (list.empty() ? "" : ", ") + e;
    for (const std::string& e : entries.lookalikes) others += (others.empty() ? "" : ", ") + e;
    const std::string ignored =
        others.empty() ? std::string()
                       : " (not opened by the library, which opens only the names COM1 to COM255: " + others + ")";
    if (entries.ports.empty()) {
      report->Fail("ports", "directory", dir + " has no COMn entry: no phone is linked there" + ignored,
                   "plug the phone in; check its udev rule (" + UdevRuleExample() + ") with udevadm test");
    } else {
      report->Pass("ports", "directory", dir + ": " + list + ignored);
    }
    if (ports.empty()) ports = entries.ports;
  }
  CheckLockDirectory(report);
  for (const std::string& port : ports) CheckPort(dir, port, entries, report);
  return ports;
}

namespace {

// libpcsclite's calls, loaded at run time so that sdsc runs without it.
using EstablishContext = long (*)(unsigned long, const void*, const void*, long*);
using ListReaders = long (*)(long, const char*, char*, unsigned long*);
using ReleaseContext = long (*)(long);

// Adds information only: each outcome is a pass, as sdsc itself does not need PC/SC.
void CheckPcscReaders(DoctorReport* report) {
  void* library = dlopen("libpcsclite.so.1", RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    report->Pass("pcscd", "readers", "libpcsclite is not installed: its readers are not asked for");
    return;
  }
  auto establish = reinterpret_cast<EstablishContext>(dlsym(library, "SCardEstablishContext"));
  auto list = reinterpret_cast<ListReaders>(dlsym(library, "SCardListReaders"));
  auto release = reinterpret_cast<ReleaseContext>(dlsym(library, "SCardReleaseContext"));
  long context = 0;
  constexpr unsigned long kScopeSystem = 2;
  if (establish == nullptr || list == nullptr || release == nullptr ||
      establish(kScopeSystem, nullptr, nullptr, &context) != 0) {
    report->Pass("pcscd", "readers", "pcscd does not answer its clients");
    dlclose(library);
    return;
  }
  unsigned long length = 0;
  std::string readers;
  // The first call has no buffer and asks just for the length; the limit of 1 MiB keeps an absurd
  // answer from being allocated. With no readers the call returns an error, which leaves the text
  // empty.
  if (list(context, nullptr, nullptr, &length) == 0 && length > 0 && length < (1u << 20)) {
    std::vector<char> buffer(length + 1, '\0');
    if (list(context, nullptr, buffer.data(), &length) == 0) {
      // The names follow one another, each ended by a zero byte, and an empty name ends the list:
      // "A", "B" and an empty one are shown as "A", "B".
      for (const char* r = buffer.data(); *r != '\0' && r < buffer.data() + buffer.size(); r += std::strlen(r) + 1)
        readers += (readers.empty() ? "" : ", ") + std::string("\"") + r + "\"";
    }
  }
  release(context);
  // The three function pointers lead into the library, so it is unloaded after the last call
  // through them; the reader names are already copied.
  dlclose(library);
  report->Pass("pcscd", "readers", readers.empty() ? "pcscd shows no reader" : "pcscd shows " + readers);
}

}  // namespace

void CheckServices(const std::vector<std::string>& named, DoctorReport* report) {
  const std::vector<Process> pcscds = Pcscds();
  if (pcscds.empty()) {
    report->Pass("pcscd", "running", "pcscd is not running (PC/SC applications need it; sdsc does not)");
  } else {
    std::string detail;
    for (const Process& p : pcscds) {
      const std::string conf = ReaderConfOf(p.pid);
      detail += (detail.empty() ? "" : ", ") + ("pid " + std::to_string(p.pid) + " with " + conf);
      if (!MayReadNamedFile(conf)) detail += " (not read: only root may change what root's doctor reads)";
    }
    report->Pass("pcscd", "running", "pcscd runs: " + detail);
  }
  for (const ReaderEntry& e : AllOurEntries()) {
    const std::string& dir = e.portDirectory;
    if (!named.empty() && std::find(named.begin(), named.end(), EntryPort(e)) == named.end()) continue;
    const std::string subject = EntryPort(e).empty() ? "pcscd" : EntryPort(e);
    if (access(e.libPath.c_str(), R_OK) != 0) {
      report->Fail(subject, "reader-entry",
                   "\"" + e.friendlyName + "\" in " + e.file + ": its LIBPATH " + e.libPath + " is missing",
                   "install the reader driver (libbrevoxa-sm-ifd), or write the entry afresh with sdsc reader-conf");
    } else if (EntryPort(e).empty()) {
      report->Fail(subject, "reader-entry",
                   "\"" + e.friendlyName + "\" in " + e.file + ": DEVICENAME " + e.deviceName + " names no port",
                   "write the entry afresh with sdsc reader-conf and restart pcscd");
    } else {
      struct stat st {};
      if (lstat((dir + "/" + EntryPort(e)).c_str(), &st) != 0) {
        report->Fail(
            subject, "reader-entry",
            "\"" + e.friendlyName + "\" in " + e.file + " names " + EntryPort(e) + ", which " + dir + " does not have",
            "write the entry afresh with sdsc reader-conf and restart pcscd");
      } else {
        report->Pass(subject, "reader-entry",
                     "\"" + e.friendlyName + "\" in " + e.file + " (" + e.deviceName + ", driver " + e.libPath + ")");
      }
    }
  }
  if (!pcscds.empty()) CheckPcscReaders(report);
}

// The trace file lies in a private directory (0700) that a watcher
// process removes once the doctor has ended, however it ended (also
// killed): the watcher waits for the end of a pipe that only the doctor
// holds open.
std::string MakeTraceFile() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sdsc-doctor.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (mkdtemp(name.data()) == nullptr) return std::string();
  const std::string dir = name.data();
  const std::string path = dir + "/trace";
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) close(fd);
  int ends[2];
  if (fd < 0 || pipe2(ends, O_CLOEXEC) != 0) {
    unlink(path.c_str());
    rmdir(dir.c_str());
    return std::string();
  }
  std::fflush(stdout);
  const pid_t watcher = fork();
  if (watcher == 0) {
    // The watcher: deaf to the signals that end the doctor with its
    // terminal's process group, holding none of its files but the pipe.
    for (int sig : {SIGINT, SIGQUIT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_IGN);
    const int null = open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int target : {0, 1, 2}) dup2(null, target);
    dup2(ends[0], 3);
    // No file of the doctor's stays open in it (a lock file's, say).
    if (close_range(4, ~0u, 0) != 0)
      for (int fd = 4; fd < 65536; ++fd) close(fd);
    char byte;
    while (read(3, &byte, 1) != 0 && errno == EINTR) {
    }
    unlink(path.c_str());
    rmdir(dir.c_str());
    _exit(0);
  }
  close(ends[0]);
  if (watcher < 0) {
    close(ends[1]);
    unlink(path.c_str());
    rmdir(dir.c_str());
    return std::string();
  }
  // ends[1] stays open (close-on-exec) until the doctor ends.
  return path;
}

void RemoveTraceFile(const std::string& path) {
  unlink(path.c_str());
  rmdir(path.substr(0, path.rfind('/')).c_str());
}

bool TraceIgnored() { return getauxval(AT_SECURE) != 0; }

LockWait LockWaitedFor() {
  LockWait wait;
  const std::vector<KernelLock> locks = KernelLocks();
  for (const KernelLock& w : locks) {
    if (!w.waiter || w.pid != getpid()) continue;
    wait.lock = LockNameOf(w.device, w.inode);
    if (wait.lock.empty()) continue;
    struct stat file {};
    file.st_dev = w.device;
    file.st_ino = w.inode;
    std::vector<Process> holders = LockHolders(std::string(platform::LockDirectoryPath()) + "/" + wait.lock, file);
    // This process has the file open too, as the waiter.
    holders.erase(std::remove_if(holders.begin(), holders.end(), [](const Process& p) { return p.pid == getpid(); }),
                  holders.end());
    wait.holders = Names(holders);
    if (!holders.empty()) wait.holderPid = holders.front().pid;
    break;
  }
  return wait;
}

PortIntake CheckPortIntake(const std::string& port) {
  const std::string entry = PortDirectory() + "/" + port;
  struct stat st {};
  if (stat(entry.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) || !IsTtyDevice(st.st_rdev)) return PortIntake::Unknown;
  const int fd = open(entry.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return PortIntake::Unknown;
  // Only as the library uses a port: exclusively.
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    close(fd);
    return PortIntake::Unknown;
  }
  // The probe's own first word, as the listing wrote it, within the probe's
  // write time (1 s); then its output queue must drain.
  static const char kWord[] = "SDSC-PROBE-LINK-V01";
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  auto left = [&]() {
    return int(std::max<long long>(
        0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count()));
  };
  size_t written = 0;
  PortIntake intake = PortIntake::TakesBytes;
  while (written < sizeof kWord - 1) {
    const ssize_t n = write(fd, kWord + written, sizeof kWord - 1 - written);
    if (n > 0) {
      written += size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) {
      intake = PortIntake::Unknown;
      break;
    }
    pollfd entryPoll{fd, POLLOUT, 0};
    if (poll(&entryPoll, 1, left()) <= 0 || (entryPoll.revents & POLLOUT) == 0) {
      intake = PortIntake::TakesNone;
      break;
    }
  }
  if (intake == PortIntake::TakesBytes) {
    int pending = 0;
    while (ioctl(fd, TIOCOUTQ, &pending) == 0 && pending > 0 && left() > 0) usleep(10000);
    if (pending > 0) intake = PortIntake::TakesNone;
  }
  // Nothing of it stays queued, and no answer to it is left for the next
  // reader; the close must not wait for bytes nobody takes.
  tcflush(fd, TCIOFLUSH);
  close(fd);
  return intake;
}

// Unset and empty both come out as "", and DoctorCommand then makes a private trace.
std::string TraceVariable() {
  const char* value = std::getenv("SDSC_TRACE");
  return value != nullptr ? value : "";
}

bool SetTraceVariable(const std::string& path) {
  return setenv("SDSC_TRACE", path.c_str(), 1) == 0 && setenv("SDSC_TRACE_DATA", "1", 1) == 0;
}

}  // namespace sdsc::tool
