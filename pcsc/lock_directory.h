// The readers' own lock directory. The library's named mutexes are lock
// files in the directory that SDSC_LOCK_DIR names, which every user of the
// library may open and lock; another local user holding one of them, or
// planting something under a lock's name, would stall pcscd's readers.
// pcscd's readers therefore use a directory of their own, which only
// pcscd's user can enter: SDSC_PCSC_LOCK_DIR, by default "sdsc" in pcscd's
// own run-time directory. They share only the phones' ports, whose
// exclusive open keeps two processes off one phone, with programs that use
// the library directly.
//
// The directory stays theirs whatever happens to its path while pcscd runs
// (the driver package's purge, a reboot's tmpfiles, another root tool
// removing or replacing it): the driver holds it open at a descriptor of its
// own for pcscd's lifetime and gives the library that descriptor's
// /proc/self/fd path, so that every lock is taken in the directory the
// driver checked and never in one that the path leads to later (the library
// would make a missing directory open to every user). A held directory
// that has been removed is made again, private, before a reader next uses
// the library, in place of the removed one at the same descriptor.
#pragma once

#include <string>

namespace sdsc::pcsc {

constexpr const char kLockDirectoryEnvironment[] = "SDSC_PCSC_LOCK_DIR";
constexpr const char kDefaultLockDirectory[] = "/run/pcscd/sdsc";

// Makes the directory when it is missing (mode 0700), checks that it is a
// directory of this process's user that nobody else may enter (closing it to
// others and clearing out what others may have made in it when it is this
// user's), holds it open and points the library's SDSC_LOCK_DIR at the held
// descriptor. Called as each channel is created, before its reader uses the
// library. False with `why` set when the directory cannot be used.
bool UsePrivateLockDirectory(std::string* why);

// Before a reader's thread uses the library: the held directory is checked
// (a stat) and, when it has been removed or opened to others, made private
// again, each such event said in pcscd's log. False, logged once, while it
// cannot be: the library's locks then fail (the removed directory takes no
// new lock files) until it can. True when no directory is held (the
// library's own lock directory is used, as in programs other than pcscd).
bool KeepPrivateLockDirectory();

// The library's SDSC_LOCK_DIR for the held directory's descriptor.
std::string HeldLockDirectoryPath(int descriptor);

}  // namespace sdsc::pcsc
