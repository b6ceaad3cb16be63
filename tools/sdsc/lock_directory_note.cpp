#include "lock_directory_note.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/posix/lock_directory_rule.h"
#include "result_code.h"

namespace sdsc::tool {
namespace {

using platform::LockDirectoryVerdict;

constexpr uint32_t kPathNotFound = 3;     // ERROR_PATH_NOT_FOUND
constexpr uint32_t kInvalidOwner = 1307;  // ERROR_INVALID_OWNER

std::string UserOf(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw != nullptr ? pw->pw_name : "uid " + std::to_string(uid);
}

std::string GroupOf(gid_t gid) {
  const group* gr = ::getgrgid(gid);
  return gr != nullptr ? gr->gr_name : "gid " + std::to_string(gid);
}

std::string StateOf(const struct stat& st) {
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
  return std::string(mode) + " " + UserOf(st.st_uid) + ":" + GroupOf(st.st_gid);
}

constexpr char kRefused1307[] = ": every call is refused with 1307 (ERROR_INVALID_OWNER), since ";

void DescribeOtherOwner(const struct stat& st, LockDirectoryNote* note) {
  const uid_t caller = ::geteuid();
  const std::string& dir = note->path;
  note->reason = "belongs to " + UserOf(st.st_uid) + ", neither root nor " + UserOf(caller) + kRefused1307 +
                 "its owner could remove or replace the locks of everyone else";
  if (dir == platform::kDefaultLockDirectory) {
    // A program of that user's created it first since boot.
    note->fix = "one sdsc call as root makes it root's (sudo sdsc list), or sudo chown root:root " + dir +
                " && sudo chmod 1777 " + dir + " (sudo systemd-tmpfiles --create brevoxa_sm.conf makes it at boot)";
  } else if (caller == 0) {
    note->fix = "give it to root (chown root:root " + dir +
                "), or unset SDSC_LOCK_DIR for the default directory (made root's at boot by sudo systemd-tmpfiles "
                "--create brevoxa_sm.conf)";
  } else {
    note->fix =
        "set SDSC_LOCK_DIR to a directory of your own (mkdir -m 0700 DIR) or to one of root's (sudo install -d "
        "-m 1777 -o root -g root DIR)";
  }
}

void DescribeWritable(const struct stat& st, LockDirectoryNote* note) {
  const std::string& dir = note->path;
  const bool others = (st.st_mode & S_IWOTH) != 0;
  note->reason = std::string(others ? "is writable by everyone" : "is writable by its group " + GroupOf(st.st_gid)) +
                 " and not sticky" + kRefused1307 + (others ? "anyone" : "the group") +
                 " could remove or replace a lock that is held (a directory made under umask 0002 comes out so)";
  const std::string sudo = st.st_uid != ::geteuid() ? "sudo " : "";
  note->fix = sudo + "chmod 1777 " + dir + " (shared by every user: sticky) or " + sudo + "chmod 0700 " + dir +
              " (for its owner alone)";
}

}  // namespace

LockDirectoryNote ExamineLockDirectory() {
  LockDirectoryNote note;
  note.path = platform::LockDirectoryPath();
  struct stat st {};
  if (::lstat(note.path.c_str(), &st) != 0) {
    note.missing = true;
    note.reason =
        "the first call makes it (mode 1777; for a shared machine, sudo systemd-tmpfiles --create brevoxa_sm.conf "
        "makes it root's)";
    return note;
  }
  note.state = StateOf(st);
  switch (platform::JudgeLockDirectory(note.path.c_str(), st, ::geteuid())) {
    case LockDirectoryVerdict::kTrusted:
      break;
    case LockDirectoryVerdict::kRootTakesOver:
      note.reason = (st.st_uid != 0 ? "belongs to " + UserOf(st.st_uid) : std::string("is writable and not sticky")) +
                    "; root's first call makes it root's (1777), as the tmpfiles.d entry does at boot";
      break;
    case LockDirectoryVerdict::kNotADirectory:
      note.refused = true;
      note.reason = std::string("is not a directory") + (S_ISLNK(st.st_mode) ? " (a symbolic link)" : "") +
                    ": every call is refused with 3 (ERROR_PATH_NOT_FOUND)";
      note.fix = "sudo rm " + note.path + " && sudo systemd-tmpfiles --create brevoxa_sm.conf (or sudo install -d -m " +
                 "1777 " + note.path + ")";
      break;
    case LockDirectoryVerdict::kOtherOwner:
      note.refused = true;
      DescribeOtherOwner(st, &note);
      break;
    case LockDirectoryVerdict::kWritableNotSticky:
      note.refused = true;
      DescribeWritable(st, &note);
      break;
  }
  return note;
}

std::string LockDirectoryFailure(uint32_t code) {
  if (code != kPathNotFound && code != kInvalidOwner) return std::string();
  const LockDirectoryNote note = ExamineLockDirectory();
  if (note.refused) {
    return "the lock directory " + note.path + " (" + note.state + ") " + note.reason + "; fix: " + note.fix +
           " (sdsc doctor checks it)";
  }
  if (code != kInvalidOwner) return std::string();
  return DescribeResultCode(code) + " (" + note.path + "; sdsc doctor checks it)";
}

}  // namespace sdsc::tool
