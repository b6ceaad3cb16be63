// Telling a reader that its phone may have come or gone, without a byte on
// the line. The library opens a device's port as the entry COMn of its port
// directory (SDSC_PORT_DIR, default /dev/sdsc): the udev symlink to the
// phone's tty, or the simulator's link to a pty. A phone that is unplugged
// takes that entry with it (udev removes the link, the tty's node goes), and
// one that is plugged in brings it back. A watch on the directory (inotify)
// therefore wakes a waiting thread as soon as the entry appears, vanishes or
// is replaced, and a second watch on the directory of the entry's tty wakes
// it when the tty's node goes or comes while the link stays (a link made by
// hand, or one that udev removes a moment later).
//
// inotify watches the directories that the paths led to when the watches
// were set up. The configured path can come to lead elsewhere without an
// event there: SDSC_PORT_DIR a symbolic link that is pointed at another
// directory, or a file system mounted over the directory. The waiting
// thread therefore also looks, about once a second, at what the port
// directory and the entry lead to now (two stat calls, nothing on the line),
// and a difference counts as a change.
//
// The tty the library holds also hangs up when the phone goes, but that
// descriptor is the library's; the driver does not open the tty a second
// time (a second open would share the line with the library's exclusive one
// and could change the line's control signals on a real port), so the
// node's removal stands for the hang-up.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <string>

namespace sdsc::pcsc {

constexpr char kPortDirectoryEnvironment[] = "SDSC_PORT_DIR";
constexpr char kDefaultPortDirectory[] = "/dev/sdsc";

// A directory entry: `directory` without a trailing '/', and a name.
struct PortEntry {
  std::string directory;
  std::string name;

  std::string path() const { return directory + "/" + name; }
};

// The entry the library opens for a device name: its port is what follows
// the first '-', "COM" (any letter case) and 1 to 255 without leading zeros,
// opened as "COMn" in `environmentPortDirectory` (SDSC_PORT_DIR's value; the
// default when null or empty). Nothing for any other port name.
std::optional<PortEntry> PortEntryOf(const std::string& deviceName, const char* environmentPortDirectory);

// Whether the entry leads to a character device now: a link whose tty is
// gone does not.
bool PortEntryPresent(const PortEntry& entry);
// The device number of the character device the entry leads to now; 0 when
// it leads to none. Two phones' entries swapped show as a change of it.
dev_t PortEntryDevice(const PortEntry& entry);

// How the watch makes its inotify instance: inotify_init1 (tests give one
// that fails as a used-up instance limit does).
using InotifyInit = int (*)(int flags);

// How often a waiting thread looks at where the configured path leads.
constexpr std::chrono::milliseconds kPathRecheckInterval{1000};

enum class PortWake {
  Changed,   // the entry or its tty appeared, vanished or was replaced, or events were lost
  Woken,     // Wake() was called
  TimedOut,  // the time given passed without either
  Failed,    // the watch broke; failure() says why, and polling has to do
};

class PortWatch {
 public:
  explicit PortWatch(PortEntry entry, InotifyInit init = nullptr);
  ~PortWatch();
  PortWatch(const PortWatch&) = delete;
  PortWatch& operator=(const PortWatch&) = delete;

  // Sets up the watches: the port directory, or, while it does not exist,
  // its parent (where udev makes it again with the first link), and the
  // directory of the entry's tty. False, with failure() saying why, when
  // the port directory can be watched neither itself nor through its
  // parent. A watch that is running already answers true; one that failed
  // may be started again.
  bool Start();
  bool watching() const { return inotify_ >= 0; }
  const std::string& failure() const { return failure_; }
  const PortEntry& entry() const { return entry_; }

  // Blocks until the entry changes, Wake() is called or `timeout` passes.
  // Only one thread waits at a time. A change is answered Changed also when
  // the watches cannot be set up again after it (inotify instances used
  // up): the watch has then stopped, failure() says why, and the next Wait
  // answers Failed.
  PortWake Wait(std::chrono::milliseconds timeout);

  // From any thread, also before Start(): the current Wait, or the next one,
  // returns Woken. Only a write to an event descriptor, so it never blocks.
  void Wake();

 private:
  // What a path leads to: whether it exists, and which file it is.
  struct Identity {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    dev_t represents = 0;  // a device node's own number
    bool operator==(const Identity&) const = default;
  };
  static Identity IdentityOf(const std::string& path);
  bool PathMovedElsewhere() const;

  bool Arm();
  void ArmTarget();
  bool ReadEvents(bool* changed);
  PortWake Fail(const std::string& what, int error);
  void CloseAll();

  PortEntry entry_;
  InotifyInit init_;
  std::string failure_;
  int inotify_ = -1;
  std::atomic<int> wakeFd_{-1};
  std::atomic<bool> wakePending_{false};
  // Watch descriptors of one instance; two of them are equal when they
  // watch one directory.
  int directoryWatch_ = -1;  // the port directory
  int parentWatch_ = -1;     // its parent, while the directory is missing
  int targetWatch_ = -1;     // the directory of the entry's tty
  std::string targetName_;
  // What the port directory and the entry led to when the watches were set
  // up.
  Identity directoryIdentity_;
  Identity entryIdentity_;
};

}  // namespace sdsc::pcsc
