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
// The tty the library holds also hangs up when the phone goes, but that
// descriptor is the library's; the driver does not open the tty a second
// time (a second open would share the line with the library's exclusive one
// and could change the line's control signals on a real port), so the
// node's removal stands for the hang-up.
#pragma once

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

enum class PortWake {
  Changed,   // the entry or its tty appeared, vanished or was replaced, or events were lost
  Woken,     // Wake() was called
  TimedOut,  // the time given passed without either
  Failed,    // the watch broke; failure() says why, and polling has to do
};

class PortWatch {
 public:
  explicit PortWatch(PortEntry entry);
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
  // Only one thread waits at a time.
  PortWake Wait(std::chrono::milliseconds timeout);

  // From any thread, also before Start(): the current Wait, or the next one,
  // returns Woken. Only a write to an event descriptor, so it never blocks.
  void Wake();

 private:
  bool Arm();
  void ArmTarget();
  bool ReadEvents(bool* changed);
  PortWake Fail(const std::string& what, int error);
  void CloseAll();

  PortEntry entry_;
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
};

}  // namespace sdsc::pcsc
