#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/sha1.h"
#include "core/sync_point.h"
#include "platform/posix/lock_directory_rule.h"
#include "platform/serial_port.h"

namespace sdsc::platform {

namespace {

// Escaped names longer than this are replaced by their digest; file names
// may have 255 bytes.
constexpr size_t kMaxEscapedName = 200;
constexpr char kDigestPrefix[] = "sha1-";

constexpr uint32_t SDSC_WIN_ERROR_PATH_NOT_FOUND = 3;
constexpr uint32_t SDSC_WIN_ERROR_TOO_MANY_OPEN_FILES = 4;
constexpr uint32_t SDSC_WIN_ERROR_WRITE_PROTECT = 19;
constexpr uint32_t SDSC_WIN_ERROR_LOCK_VIOLATION = 33;
constexpr uint32_t SDSC_WIN_ERROR_DISK_FULL = 112;
constexpr uint32_t SDSC_WIN_ERROR_FILENAME_EXCED_RANGE = 206;
constexpr uint32_t SDSC_WIN_ERROR_CANT_RESOLVE_FILENAME = 1921;
// The refusals of a lock directory or lock file that other users could
// tamper with (docs/real-phone.md, "The lock directory"):
// the lock's name is taken by something that is not a lock file (a
// symbolic link, FIFO, directory, device, or a file with other names): as
// Windows answers when a mutex's name belongs to another kind of object.
constexpr uint32_t SDSC_LOCK_NOT_A_LOCK_FILE = SDSC_WIN_ERROR_INVALID_HANDLE;
// the lock directory fails the rule of platform/posix/lock_directory_rule.h:
// another user than root and the caller owns it, or its group or others may
// write to it without the sticky bit, so that they could remove or replace
// lock files that are held.
constexpr uint32_t SDSC_LOCK_DIRECTORY_UNTRUSTED = 1307;  // ERROR_INVALID_OWNER

// errno of a failed call -> the Windows error code a named mutex answers.
uint32_t WindowsCodeOf(int error) {
  switch (error) {
    case ENOENT:
      return SDSC_WIN_ERROR_FILE_NOT_FOUND;
    case ENOTDIR:
      return SDSC_WIN_ERROR_PATH_NOT_FOUND;
    case EACCES:
    case EPERM:
      return SDSC_WIN_ERROR_ACCESS_DENIED;
    case EMFILE:
    case ENFILE:
      return SDSC_WIN_ERROR_TOO_MANY_OPEN_FILES;
    case ENOMEM:
    case ENOLCK:
      return SDSC_WIN_ERROR_NOT_ENOUGH_MEMORY;
    case EROFS:
      return SDSC_WIN_ERROR_WRITE_PROTECT;
    case EDEADLK:
      return SDSC_WIN_ERROR_LOCK_VIOLATION;
    case ENOSPC:
    case EDQUOT:
      return SDSC_WIN_ERROR_DISK_FULL;
    case ENAMETOOLONG:
      return SDSC_WIN_ERROR_FILENAME_EXCED_RANGE;
    case ELOOP:
      return SDSC_WIN_ERROR_CANT_RESOLVE_FILENAME;
    case EBADF:
      return SDSC_WIN_ERROR_INVALID_HANDLE;
    case EINVAL:
      return SDSC_WIN_ERROR_INVALID_PARAMETER;
    default:
      return SDSC_WIN_ERROR_GEN_FAILURE;
  }
}

// One acquisition's lock: the lock file open, and where it was found, so
// that the wait can tell whether the name still gives that file.
struct LockFile {
  int directory = -1;
  int fd = -1;
  // The open file's identity, taken when it was opened (it cannot change
  // while the descriptor is open).
  dev_t device = 0;
  ino_t inode = 0;
  char fileName[kMaxEscapedName + 1] = {};
};

bool KeptAsIs(unsigned char c) { return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'; }

// The lock file's name: the name with every other byte as %XX, or, when that
// would be too long, "sha1-" and the name's digest in lower-case hexadecimal
// (which no escaped name can look like). Never empty, never "." or "..",
// never containing "/".
void LockFileNameOf(const char* name, char fileName[kMaxEscapedName + 1]) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  static constexpr char kLowerHex[] = "0123456789abcdef";
  size_t out = 0;
  bool fits = true;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p != 0; ++p) {
    const size_t needed = KeptAsIs(*p) ? 1 : 3;
    if (out + needed > kMaxEscapedName) {
      fits = false;
      break;
    }
    if (needed == 1) {
      fileName[out++] = static_cast<char>(*p);
    } else {
      fileName[out++] = '%';
      fileName[out++] = kUpperHex[*p >> 4];
      fileName[out++] = kUpperHex[*p & 0xF];
    }
  }
  if (fits && out > 0) {
    fileName[out] = '\0';
    return;
  }
  if (fits) {
    // The empty name.
    std::strcpy(fileName, "%");
    return;
  }
  Sha1Context context;
  Sha1Reset(&context);
  Sha1Input(&context, reinterpret_cast<const uint8_t*>(name), static_cast<uint32_t>(std::strlen(name)));
  Sha1Result(&context);
  uint8_t digest[SDSC_SHA1_DIGEST_SIZE];
  Sha1DigestBytes(&context, digest);
  std::strcpy(fileName, kDigestPrefix);
  char* hex = fileName + sizeof(kDigestPrefix) - 1;
  for (uint8_t byte : digest) {
    *hex++ = kLowerHex[byte >> 4];
    *hex++ = kLowerHex[byte & 0xF];
  }
  *hex = '\0';
}

// Root makes the open default directory fd, found owned by an ordinary
// user, its own (root:root, 01777): first the owner, so that the user can no
// longer change it, then the mode. The path must still name that directory
// afterwards (the user could have moved it away before the owner changed;
// after that, the sticky /run/lock keeps it in place). False when it could
// not be taken over.
bool TakeOverLockDirectory(int fd, const char* path) {
  if (::fchown(fd, 0, 0) != 0 || ::fchmod(fd, kSharedLockDirectoryMode) != 0) return false;
  struct stat opened;
  struct stat named;
  if (::fstat(fd, &opened) != 0 || ::lstat(path, &named) != 0) return false;
  return opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The lock directory, opened and checked by the rule of
// platform/posix/lock_directory_rule.h; created with mode 01777 when
// missing, whatever the umask. -1 with *error set on failure.
int OpenLockDirectory(uint32_t* error) {
  const char* path = LockDirectoryPath();
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path, kFlags);
  if (fd < 0 && errno == ENOENT) {
    const bool created = ::mkdir(path, kSharedLockDirectoryMode) == 0;
    if (!created && errno != EEXIST) {
      *error = WindowsCodeOf(errno);
      return -1;
    }
    fd = ::open(path, kFlags);
    // The umask narrowed mkdir's mode.
    if (fd >= 0 && created) ::fchmod(fd, kSharedLockDirectoryMode);
  }
  if (fd < 0) {
    // A symbolic link in the last place is not followed: not a directory.
    *error = errno == ELOOP ? SDSC_WIN_ERROR_PATH_NOT_FOUND : WindowsCodeOf(errno);
    return -1;
  }
  struct stat status;
  bool trusted = ::fstat(fd, &status) == 0;
  if (trusted) {
    switch (JudgeLockDirectory(path, status, ::geteuid())) {
      case LockDirectoryVerdict::kTrusted:
        break;
      case LockDirectoryVerdict::kRootTakesOver:
        trusted = TakeOverLockDirectory(fd, path);
        break;
      default:
        trusted = false;
        break;
    }
  }
  if (!trusted) {
    ::close(fd);
    *error = SDSC_LOCK_DIRECTORY_UNTRUSTED;
    return -1;
  }
  return fd;
}

// Opens the lock file of the name in lock->directory into lock->fd, creating
// it when missing. Only a file this call created gets its mode changed
// (0666, so that every user reaches the same lock whatever the creator's
// umask); a file that exists is taken as it is, and must be a regular file
// with no other name. The lock file almost always exists: it is opened
// first, and created only when the name is missing. 0 or the error code.
uint32_t OpenLockFile(LockFile* lock) {
  // O_NONBLOCK keeps a planted FIFO from blocking the open; O_NOFOLLOW
  // refuses a symbolic link.
  constexpr int kFlags = O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK;
  for (;;) {
    int fd = ::openat(lock->directory, lock->fileName, O_RDWR | kFlags);
    // Another user's file that we may not write: flock needs no write
    // access.
    if (fd < 0 && errno == EACCES) fd = ::openat(lock->directory, lock->fileName, O_RDONLY | kFlags);
    bool created = false;
    if (fd < 0 && errno == ENOENT) {
      fd = ::openat(lock->directory, lock->fileName, O_RDWR | O_CREAT | O_EXCL | kFlags, 0666);
      // Created by another taker since the first attempt: open that one.
      if (fd < 0 && errno == EEXIST) continue;
      if (fd < 0) return WindowsCodeOf(errno);
      created = true;
    }
    if (fd < 0) {
      const bool planted = errno == ELOOP || errno == EISDIR || errno == ENXIO || errno == EOPNOTSUPP;
      return planted ? SDSC_LOCK_NOT_A_LOCK_FILE : WindowsCodeOf(errno);
    }
    if (created) ::fchmod(fd, 0666);
    struct stat status;
    if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
      ::close(fd);
      return SDSC_LOCK_NOT_A_LOCK_FILE;
    }
    lock->fd = fd;
    lock->device = status.st_dev;
    lock->inode = status.st_ino;
    return 0;
  }
}

