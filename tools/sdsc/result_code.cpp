#include "result_code.h"

#include <cstdio>

#include "brevoxa_sm.h"

namespace sdsc::tool {
namespace {

// Small values are Windows system error codes; the phone agent's status
// words may be any value, these included, so a message for one of them is
// the table's meaning and nothing more.
constexpr ResultCodeEntry kResultCodes[] = {
    {SDSC_SUCCESS, "SDSC_SUCCESS", "success", "nothing"},
    {SDSC_ERR_INVALID_PARAMETER, "SDSC_ERR_INVALID_PARAMETER", "an argument is missing, out of range or malformed",
     "pass the length and output cells, a device name as SDSCListDevs_SM lists it, scan mode 2, and a command of at "
     "most 4092 bytes"},
    {SDSC_ERR_NOT_FOUND, "SDSC_ERR_NOT_FOUND", "the device, handle or port is not known",
     "list the devices again and connect; a handle is valid from its connect to its last disconnect"},
    {SDSC_ERR_NO_MEMORY, "SDSC_ERR_NO_MEMORY", "out of memory", "free memory and call again"},
    {SDSC_ERR_BUFFER_TOO_SMALL, "SDSC_ERR_BUFFER_TOO_SMALL", "the output buffer is smaller than the result",
     "the length cell now holds the size needed: call again with a buffer of that size"},
    {SDSC_ERR_DEVICE_REMOVED, "SDSC_ERR_DEVICE_REMOVED", "the port no longer leads to the phone",
     "the connection is gone: plug the phone in again, list the devices and connect"},
    {SDSC_ERR_COMMUNICATION, "SDSC_ERR_COMMUNICATION",
     "the phone agent did not answer as the protocol requires (or the port could not be used)",
     "check that the phone agent runs and that nothing else talks on the port (sdsc doctor; a wire trace with "
     "SDSC_TRACE), then call again"},
    {2, "ERROR_FILE_NOT_FOUND", "the device's port does not exist",
     "the port directory has no entry for the port, or it leads nowhere: plug the phone in, or mend the udev rule"},
    {3, "ERROR_PATH_NOT_FOUND", "the lock directory is not a directory (a file, or a symbolic link)",
     "remove what stands at the lock directory's path (as its owner or root) or name another with SDSC_LOCK_DIR"},
    {4, "ERROR_TOO_MANY_OPEN_FILES", "no file descriptor is left to open a lock file",
     "close files in the calling process, or raise its limit of open files"},
    {5, "ERROR_ACCESS_DENIED", "the device's port is held open by another program, or this user may not open it",
     "end the program that holds the port, or join the tty's group (sdsc doctor names either); from a lock, the "
     "lock file cannot be opened: its owner or root must remove it"},
    {6, "ERROR_INVALID_HANDLE", "the lock's name in the lock directory is taken by something other than a lock file",
     "whoever made that entry, or root, must remove it (ls -l on the lock directory shows its owner)"},
    {8, "ERROR_NOT_ENOUGH_MEMORY", "the system has no memory or no lock left for a named mutex",
     "free memory or locks and call again"},
    {19, "ERROR_WRITE_PROTECT", "the lock directory is on a read-only file system",
     "name a writable lock directory with SDSC_LOCK_DIR"},
    {31, "ERROR_GEN_FAILURE", "a system call failed in an unforeseen way", "call again; a wire trace shows more"},
    {33, "ERROR_LOCK_VIOLATION", "taking a lock file's lock would deadlock",
     "do not call the library again from a thread that holds its lock (a callback or signal handler)"},
    {87, "ERROR_INVALID_PARAMETER", "the system refused an argument of a lock or port operation",
     "check the lock directory's path (SDSC_LOCK_DIR)"},
    {112, "ERROR_DISK_FULL", "the lock directory's file system is full", "make room there"},
    {206, "ERROR_FILENAME_EXCED_RANGE", "the lock file's path is too long",
     "name a shorter lock directory with SDSC_LOCK_DIR"},
    {1307, "ERROR_INVALID_OWNER",
     "the lock directory is refused: it belongs to another user than root and the caller, or its group or others "
     "may write to it and it is not sticky",
     "make it root's with mode 01777 (the library's tmpfiles.d entry; root's first call mends the default one), or "
     "name your own with SDSC_LOCK_DIR, made with mkdir -m 0700"},
    {1921, "ERROR_CANT_RESOLVE_FILENAME", "the lock directory's path has too many symbolic links",
     "name the lock directory by a path without symbolic links"},
};

}  // namespace

std::span<const ResultCodeEntry> ResultCodeTable() { return kResultCodes; }

const ResultCodeEntry* FindResultCode(uint32_t code) {
  for (const ResultCodeEntry& entry : kResultCodes) {
    if (entry.code == code) return &entry;
  }
  return nullptr;
}

std::string ResultCodeName(uint32_t code) {
  const ResultCodeEntry* entry = FindResultCode(code);
  return entry != nullptr ? entry->name : "";
}

std::string DescribeResultCode(uint32_t code) {
  char text[512];
  if (const ResultCodeEntry* entry = FindResultCode(code)) {
    if (code < 0x100000) {
      std::snprintf(text, sizeof text, "%s (%u): %s", entry->name, static_cast<unsigned>(code), entry->meaning);
    } else {
      std::snprintf(text, sizeof text, "%s (0x%08X): %s", entry->name, static_cast<unsigned>(code), entry->meaning);
    }
    return text;
  }
  // Creating a named mutex can fail with a Windows system error code, all
  // of which are below 16000; the phone agent's words may be anything.
  if (code < 16000) {
    std::snprintf(text, sizeof text, "phone agent status word 0x%08X (or Windows system error %u)",
                  static_cast<unsigned>(code), static_cast<unsigned>(code));
  } else {
    std::snprintf(text, sizeof text, "phone agent status word 0x%08X", static_cast<unsigned>(code));
  }
  return text;
}

}  // namespace sdsc::tool
