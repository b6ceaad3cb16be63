#include "platform/named_mutex.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "link/protocol.h"
#include "link/sha1.h"
#include "platform/serial_port.h"

namespace sdsc::platform {

namespace {

constexpr char kDefaultLockDirectory[] = "/run/lock/sdsc";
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

// The descriptor travels in the handle as fd + 1, so that null stays "no
// mutex".
NamedMutex AsMutex(int fd) { return reinterpret_cast<NamedMutex>(static_cast<intptr_t>(fd) + 1); }
int AsDescriptor(NamedMutex mutex) { return static_cast<int>(reinterpret_cast<intptr_t>(mutex) - 1); }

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

// The lock directory, opened; created with mode 01777 when missing. -1 with
// *error set on failure.
int OpenLockDirectory(uint32_t* error) {
  const char* configured = std::getenv("SDSC_LOCK_DIR");
  const char* path = (configured != nullptr && configured[0] != '\0') ? configured : kDefaultLockDirectory;
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  int fd = ::open(path, kFlags);
  if (fd < 0 && errno == ENOENT) {
    const bool created = ::mkdir(path, 01777) == 0;
    if (!created && errno != EEXIST) {
      *error = WindowsCodeOf(errno);
      return -1;
    }
    fd = ::open(path, kFlags);
    // The umask narrowed mkdir's mode.
    if (fd >= 0 && created) ::fchmod(fd, 01777);
  }
  if (fd < 0) *error = WindowsCodeOf(errno);
  return fd;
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
  char fileName[kMaxEscapedName + 1];
  LockFileNameOf(upperCaseName, fileName);
  uint32_t error = 0;
  const int directory = OpenLockDirectory(&error);
  if (directory < 0) return error;
  // One open per acquisition: flock then excludes the threads of this
  // process from each other as well. O_NONBLOCK keeps a planted FIFO from
  // blocking the open; the file must then prove to be a regular one.
  int fd = ::openat(directory, fileName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd >= 0) {
    // Every user must reach the same lock, whatever the creator's umask. A
    // file of another user keeps the mode that user gave it.
    ::fchmod(fd, 0666);
  } else if (errno == EACCES) {
    // Another user's file that we may not write: flock needs no write
    // access.
    fd = ::openat(directory, fileName, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  }
  if (fd < 0) error = WindowsCodeOf(errno);
  ::close(directory);
  if (fd < 0) return error;
  struct stat status;
  if (::fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
    ::close(fd);
    return SDSC_WIN_ERROR_ACCESS_DENIED;
  }
  *mutex = AsMutex(fd);
  return 0;
}

uint32_t ApplyLowIntegrityLabel(NamedMutex) { return 0; }

uint32_t WaitForNamedMutex(NamedMutex mutex) {
  // A process that ends while holding the lock releases it with its
  // descriptors.
  while (::flock(AsDescriptor(mutex), LOCK_EX) != 0) {
    if (errno != EINTR) return WindowsCodeOf(errno);
  }
  return 0;
}

void CloseNamedMutex(NamedMutex mutex) {
  const int fd = AsDescriptor(mutex);
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace sdsc::platform