// Whether the lock's name still gives the file that is locked: the file may
// have been removed or replaced while the flock was awaited.
bool StillNamed(const LockFile& lock) {
  struct stat named;
  if (::fstatat(lock.directory, lock.fileName, &named, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return named.st_dev == lock.device && named.st_ino == lock.inode;
}

}  // namespace

void UpperCaseMutexName(char* name) {
  for (char* p = name; *p != '\0'; ++p) {
    if (*p >= 'a' && *p <= 'z') *p = static_cast<char>(*p - 'a' + 'A');
  }
}

uint32_t GetSystemMajorVersion(uint32_t* majorVersion) {
  *majorVersion = 0;
  return 0;
}

uint32_t CreateNamedMutex(const char* upperCaseName, NamedMutex* mutex) {
  *mutex = nullptr;
  LockFile* lock = new (std::nothrow) LockFile;
  if (lock == nullptr) return SDSC_WIN_ERROR_NOT_ENOUGH_MEMORY;
  LockFileNameOf(upperCaseName, lock->fileName);
  uint32_t error = 0;
  lock->directory = OpenLockDirectory(&error);
  // One open per acquisition: flock then excludes the threads of this
  // process from each other as well.
  if (lock->directory >= 0) error = OpenLockFile(lock);
  if (lock->fd < 0) {
    if (lock->directory >= 0) ::close(lock->directory);
    delete lock;
    return error;
  }
  *mutex = lock;
  return 0;
}

uint32_t ApplyLowIntegrityLabel(NamedMutex) { return 0; }

uint32_t WaitForNamedMutex(NamedMutex mutex) {
  LockFile* lock = static_cast<LockFile*>(mutex);
  for (;;) {
    // A process that ends while holding the lock releases it with its
    // descriptors.
#if defined(SDSC_SYNC_POINTS)
    // Under a test scheduler a taker that finds the lock held gives the turn
    // to another thread until the holder lets it go.
    if (sync::Exploring()) {
      while (::flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
          SDSC_SYNC_WAITING(lock->fileName);
        } else if (errno != EINTR) {
          return WindowsCodeOf(errno);
        }
      }
      SDSC_SYNC_TOOK(lock->fileName);
    }
#endif
    while (::flock(lock->fd, LOCK_EX) != 0) {
      if (errno != EINTR) return WindowsCodeOf(errno);
    }
    if (StillNamed(*lock)) return 0;
    // The file was removed or replaced while we waited: the next taker
    // meets whatever the name gives now, so that is the lock. Start again.
    ::close(lock->fd);
    lock->fd = -1;
    const uint32_t error = OpenLockFile(lock);
    if (error != 0) return error;
  }
}

