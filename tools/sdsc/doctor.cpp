/*
 * Runs the platform's port checks, then one listing by the library on a second thread, and turns
 * both into a report of passes and failures. DoctorCommand sets the order, since the trace
 * variable must be in place before the library's first call. The thread hands over its results
 * through a Listing under a mutex, while the main thread polls for a lock it may be stuck on. A
 * listing that ends is copied into a ListingOutcome with its trace lines, which CheckListing and
 * CheckProbe then judge. One that is given up leaves its thread inside the library, so the process
 * then ends through _Exit.
 */
#include "doctor.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>

#include "brevoxa_sm.h"
#include "commands.h"
#include "device_argument.h"
#include "result_code.h"
#include "terminal_text.h"

namespace sdsc::tool {
namespace {

// Asks the library for its device list, growing the buffer until the list fits. On any other error
// the names stay empty and *result tells why; after four attempts that were all too small, *result
// is still SDSC_ERR_BUFFER_TOO_SMALL.
std::vector<std::string> ListedDevices(uint32_t* result) {
  std::vector<std::string> names;
  uint32_t capacity = 4096;
  *result = SDSC_ERR_BUFFER_TOO_SMALL;
  for (int attempt = 0; attempt < 4 && *result == SDSC_ERR_BUFFER_TOO_SMALL; ++attempt) {
    // The extra zero byte lies beyond the capacity told to the library, so even a list that fills
    // the buffer ends in a terminator for the string constructor below.
    std::vector<char> buffer(size_t(capacity) + 1, '\0');
    uint32_t length = capacity, count = 0;
    *result = SDSCListDevs_SM(buffer.data(), &length, &count, SDSC_SCAN_ALL_PORTS, 0);
    if (*result == SDSC_ERR_BUFFER_TOO_SMALL) {
      // The length reported back becomes the next capacity, but it never shrinks the buffer: 9000
      // after 4096 gives 9000, while 100 keeps 4096.
      capacity = std::max(length, capacity);
      continue;
    }
    if (*result != SDSC_SUCCESS) break;
    const size_t end = std::min<size_t>(length, capacity);
    // The names lie one after another, each with its own terminator, and an empty name ends the
    // list. "AB", 0, "C", 0, 0 gives AB at position 0, C at 3, and stops at 5.
    for (size_t pos = 0; pos < end && buffer[pos] != '\0';) {
      std::string name(buffer.data() + pos);
      pos += name.size() + 1;
      names.push_back(std::move(name));
    }
  }
  return names;
}

// An empty string stands for a query that failed, and CheckProbe then leaves the phone's name out
// of its line.
std::string PhoneNameOf(const std::string& device) {
  char buffer[64] = {};
  // The library is offered 63 of the 64 bytes, and strnlen is held to the same bound, so a name
  // without a terminator or a larger length answered cannot lead past the buffer.
  uint32_t length = sizeof buffer - 1;
  if (SDSCGetPhoneInfo_SM(device.c_str(), buffer, &length) != SDSC_SUCCESS) return std::string();
  return std::string(buffer, strnlen(buffer, std::min<size_t>(length, sizeof buffer - 1)));
}

// The trace lines written from `offset` on.
std::vector<TraceLine> ReadTrace(const std::string& path, std::streamoff offset) {
  std::vector<TraceLine> lines;
  std::ifstream in(path, std::ios::binary);
  if (!in) return lines;
  in.seekg(offset);
  std::string line;
  while (std::getline(in, line)) {
    TraceLine parsed;
    // Lines that do not parse are skipped, so a foreign or half-written line does not spoil the
    // rest.
    if (ParseTraceLine(line, &parsed)) lines.push_back(std::move(parsed));
  }
  return lines;
}

// Opening at the end makes the read position the size. A file that does not exist yet counts as 0,
// so its trace is read from the beginning.
std::streamoff FileSize(const std::string& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  return in ? std::streamoff(in.tellg()) : 0;
}

std::string Hex32(uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", unsigned(value));
  return text;
}

// What the listing gave, filled in by the thread that runs it.
struct Listing {
  // Guards every field below it. The thread writes them all in one go at its end, so whoever sees
  // finished set under the mutex sees the complete results too.
  std::mutex mutex;
  std::condition_variable done;
  bool finished = false;
  uint32_t result = SDSC_SUCCESS;
  std::vector<std::string> devices;
  std::vector<std::string> phoneNames;  // of each device
};

// What is known of the listing when the probes are judged.
struct ListingOutcome {
  uint32_t result = SDSC_SUCCESS;
  std::vector<std::string> devices;
  std::vector<std::string> phoneNames;
  std::vector<TraceLine> trace;
  bool traced = false;      // the trace was written and read
  // Set by DoctorCommand to the first probed port whose card query answered a status other than 0;
  // empty when the trace shows none.
  std::string failingPort;  // whose card query failed the listing
};

// The listing waits at most this long for a lock that another process
// holds, and at most kListingTime in all (a listing of many silent ports
// takes seconds, one port that takes no bytes some more).
constexpr auto kLockWaitTime = std::chrono::seconds(10);
constexpr auto kListingTime = std::chrono::seconds(60);

// Adds exactly one probe check for the port. The tests run from the surest finding to the vaguest
// and each returns, so a later one may rely on the earlier ones having failed; changing their
// order changes the diagnosis.
void CheckProbe(const std::string& port, const ListingOutcome& listing, DoctorReport* report) {
  const ProbeFindings f = ReadProbeFindings(listing.trace, port);
  std::vector<size_t> listed;
  // Comparing port numbers makes letter case irrelevant. One port may carry several devices: with
  // Symbian:C:-COM5 and Symbian:E:-COM5 listed, COM5 collects both indexes and the line says "2
  // devices".
  for (size_t i = 0; i < listing.devices.size(); ++i)
    if (PortNumber(PortOfDeviceName(listing.devices[i])) == PortNumber(port)) listed.push_back(i);
  if (!listed.empty()) {
    std::string detail = "phone agent answers";
    const std::string& name = listing.phoneNames[listed.front()];
    if (!name.empty()) detail += ", phone " + name;
    detail += ", " + std::to_string(listed.size()) + (listed.size() == 1 ? " device: " : " devices: ");
    for (size_t i = 0; i < listed.size(); ++i) detail += (i ? ", " : "") + listing.devices[listed[i]];
    if (f.queried) detail += " (" + std::to_string(f.cards) + (f.cards == 1 ? " card" : " cards") + ")";
    report->Pass(port, "probe", detail);
    return;
  }
  // This has to come before the findings are used: without a trace they are drawn from no lines at
  // all, and would say nothing about the port.
  if (!listing.traced) {
    if (TraceIgnored()) {
      report->Fail(port, "probe",
                   "not listed, and what answered is not known: this sdsc runs set-user-ID or set-group-ID, "
                   "where the library writes no wire trace",
                   "run sdsc doctor " + port +
                       " from a copy that is not: install -m 0755 \"$(command -v sdsc)\" "
                       "~/sdsc && ~/sdsc doctor " +
                       port);
    } else {
      report->Fail(port, "probe",
                   "not listed, and what answered is not known: the doctor could not make its trace file",
                   "run sdsc --trace FILE doctor " + port + " with FILE in a directory of yours");
    }
    return;
  }
  if (!f.probed) {
    if (listing.result != SDSC_SUCCESS) {
      report->Fail(port, "probe", "not probed: the listing failed before it came to this port (see ports listing)",
                   "mend what the listing's check names, then run sdsc doctor " + port + " again");
    } else {
      report->Fail(port, "probe", "not probed: the library could not open the port (see the checks above)",
                   "mend what the checks above name, then run sdsc doctor " + port + " again");
    }
    return;
  }
  // Tested ahead of f.queried, whose branch passes the port without looking at the status.
  if (f.queryAnswered && f.queryStatus != 0) {
    report->Fail(port, "probe",
                 "phone agent " + f.phoneName + " answers the probe, but its card query answers status " +
                     Hex32(f.queryStatus) + ": the library then fails the whole listing, every phone's",
                 "restart the phone agent and check that the card sits in the phone; until then, unplug this "
                 "phone to reach the others");
    return;
  }
  // The port passes although it is not listed, because its own exchange went well; the failure of
  // the listing itself is reported by CheckListing.
  if (f.queried) {
    report->Pass(
        port, "probe",
        "phone agent answers, phone " + f.phoneName + ", card query answered (" + std::to_string(f.cards) +
            (f.cards == 1 ? " card" : " cards") + "); not listed because the listing failed" +
            (listing.failingPort.empty() ? std::string(" (see ports listing)") : " on " + listing.failingPort));
    return;
  }
  if (!f.foreign.empty() || LooksLikeEchoingModem(f)) {
    // The branch is entered with foreign bytes or with an echo, so having no foreign bytes means
    // the echo was what matched.
    const bool echoingModem = f.foreign.empty();
    const std::string shown =
        echoingModem ? "an echo of the probe words, then \"" + f.phoneName + "\"" : ShowBytes(f.foreign);
    if (echoingModem || LooksLikeModemTalk(f.foreign)) {
      report->Fail(port, "probe", "answers with a modem's talk, not the phone agent's: " + shown,
                   "this port is a modem (or the phone's modem interface), not the phone agent's port: link the "
                   "phone's other serial interface into the port directory, and keep ModemManager away "
                   "(ENV{ID_MM_DEVICE_IGNORE}=\"1\" in the udev rule)");
    } else {
      report->Fail(port, "probe", "answers with bytes that are not the phone agent's: " + shown,
                   "another program or device talks on this port: check that it is the phone's, that the phone "
                   "agent runs, and that nothing else writes to it");
    }
    return;
  }
  if (f.silent && !f.linkAnswered) {
    // This opens the port and writes to it again, which is possible only because the listing has
    // ended by now. Only TakesNone changes the advice; an Unknown intake falls through to the
    // general one.
    if (CheckPortIntake(port) == PortIntake::TakesNone) {
      report->Fail(port, "probe",
                   "the port takes no bytes (the probe's word stays unsent): the phone's serial function is there, "
                   "but nothing on the phone reads it",
                   "start the phone agent on the phone");
      return;
    }
    report->Fail(port, "probe", "nothing answers the probe (1.5 s without a byte)",
                 "start the phone agent on the phone and keep the phone unlocked, in its serial (PC) mode");
    return;
  }
  if (f.nameAnswered && !f.queried) {
    report->Fail(port, "probe", "phone agent " + f.phoneName + " answers the probe but not the card query",
                 "restart the phone agent; check that the card sits in the phone");
    return;
  }
  report->Fail(port, "probe", "the phone agent's answer is incomplete (see the trace with --trace FILE)",
               "restart the phone agent, then run sdsc --trace FILE doctor " + port + " and send FILE");
}

// The listing's failure, with what caused it where the trace shows it.
void CheckListing(const ListingOutcome& listing, DoctorReport* report) {
  // A listing that succeeded adds no check of its own; the ports' probes speak for it.
  if (listing.result == SDSC_SUCCESS) return;
  const std::string failed = "the library's listing failed: " + DescribeResultCode(listing.result);
  if (!listing.failingPort.empty()) {
    report->Fail("ports", "listing", failed + " (the card query of " + listing.failingPort + ")",
                 "see " + listing.failingPort + "'s probe: a card query that fails ends the listing of every phone");
  } else if (listing.traced && listing.trace.empty()) {
    // Nothing was probed: the listing failed at its start, which is the
    // lock directory's and the lock's.
    report->Fail("ports", "listing", failed + ", before any port was probed",
                 "mend what the lock directory's check names");
  } else {
    report->Fail("ports", "listing", failed, "run sdsc --trace FILE doctor and send FILE with the report");
  }
}

void PrintCheck(const DoctorCheck& check) {
  const std::string text = DoctorCheckText(check);
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Flushed after each check, so that the lines already made are visible while the listing keeps
  // the user waiting.
  std::fflush(stdout);
}

// Cuts off the fraction: 10.2 seconds reads "10 s".
std::string Seconds(std::chrono::steady_clock::duration d) {
  return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

}  // namespace

int DoctorCommand(const std::vector<std::string>& named, bool json) {
  std::vector<std::string> ports;
  for (const std::string& n : named) {
    const DeviceArgumentKind kind = ClassifyDeviceArgument(n);
    // One bad name ends the command before any check is made, so no partial report is printed.
    if (kind == DeviceArgumentKind::Invalid) {
      std::fprintf(stderr,
                   "sdsc: doctor: \"%s\" is not a device name (like Symbian:E:-COM5) or a port name (COM1 to COM255)\n",
                   TerminalText(n).c_str());
      return kExitUsage;
    }
    const std::string port = kind == DeviceArgumentKind::PortName ? n : PortOfDeviceName(n);
    // Every form ends up as the same upper-case name: "com5" and "Symbian:E:-COM5" both become
    // COM5, the spelling the checks compare and print.
    ports.push_back("COM" + std::to_string(PortNumber(port)));
  }
  DoctorReport report;
  // The text is printed as each check is made; JSON once it is whole.
  if (!json) report.added = PrintCheck;
  // Answers the named ports, or those found when none were named. The report's callback is set
  // before this call, or the port checks would not be printed as they are made.
  const std::vector<std::string> probed = CheckPorts(ports, &report);

  // The listing's wire trace tells what answered on each port: the user's
  // own trace file when one is set, else a private one.
  std::string tracePath;
  const std::string set = TraceVariable();
  bool privateTrace = false;
  if (TraceIgnored()) {
    // The library writes none here.
  } else if (!set.empty()) {
    tracePath = set;
  } else {
    tracePath = MakeTraceFile();
    // Done before the listing's thread starts, since the environment must not change while another
    // thread may read it. If the variable cannot be set, the file is removed and the path cleared,
    // and an empty path means untraced from here on.
    privateTrace = !tracePath.empty() && SetTraceVariable(tracePath);
    if (!privateTrace && !tracePath.empty()) RemoveTraceFile(tracePath);
    if (!privateTrace) tracePath.clear();
  }
  // A user's own trace may hold earlier runs. If it has 5000 bytes now, reading later starts at
  // 5000, so old answers are not taken for this listing's.
  const std::streamoff start = tracePath.empty() ? 0 : FileSize(tracePath);

  // The listing runs on a thread of its own, so that a lock it waits for is
  // named while it waits, and a wait that does not end is given up.
  ListingOutcome outcome;
  // With no port to probe there is nothing to list: this counts as finished with the default
  // success, and neither CheckListing nor the probe loop adds anything.
  bool finished = probed.empty();
  std::string gaveUp;
  int holderPid = 0;
  if (!probed.empty()) {
    // Shared with the thread by value of the pointer, because a detached thread may still write
    // its results after this block has been left.
    auto listing = std::make_shared<Listing>();
    std::thread thread([listing] {
      uint32_t result = SDSC_SUCCESS;
      std::vector<std::string> devices = ListedDevices(&result);
      std::vector<std::string> names;
      for (const std::string& d : devices) names.push_back(PhoneNameOf(d));
      // Taken only now, after the library's calls: holding it during them would block the main
      // thread's loop, which could then neither name a lock nor give up.
      std::lock_guard<std::mutex> hold(listing->mutex);
      listing->result = result;
      listing->devices = std::move(devices);
      listing->phoneNames = std::move(names);
      listing->finished = true;
      listing->done.notify_all();
    });
    using Clock = std::chrono::steady_clock;
    const Clock::time_point began = Clock::now();
    // The zero time point means that no lock is being waited for.
    Clock::time_point waitBegan{};
    std::string waitShown;
    std::unique_lock<std::mutex> lock(listing->mutex);
    while (!listing->finished) {
      listing->done.wait_for(lock, std::chrono::milliseconds(200));
      if (listing->finished) break;
      // Looking up the lock and its holder can take a while, so the mutex is free meanwhile for
      // the thread to deliver its results.
      lock.unlock();
      const LockWait wait = LockWaitedFor();
      const Clock::time_point now = Clock::now();
      if (wait.lock.empty()) {
        waitBegan = Clock::time_point{};
      } else {
        if (waitBegan == Clock::time_point{}) waitBegan = now;
        const std::string holder = wait.holders.empty() ? "a process this user may not look into" : wait.holders;
        const std::string shown = wait.lock + " held by " + holder;
        // Named only after a second, so that short waits stay quiet, and not again while the lock
        // stays the same. A wait first seen at 0.2 s is named from 1.2 s on and given up from 10.2
        // s on.
        if (wait.lock != waitShown && now - waitBegan >= std::chrono::seconds(1)) {
          report.Pass("locks", "waiting", "the listing waits for the lock " + shown);
          waitShown = wait.lock;
        }
        if (now - waitBegan >= kLockWaitTime) {
          gaveUp = "the listing waited " + Seconds(now - waitBegan) + " for the lock " + shown;
          holderPid = wait.holderPid;
        }
      }
      // The limit on the whole listing applies only when the wait for a lock has not already given
      // the reason.
      if (gaveUp.empty() && now - began >= kListingTime)
        gaveUp = "the listing did not end within " + Seconds(now - began);
      lock.lock();
      if (!gaveUp.empty()) break;
    }
    // Read again under the mutex: the listing may have ended just as it was being given up, and
    // then its results count and gaveUp is ignored.
    finished = listing->finished;
    if (finished) {
      outcome.result = listing->result;
      outcome.devices = listing->devices;
      outcome.phoneNames = listing->phoneNames;
    }
    lock.unlock();
    // A listing given up is left to end with the process.
    if (finished) {
      // The thread must be joined or detached on either path, since destroying a joinable
      // std::thread terminates the program.
      thread.join();
    } else {
      thread.detach();
    }
  }
  if (!tracePath.empty() && finished) {
    outcome.trace = ReadTrace(tracePath, start);
    outcome.traced = true;
    for (const std::string& port : probed) {
      const ProbeFindings f = ReadProbeFindings(outcome.trace, port);
      // Only the first such port in probing order is kept.
      if (f.queryAnswered && f.queryStatus != 0 && outcome.failingPort.empty()) outcome.failingPort = port;
    }
  }
  if (privateTrace) RemoveTraceFile(tracePath);

  if (!finished) {
    report.Fail("ports", "listing", gaveUp + ", and was given up: no port's probe is known",
                holderPid != 0
                    ? "pid " + std::to_string(holderPid) +
                          " keeps every listing and connect of every program waiting: wait until it ends, or end it "
                          "(kill " +
                          std::to_string(holderPid) + ")"
                    : "find what holds the port or the lock (sdsc doctor's holders and locks lines), end it, then "
                      "run sdsc doctor again");
    // Each port gets a failure of its own, so none is missing from the report or seems to have
    // passed.
    for (const std::string& port : probed)
      report.Fail(port, "probe", "not known: the listing was given up",
                  "run sdsc doctor " + port + " again once the listing can run");
  } else {
    CheckListing(outcome, &report);
    for (const std::string& port : probed) CheckProbe(port, outcome, &report);
  }
  // Passes the ports as the user named them, not the probed ones: an empty list here means every
  // reader entry.
  CheckServices(ports, &report);

  if (json) {
    // One port's checks together, in port order, after the system's.
    auto rank = [](const std::string& subject) {
      // COM5 ranks 5 and pcscd 1000, above the highest port number of 255; other subjects such as
      // ports and locks rank 0 and come first. The stable sort keeps checks of equal rank in the
      // order they were made.
      const int n = PortNumber(subject);
      return n != 0 ? n : subject == "pcscd" ? 1000 : 0;
    };
    std::stable_sort(report.checks.begin(), report.checks.end(),
                     [&](const DoctorCheck& a, const DoctorCheck& b) { return rank(a.subject) < rank(b.subject); });
    const std::string out = DoctorJson(report);
    std::fwrite(out.data(), 1, out.size(), stdout);
  } else {
    const std::string out = DoctorClosingText(report);
    std::fwrite(out.data(), 1, out.size(), stdout);
  }
  const int code = report.AllPassed() ? kExitOk : kExitFailure;
  if (!finished) {
    // The listing's thread still waits inside the library: the process
    // ends without unloading it under that thread.
    std::fflush(stdout);
    // _Exit does not flush the standard streams, so the end of the report could be lost without
    // these calls.
    std::fflush(stderr);
    std::_Exit(code);
  }
  return code;
}

}  // namespace sdsc::tool
