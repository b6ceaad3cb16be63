// sdsc doctor's checks on Linux: the port directory and its links, the
// tty's permissions, the programs that hold it (from /proc), a TIOCEXCL left
// behind, the lock directory and who holds its locks, and pcscd with its
// reader entries and readers.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

#include "device_argument.h"
#include "doctor.h"
#include "lock_directory_note.h"

namespace sdsc::tool {
namespace {

std::string PortDirectory() {
  const char* dir = std::getenv("SDSC_PORT_DIR");
  return dir != nullptr && *dir != '\0' ? dir : "/dev/sdsc";
}

std::string UserName(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
}

std::string GroupName(gid_t gid) {
  const group* gr = getgrgid(gid);
  return gr != nullptr ? gr->gr_name : "gid " + std::to_string(gid);
}

std::string Mode(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

bool InGroup(gid_t gid) {
  if (getegid() == gid) return true;
  const int n = getgroups(0, nullptr);
  if (n <= 0) return false;
  std::vector<gid_t> groups(static_cast<size_t>(n));
  const int got = getgroups(n, groups.data());
  return got > 0 && std::find(groups.begin(), groups.begin() + got, gid) != groups.begin() + got;
}

std::string ReadFirstLine(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

struct Process {
  int pid = 0;
  std::string program;
};

std::string ProgramOf(int pid) {
  const std::string comm = ReadFirstLine("/proc/" + std::to_string(pid) + "/comm");
  return comm.empty() ? "?" : comm;
}

std::vector<int> ProcessIds() {
  std::vector<int> pids;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return pids;
  while (const dirent* e = readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && pid > 0) pids.push_back(int(pid));
  }
  closedir(proc);
  std::sort(pids.begin(), pids.end());
  return pids;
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
      if (errno == EACCES) ++*unreadable;
      continue;
    }
    bool holds = false;
    while (const dirent* e = readdir(fds)) {
      if (e->d_name[0] == '.') continue;
      struct stat target {};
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

// flock holders of a file, from /proc/locks: "1: FLOCK ADVISORY WRITE PID MAJ:MIN:INODE 0 EOF".
std::vector<Process> FlockHolders(const struct stat& st) {
  std::vector<Process> found;
  std::ifstream in("/proc/locks");
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string number, kind, advisory, access, device;
    int pid = 0;
    if (!(words >> number >> kind)) continue;
    if (kind == "->") continue;  // a waiter
    if (!(words >> advisory >> access >> pid >> device)) continue;
    unsigned major = 0, minor = 0;
    unsigned long long inode = 0;
    if (std::sscanf(device.c_str(), "%x:%x:%llu", &major, &minor, &inode) != 3) continue;
    if (inode == st.st_ino && makedev(major, minor) == st.st_dev && pid > 0) found.push_back({pid, ProgramOf(pid)});
  }
  return found;
}

std::string Names(const std::vector<Process>& processes) {
  std::string s;
  for (const Process& p : processes)
    s += (s.empty() ? "" : ", ") + ("pid " + std::to_string(p.pid) + " (" + p.program + ")");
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
    if (ProgramOf(pid) == "pcscd") found.push_back({pid, "pcscd"});
  }
  return found;
}

// pcscd's SDSC_PORT_DIR where this user may read its environment (root's
// pcscd: as root), else ours.
std::string PortDirectoryOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  std::string entry;
  bool readable = false;
  while (std::getline(in, entry, '\0')) {
    readable = true;
    if (entry.rfind("SDSC_PORT_DIR=", 0) == 0 && entry.size() > 14) return entry.substr(14);
  }
  return readable ? "/dev/sdsc" : PortDirectory();
}

// pcscd's reader configuration: its -c/--config FILE, else /etc/reader.conf.d.
std::string ReaderConfOf(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
  std::vector<std::string> args;
  std::string arg;
  while (std::getline(in, arg, '\0')) args.push_back(arg);
  for (size_t i = 0; i < args.size(); ++i) {
    if ((args[i] == "-c" || args[i] == "--config") && i + 1 < args.size()) return args[i + 1];
    if (args[i].rfind("--config=", 0) == 0) return args[i].substr(9);
  }
  return "/etc/reader.conf.d";
}

void ReadEntries(const std::string& file, std::vector<ReaderEntry>* entries) {
  std::ifstream in(file);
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
  if (stat(conf.c_str(), &st) != 0) return entries;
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
  for (const std::string& f : files) ReadEntries(f, &entries);
  return entries;
}

bool OurDriver(const ReaderEntry& e) { return e.libPath.find("brevoxa_sm_ifd") != std::string::npos; }

// The port of a DEVICENAME "Symbian:E:-COM5[@options]".
std::string EntryPort(const ReaderEntry& e) {
  std::string device = e.deviceName.substr(0, e.deviceName.find('@'));
  const int n = PortNumber(PortOfDeviceName(device));
  return n == 0 ? std::string() : "COM" + std::to_string(n);
}

std::vector<ReaderEntry> AllOurEntries() {
  std::vector<ReaderEntry> ours;
  // Each configuration with the port directory of the pcscd that reads it.
  std::vector<std::pair<std::string, std::string>> confs;
  for (const Process& p : Pcscds()) confs.emplace_back(ReaderConfOf(p.pid), PortDirectoryOf(p.pid));
  if (confs.empty()) confs.emplace_back("/etc/reader.conf.d", PortDirectory());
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

const char kExclFix[] =
    "as root, clear it: sudo python3 -c 'import fcntl, os, termios; fcntl.ioctl(os.open(\"PATH\", os.O_RDWR | "
    "os.O_NOCTTY | os.O_NONBLOCK), termios.TIOCNXCL)' (or run sudo sdsc info PORT once)";

std::string Replace(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

void CheckHolders(const std::string& port, const std::string& tty, const struct stat& st, bool flockHeld,
                  DoctorReport* report) {
  int unreadable = 0;
  std::vector<Process> openers = Openers(st, &unreadable);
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
    if (locks || p.program == "ModemManager" || p.program == "pcscd") blocking.push_back(p);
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
          "udev rule (docs/70-sdsc.rules), then sudo udevadm control --reload && sudo udevadm trigger. ";
    } else if (p.program == "pcscd") {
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

void CheckPort(const std::string& dir, const std::string& port, DoctorReport* report) {
  const std::string entry = dir + "/" + port;
  struct stat link {};
  if (lstat(entry.c_str(), &link) != 0) {
    report->Fail(port, "link", entry + " does not exist",
                 "link the phone's tty there with a udev rule (SYMLINK+=\"sdsc/" + port + "\", docs/70-sdsc.rules)");
    return;
  }
  std::string tty = entry;
  if (S_ISLNK(link.st_mode)) {
    char target[PATH_MAX] = {};
    const ssize_t n = readlink(entry.c_str(), target, sizeof target - 1);
    const std::string shown = n > 0 ? std::string(target, size_t(n)) : "?";
    char resolved[PATH_MAX] = {};
    if (realpath(entry.c_str(), resolved) == nullptr) {
      report->Fail(port, "link", entry + " -> " + shown + ": dangling, nothing is there (the phone is unplugged)",
                   "plug the phone in and wait for udev to link it again; a link that stays dangling is stale: "
                   "sudo rm " +
                       entry);
      return;
    }
    tty = resolved;
  }
  struct stat st {};
  if (stat(tty.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
    report->Fail(port, "link", entry + " leads to " + tty + ", which is not a tty",
                 "link the phone's tty (/dev/ttyACMn, /dev/ttyUSBn) there instead");
    return;
  }
  report->Pass(port, "link", entry + (tty == entry ? std::string() : " -> " + tty) + ", a tty");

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
  CheckHolders(port, tty, st, flockHeld, report);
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
  if (DIR* d = opendir(dir.c_str())) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      struct stat file {};
      if (lstat((dir + "/" + e->d_name).c_str(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
      std::vector<Process> holders = FlockHolders(file);
      // /proc/locks names the process that took the lock, which may have
      // ended since and left it to another that shares the open file.
      if (std::any_of(holders.begin(), holders.end(), [](const Process& p) { return p.program == "?"; })) {
        int unreadable = 0;
        std::vector<Process> openers = Openers(file, &unreadable);
        if (!openers.empty()) holders = openers;
      }
      if (!holders.empty()) held += (held.empty() ? "" : "; ") + std::string(e->d_name) + " by " + Names(holders);
    }
    closedir(d);
  }
  report->Pass("locks", "held", held.empty() ? "no lock is held now" : "held now: " + held);
}

}  // namespace

std::vector<std::string> CheckPorts(const std::vector<std::string>& named, DoctorReport* report) {
  const std::string dir = PortDirectory();
  std::vector<std::string> ports = named;
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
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
                 "install the udev rule (docs/70-sdsc.rules) with the phone's ids from udevadm info "
                 "--attribute-walk, then sudo udevadm control --reload && sudo udevadm trigger");
  } else {
    std::vector<std::string> entries;
    if (DIR* d = opendir(dir.c_str())) {
      while (const dirent* e = readdir(d)) {
        const int n = PortNumber(e->d_name);
        if (n != 0) entries.push_back("COM" + std::to_string(n));
      }
      closedir(d);
    }
    std::sort(entries.begin(), entries.end(),
              [](const std::string& a, const std::string& b) { return PortNumber(a) < PortNumber(b); });
    std::string list;
    for (const std::string& e : entries) list += (list.empty() ? "" : ", ") + e;
    if (entries.empty()) {
      report->Fail("ports", "directory", dir + " has no COMn entry: no phone is linked there",
                   "plug the phone in; check its udev rule (docs/70-sdsc.rules) with udevadm test");
    } else {
      report->Pass("ports", "directory", dir + ": " + list);
    }
    if (ports.empty()) ports = entries;
  }
  CheckLockDirectory(report);
  for (const std::string& port : ports) CheckPort(dir, port, report);
  return ports;
}

namespace {

// libpcsclite's calls, loaded at run time so that sdsc runs without it.
using EstablishContext = long (*)(unsigned long, const void*, const void*, long*);
using ListReaders = long (*)(long, const char*, char*, unsigned long*);
using ReleaseContext = long (*)(long);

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
  if (list(context, nullptr, nullptr, &length) == 0 && length > 0 && length < (1u << 20)) {
    std::vector<char> buffer(length + 1, '\0');
    if (list(context, nullptr, buffer.data(), &length) == 0) {
      for (const char* r = buffer.data(); *r != '\0' && r < buffer.data() + buffer.size(); r += std::strlen(r) + 1)
        readers += (readers.empty() ? "" : ", ") + std::string("\"") + r + "\"";
    }
  }
  release(context);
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
    for (const Process& p : pcscds)
      detail += (detail.empty() ? "" : ", ") + ("pid " + std::to_string(p.pid) + " with " + ReaderConfOf(p.pid));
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

std::string MakeTraceFile() {
  const char* tmp = std::getenv("TMPDIR");
  std::string path = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/sdsc-doctor-trace.XXXXXX";
  std::vector<char> name(path.begin(), path.end());
  name.push_back('\0');
  const int fd = mkstemp(name.data());
  if (fd < 0) return std::string();
  close(fd);
  return name.data();
}

void RemoveTraceFile(const std::string& path) { unlink(path.c_str()); }

std::string TraceVariable() {
  const char* value = std::getenv("SDSC_TRACE");
  return value != nullptr ? value : "";
}

bool SetTraceVariable(const std::string& path) {
  return setenv("SDSC_TRACE", path.c_str(), 1) == 0 && setenv("SDSC_TRACE_DATA", "1", 1) == 0;
}

}  // namespace sdsc::tool
