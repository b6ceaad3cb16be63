// The readers' own lock directory. The library's named mutexes are lock
// files in the directory that SDSC_LOCK_DIR names, which every user of the
// library may open and lock; another local user holding one of them, or
// planting something under a lock's name, would stall pcscd's readers.
// pcscd's readers therefore use a directory of their own, which only
// pcscd's user can enter: SDSC_PCSC_LOCK_DIR, by default "sdsc" in pcscd's
// own run-time directory. They share only the phones' ports, whose
// exclusive open keeps two processes off one phone, with programs that use
// the library directly.
#pragma once

#include <string>

namespace sdsc::pcsc {

constexpr const char kLockDirectoryEnvironment[] = "SDSC_PCSC_LOCK_DIR";
constexpr const char kDefaultLockDirectory[] = "/run/pcscd/sdsc";

// Makes the directory when it is missing (mode 0700), checks that it is a
// directory of this process's user that nobody else may enter (closing it to
// others when it is this user's), and points the library's SDSC_LOCK_DIR at
// it. Called before any reader uses the library. False with `why` set when
// the directory cannot be used.
bool UsePrivateLockDirectory(std::string* why);

}  // namespace sdsc::pcsc