uint32_t TryWaitForNamedMutex(NamedMutex mutex, bool* owned) {
  LockFile* lock = static_cast<LockFile*>(mutex);
  *owned = false;
  for (;;) {
    if (::flock(lock->fd, LOCK_EX | LOCK_NB) != 0) {
      if (errno == EINTR) continue;
      return errno == EWOULDBLOCK ? 0 : WindowsCodeOf(errno);
    }
    if (StillNamed(*lock)) {
      *owned = true;
      return 0;
    }
    // Removed or replaced: try what the name gives now, as the wait does.
    ::close(lock->fd);
    lock->fd = -1;
    const uint32_t error = OpenLockFile(lock);
    if (error != 0) return error;
  }
}

void CloseNamedMutex(NamedMutex mutex) {
  LockFile* lock = static_cast<LockFile*>(mutex);
  if (lock->fd >= 0) {
    ::flock(lock->fd, LOCK_UN);
    ::close(lock->fd);
  }
  ::close(lock->directory);
#if defined(SDSC_SYNC_POINTS)
  if (sync::Exploring()) {
    char released[sizeof lock->fileName];
    std::memcpy(released, lock->fileName, sizeof released);
    delete lock;
    SDSC_SYNC_RELEASED(released);
    return;
  }
#endif
  delete lock;
}

}  // namespace sdsc::platform
