// The readers' own lock directory. The library's named mutexes are lock
// files in the directory that SDSC_LOCK_DIR names, which every user of the
// library may open and lock; another local user holding one of them, or
// planting something under a lock's name, would stall pcscd's readers.
// pcscd's readers therefore use a directory of their own, which only
// pcscd's user can enter: the directory "readers" inside SDSC_PCSC_LOCK_DIR
// (by default "sdsc" in pcscd's own run-time directory). They share only the
// phones' ports, whose exclusive open keeps two processes off one phone,
// with programs that use the library directly.
//
// The lock files are in a directory below the configured one, made by the
// driver with mode 0700, so that whatever sets the configured directory's
// mode (a tmpfiles line copied from the shared lock directory, 1777) never
// opens the lock files' directory to others, not even for a moment: the
// configured directory is made private again before the readers' next use
// of the library, but what others may make in it meanwhile is never a lock
// of the readers.
//
// The directory stays theirs whatever happens to its path while pcscd runs
// (the driver package's purge, a reboot's tmpfiles, another root tool
// removing or replacing it): the driver holds it open at a descriptor of its
// own for pcscd's lifetime and gives the library that descriptor's
// /proc/self/fd path, so that every lock is taken in the directory the
// driver checked and never in one that the path leads to later (the library
// would make a missing directory open to every user). A held directory
// that has been removed is made again, private, in place of the removed one
// at the same descriptor; and one that was opened to others is closed and
// cleared of what is in it. Both repairs wait until no reader's library call
// runs (each call is counted by a LockDirectoryUse): a call under way may
// hold a lock file of the held directory, and a lock file removed or a
// directory swapped under it would let another reader take the same mutex
// at once (two holders). Until then the calls go on in the held directory
// as it is: one that was removed takes no new lock files, so its locks fail.
#pragma once

#include <string>

namespace sdsc::pcsc {

constexpr const char kLockDirectoryEnvironment[] = "SDSC_PCSC_LOCK_DIR";
constexpr const char kDefaultLockDirectory[] = "/run/pcscd/sdsc";
// The lock files' directory inside it.
constexpr const char kHeldLockDirectoryName[] = "readers";

// Makes the directories when they are missing (mode 0700), checks that they
// are this process's user's and that nobody else may enter them (closing
// them to others and clearing out what others may have made in them when
// they are this user's), holds the lock files' directory open and points
// the library's SDSC_LOCK_DIR at the held descriptor. Called as each
// channel is created, before its reader uses the library. False with `why`
// set when the directory cannot be used.
bool UsePrivateLockDirectory(std::string* why);

// A look at the held directories without a library call (pcscd's presence
// polls): made private again when they have been opened to others, each
// such event said in pcscd's log; a repair that must wait for the calls
// under way is left to the next LockDirectoryUse. False while the held
// directory cannot be used; true when none is held (the library's own lock
// directory is used, as in programs other than pcscd).
bool KeepPrivateLockDirectory();

// One library call of a reader's thread, for its lifetime: the held
// directory is checked (and repaired, when no other call runs) before it,
// and the call counted while it runs.
class LockDirectoryUse {
 public:
  LockDirectoryUse();
  ~LockDirectoryUse();
  LockDirectoryUse(const LockDirectoryUse&) = delete;
  LockDirectoryUse& operator=(const LockDirectoryUse&) = delete;
  // Whether the held directory could be used (see KeepPrivateLockDirectory).
  bool usable() const { return usable_; }

 private:
  bool usable_;
};

// The library's SDSC_LOCK_DIR for the held directory's descriptor.
std::string HeldLockDirectoryPath(int descriptor);

}  // namespace sdsc::pcsc
