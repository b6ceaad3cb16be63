// sdsc-bench-pcsc: figures of the reader driver in a private pcscd, through
// pcsc-lite's client library, each beside its floor. It starts its own
// phone simulator (NOKIA, drive E: on COM5; later sixteen phones on COM1 to
// COM16) and its own pcscd (as root, scripts/pcscd-private.sh's way), and
// measures:
//   - SCardTransmit round trips, beside the library's own call
//     (SDSCTransmitEx_SM, the driver's call) on the same phone before pcscd
//     holds it, and beside the frames' line time at 115200 baud;
//   - unplug -> card removed and replug -> card inserted as a client sees
//     them (SCardGetStatusChange), over a number of events at random moments,
//     beside the moment the port entry vanishes or appears (seen by a watch
//     of this process on the port directory) and, for insertion, the
//     library's connect and card reset;
//   - pcscd's start to the card present with one phone and with sixteen,
//     beside pcscd's start without readers plus the library's connect and
//     reset of the phones (sixteen on sixteen threads at once), and sixteen
//     beside twice one;
//   - an idle held phone's exchanges and bytes a minute, with no client and
//     while a client holds the card without sending, from the simulator's
//     wire log (floor: nothing, the port entry shows the phone).
// With --pace the simulator keeps to a 115200-baud line.
#include <PCSC/winscard.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "brevoxa_sm.h"
#include "link/protocol.h"
#include "pcsc/port_watch.h"
#include "tools/bench/echo_card.h"
#include "tools/bench/pcscd_process.h"
#include "tools/bench/phonesim_process.h"
#include "tools/bench/table.h"
#include "tools/bench/timing.h"
#include "tools/bench/wire_time.h"

namespace sdsc::bench {
namespace {

using Clock = std::chrono::steady_clock;
using pcsc::kPortDirectoryEnvironment;
using pcsc::PortEntry;
using pcsc::PortEntryOf;
using pcsc::PortWake;
using pcsc::PortWatch;

constexpr int kPortNumber = 5;
constexpr int kMostPhones = 16;
constexpr int kSkipped = 77;
// The longest a state change is waited for before the run counts as failed.
constexpr std::chrono::seconds kEventLimit{20};
// Before an unplug or replug: a moment for the client's wait to reach
// pcscd, then a random part, so that events fall anywhere in the driver's
// own rhythm of looks.
constexpr std::chrono::milliseconds kSettle{60};
constexpr int kJitterMs = 1500;

struct Options {
  std::string phonesim = SDSC_BENCH_PHONESIM;
  std::string driver = SDSC_BENCH_IFD_DRIVER;
  bool pace = false;
  RunPlan plan;
  int events = 20;
  int startRuns = 5;
  double idleSeconds = 60;
};

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: sdsc-bench-pcsc [--pace] [--smoke] [--iterations N] [--min-time SECONDS] [--events N]\n"
               "                       [--idle-seconds S] [--phonesim PATH] [--driver PATH]\n"
               "  --pace           the simulator keeps to a 115200-baud line (as a phone's serial link)\n"
               "  --smoke          one run of every figure, one event, a short idle time (shows that it works)\n"
               "  --iterations N   exactly N runs of every transmit figure and N pcscd starts\n"
               "  --min-time S     measure every transmit figure for at least S seconds (default 1)\n"
               "  --events N       unplugs and replugs measured (default 20)\n"
               "  --idle-seconds S how long the idle phone's traffic is counted (default 60)\n"
               "  --phonesim PATH  the simulator to start (default: the one built beside this program)\n"
               "  --driver PATH    the reader driver pcscd loads (default: the one of this build)\n"
               "Needs root (pcscd runs in a mount namespace of its own); exits 77 where it cannot run.\n");
}

bool ParseOptions(int argc, char** argv, Options* options) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--pace") {
      options->pace = true;
    } else if (arg == "--smoke") {
      options->plan.exactRuns = 1;
      options->plan.warmUp = false;
      options->events = 1;
      options->startRuns = 1;
      options->idleSeconds = 1;
    } else if (arg == "--iterations" && hasValue) {
      const int n = std::atoi(argv[++i]);
      if (n <= 0) return false;
      options->plan.exactRuns = uint32_t(n);
      options->startRuns = n;
    } else if (arg == "--min-time" && hasValue) {
      options->plan.minSeconds = std::atof(argv[++i]);
      if (!(options->plan.minSeconds >= 0)) return false;
    } else if (arg == "--events" && hasValue) {
      options->events = std::atoi(argv[++i]);
      if (options->events <= 0) return false;
    } else if (arg == "--idle-seconds" && hasValue) {
      options->idleSeconds = std::atof(argv[++i]);
      if (!(options->idleSeconds > 0)) return false;
    } else if (arg == "--phonesim" && hasValue) {
      options->phonesim = argv[++i];
    } else if (arg == "--driver" && hasValue) {
      options->driver = argv[++i];
    } else {
      return false;
    }
  }
  return true;
}

std::string PortName(int n) { return "COM" + std::to_string(n); }
std::string DeviceName(int n) { return "Symbian:E:-" + PortName(n); }
// pcscd adds the reader's and the slot's numbers to the name.
std::string ReaderPrefix(int n) { return "Brevoxa SM " + PortName(n) + " "; }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Times in seconds, and their order statistics.
struct Samples {
  std::vector<double> values;

  void Add(double v) { values.push_back(v); }
  bool empty() const { return values.empty(); }
  double Min() const { return *std::min_element(values.begin(), values.end()); }
  double Max() const { return *std::max_element(values.begin(), values.end()); }
  double Median() const {
    std::vector<double> v = values;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  }
};

struct ApduCase {
  std::string name;
  std::vector<uint8_t> command;
  uint32_t response;  // with SW1 SW2
};

ApduCase EchoCase(uint32_t n, const std::string& name) { return {name, EchoCommand(n), n + 2}; }

ApduCase PatternCase(uint32_t n, const std::string& name) { return {name, PatternCommand(n), n + 2}; }

std::vector<ApduCase> TransmitCases() {
  return {PatternCase(0, "5-byte command, 2-byte answer"), EchoCase(251, "256-byte command, 253-byte answer"),
          EchoCase(4085, "4092-byte command, 4087-byte answer"), PatternCase(4094, "5-byte command, 4096-byte answer")};
}

// One client context of the current pcscd.
class Context {
 public:
  ~Context() { Release(); }
  LONG Establish() {
    Release();
    return SCardEstablishContext(SCARD_SCOPE_SYSTEM, nullptr, nullptr, &context_);
  }
  void Release() {
    if (context_ != 0) SCardReleaseContext(context_);
    context_ = 0;
  }
  SCARDCONTEXT get() const { return context_; }

 private:
  SCARDCONTEXT context_ = 0;
};

// Waits until SCardEstablishContext succeeds (pcscd's socket answers).
bool EstablishWhenUp(Context* context, Clock::time_point limit) {
  while (context->Establish() != SCARD_S_SUCCESS) {
    if (Clock::now() >= limit || gStop) return false;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return true;
}

// The full names of the readers of the given ports, once pcscd lists them all.
bool ReaderNames(const Context& context, const std::vector<int>& ports, std::vector<std::string>* names,
                 Clock::time_point limit) {
  for (;;) {
    names->clear();
    char list[8192];
    DWORD length = sizeof list;
    if (SCardListReaders(context.get(), nullptr, list, &length) == SCARD_S_SUCCESS) {
      for (int port : ports) {
        for (const char* name = list; *name != '\0'; name += std::strlen(name) + 1) {
          if (std::string(name).rfind(ReaderPrefix(port), 0) == 0) names->push_back(name);
        }
      }
      if (names->size() == ports.size()) return true;
    }
    if (Clock::now() >= limit || gStop) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// Follows a reader's state until `wanted` shows (SCARD_STATE_PRESENT or
// SCARD_STATE_EMPTY); `known` is the state last seen, and the state then.
bool WaitForState(const Context& context, const std::string& reader, DWORD wanted, DWORD* known,
                  Clock::time_point* when, Clock::time_point limit) {
  SCARD_READERSTATE state{};
  state.szReader = reader.c_str();
  state.dwCurrentState = *known;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(limit - Clock::now()).count();
    if (left <= 0 || gStop) return false;
    const LONG rc = SCardGetStatusChange(context.get(), DWORD(left), &state, 1);
    if (rc != SCARD_S_SUCCESS) return false;
    *known = state.dwEventState & ~SCARD_STATE_CHANGED;
    state.dwCurrentState = *known;
    if ((state.dwEventState & wanted) != 0) {
      *when = Clock::now();
      return true;
    }
  }
}

// Every reader present, from the moment before the call.
bool WaitAllPresent(const Context& context, const std::vector<std::string>& readers, Clock::time_point limit) {
  for (const std::string& reader : readers) {
    DWORD known = SCARD_STATE_UNAWARE;
    Clock::time_point when;
    if (!WaitForState(context, reader, SCARD_STATE_PRESENT, &known, &when, limit)) return false;
  }
  return true;
}

// The idle traffic of a wire log: the phone's exchanges (requests
// received) and the bytes both ways, a frame's overhead included.
struct Traffic {
  uint32_t exchanges = 0;
  uint64_t bytes = 0;
};

Traffic TrafficOf(const std::vector<std::string>& log) {
  Traffic traffic;
  for (const std::string& line : log) {
    std::istringstream words(line);
    std::string micros, direction, kind, hex;
    if (!(words >> micros >> direction >> kind)) continue;
    words >> hex;
    traffic.bytes += hex.size() / 2 + (kind.rfind("frame", 0) == 0 ? SDSC_FRAME_OVERHEAD : 0);
    if (direction == "rx" && kind != "raw") ++traffic.exchanges;
  }
  return traffic;
}

class Bench {
 public:
  explicit Bench(const Options& options) : options_(options), random_(22) {}

  int Run() {
    const std::string unavailable = PcscdUnavailableReason();
    if (!unavailable.empty()) {
      std::printf("SKIP: %s\n", unavailable.c_str());
      return kSkipped;
    }
    std::string error;
    std::vector<std::string> simArgs = {"--phone", PortName(kPortNumber) + ":E:NOKIA"};
    if (options_.pace) simArgs.push_back("--pace");
    if (!sim_.Start(options_.phonesim, simArgs, &error)) return Failed(error);
    std::printf("sdsc-bench-pcsc: simulated phone NOKIA on %s, %s; a private pcscd with %s; %u CPUs\n\n",
                PortName(kPortNumber).c_str(), options_.pace ? "paced to a 115200-baud line" : "unpaced",
                options_.driver.c_str(), std::thread::hardware_concurrency());
    const bool ok = DirectFloors() && BareStart() && OnePhone() && SixteenPhones();
    pcscd_.Stop();
    sim_.Stop();
    if (!ok) return 1;
    table_.Print(stdout);
    return 0;
  }

 private:
  int Failed(const std::string& error) {
    std::fprintf(stderr, "sdsc-bench-pcsc: %s\n", gStop ? "stopped" : error.c_str());
    if (!gStop) {
      const std::string simLog = sim_.Log(), pcscdLog = pcscd_.Log();
      if (!simLog.empty()) std::fprintf(stderr, "the simulator's output:\n%s", simLog.c_str());
      if (!pcscdLog.empty()) std::fprintf(stderr, "pcscd's output:\n%s", pcscdLog.c_str());
    }
    return 1;
  }
  bool Fail(const std::string& error) {
    Failed(error);
    return false;
  }

  // The library on its own, before pcscd holds the phone: the transmits
  // pcscd's are compared with, and one phone's connect and card reset.
  bool DirectFloors() {
    SDSC_HANDLE handle = nullptr;
    uint32_t rc = SDSCConnectDev_SM(DeviceName(kPortNumber).c_str(), &handle);
    if (rc != SDSC_SUCCESS) return Fail("cannot connect to " + DeviceName(kPortNumber) + ": " + Hex32(rc));
    std::vector<uint8_t> response(SDSC_MAX_RESPONSE_APDU);
    uint32_t length = uint32_t(response.size());
    rc = SDSCTransmitEx_SM(handle, kSelectEcho, sizeof kSelectEcho, 0, response.data(), &length);
    bool ok = rc == SDSC_SUCCESS;
    for (const ApduCase& c : TransmitCases()) {
      if (!ok) break;
      RunStats stats;
      ok = Measure(
          options_.plan,
          [&] {
            uint32_t n = uint32_t(response.size());
            return SDSCTransmitEx_SM(handle, c.command.data(), uint32_t(c.command.size()), 0, response.data(), &n) ==
                       SDSC_SUCCESS &&
                   n == c.response;
          },
          &stats, &gStop);
      direct_.push_back(stats);
    }
    SDSCDisconnectDev_SM(handle);
    if (!ok) return Fail("the library's own transmits failed");
    return ConnectAndReset({kPortNumber}, &connectReset_);
  }

  // Connect and reset of each phone on its own thread, all at once, until
  // the last is done; then disconnects.
  bool ConnectAndReset(const std::vector<int>& ports, Samples* samples) {
    const int runs = options_.startRuns;
    for (int run = 0; run < runs; ++run) {
      std::vector<SDSC_HANDLE> handles(ports.size(), nullptr);
      std::vector<uint32_t> results(ports.size(), SDSC_SUCCESS);
      const auto start = Clock::now();
      std::vector<std::thread> threads;
      for (size_t i = 0; i < ports.size(); ++i) {
        threads.emplace_back([&, i] {
          results[i] = SDSCConnectDev_SM(DeviceName(ports[i]).c_str(), &handles[i]);
          uint8_t atr[64];
          uint32_t atrLength = sizeof atr;
          if (results[i] == SDSC_SUCCESS) results[i] = SDSCResetCard_SM(handles[i], atr, &atrLength);
        });
      }
      for (std::thread& t : threads) t.join();
      samples->Add(Seconds(Clock::now() - start));
      for (size_t i = 0; i < ports.size(); ++i) {
        if (handles[i] != nullptr) SDSCDisconnectDev_SM(handles[i]);
        if (results[i] != SDSC_SUCCESS)
          return Fail("connect and reset of " + DeviceName(ports[i]) + ": " + Hex32(results[i]));
      }
    }
    return true;
  }

  // pcscd's start until its socket answers, with no reader.
  bool BareStart() {
    for (int run = 0; run < options_.startRuns; ++run) {
      std::string error;
      const auto start = Clock::now();
      if (!pcscd_.Start(options_.driver, {}, &error)) return Fail(error);
      Context context;
      if (!EstablishWhenUp(&context, start + kEventLimit)) return Fail("pcscd did not answer");
      bareStart_.Add(Seconds(Clock::now() - start));
      context.Release();
      pcscd_.Stop();
    }
    AddRow("pcscd start -> socket answers, no reader", bareStart_, "", "");
    return true;
  }

  // pcscd with the given phones' readers until every card is present; the
  // last pcscd keeps running.
  bool StartToPresent(const std::vector<int>& ports, Samples* samples) {
    std::vector<std::string> devices;
    for (int port : ports) devices.push_back(DeviceName(port));
    for (int run = 0; run < options_.startRuns; ++run) {
      std::string error;
      pcscd_.Stop();
      const auto start = Clock::now();
      if (!pcscd_.Start(options_.driver, devices, &error)) return Fail(error);
      const auto limit = start + kEventLimit;
      Context context;
      std::vector<std::string> readers;
      if (!EstablishWhenUp(&context, limit)) return Fail("pcscd did not answer");
      if (!ReaderNames(context, ports, &readers, limit)) return Fail("pcscd does not list every reader");
      if (!WaitAllPresent(context, readers, limit)) return Fail("not every card showed as present");
      samples->Add(Seconds(Clock::now() - start));
    }
    return true;
  }

  bool OnePhone() {
    Samples& start = onePhoneStart_;
    if (!StartToPresent({kPortNumber}, &start)) return false;
    AddRow("pcscd start -> card present, 1 phone", start, FormatSeconds(bareStart_.Median() + connectReset_.Median()),
           Ratio((bareStart_.Median() + connectReset_.Median()) / start.Median()));
    Context context;
    std::vector<std::string> readers;
    const auto limit = Clock::now() + kEventLimit;
    if (!EstablishWhenUp(&context, limit) || !ReaderNames(context, {kPortNumber}, &readers, limit)) {
      return Fail("pcscd does not list the reader");
    }
    return Transmits(context, readers[0]) && Events(context, readers[0]) && Idle(context, readers[0]);
  }

  bool Transmits(const Context& context, const std::string& reader) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    LONG rc = SCardConnect(context.get(), reader.c_str(), SCARD_SHARE_SHARED, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1,
                           &card, &protocol);
    if (rc != SCARD_S_SUCCESS) return Fail("SCardConnect: " + Hex32(uint32_t(rc)));
    const SCARD_IO_REQUEST* pci = protocol == SCARD_PROTOCOL_T0 ? SCARD_PCI_T0 : SCARD_PCI_T1;
    std::vector<uint8_t> response(SDSC_MAX_RESPONSE_APDU);
    DWORD length = DWORD(response.size());
    rc = SCardTransmit(card, pci, kSelectEcho, sizeof kSelectEcho, nullptr, response.data(), &length);
    const std::vector<ApduCase> cases = TransmitCases();
    for (size_t i = 0; i < cases.size() && rc == SCARD_S_SUCCESS; ++i) {
      const ApduCase& c = cases[i];
      RunStats stats;
      const bool ok = Measure(
          options_.plan,
          [&] {
            DWORD n = DWORD(response.size());
            return SCardTransmit(card, pci, c.command.data(), DWORD(c.command.size()), nullptr, response.data(), &n) ==
                       SCARD_S_SUCCESS &&
                   n == c.response;
          },
          &stats, &gStop);
      if (!ok) {
        SCardDisconnect(card, SCARD_LEAVE_CARD);
        return Fail("SCardTransmit, " + c.name + " failed");
      }
      const double line = WireSeconds(TransmitWireBytes(uint32_t(c.command.size()), c.response));
      table_.AddRow({"SCardTransmit, " + c.name, FormatSeconds(stats.min), FormatSeconds(stats.median),
                     FormatSeconds(stats.max),
                     FormatSeconds(direct_[i].median) + " direct, " + FormatSeconds(line) + " line",
                     Ratio(direct_[i].median / stats.median) + ", " + Ratio(line / stats.median)});
    }
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    if (rc != SCARD_S_SUCCESS) return Fail("SELECT through pcscd: " + Hex32(uint32_t(rc)));
    return true;
  }

  // One unplug or replug at a random moment: how long until the client
  // sees the card go or come, and until the port entry's change shows.
  bool Event(const Context& context, const std::string& reader, bool unplug, DWORD* known, PortWatch* watch,
             Samples* latency, Samples* entry) {
    // What the watch saw before this event; a broken watch shows below.
    for (PortWake w = PortWake::Changed; w == PortWake::Changed || w == PortWake::Woken;)
      w = watch->Wait(std::chrono::milliseconds(0));
    Clock::time_point seen{}, changed{};
    bool clientOk = false;
    PortWake wake = PortWake::TimedOut;
    const auto limit = Clock::now() + kEventLimit;
    std::thread client([&] {
      clientOk = WaitForState(context, reader, unplug ? SCARD_STATE_EMPTY : SCARD_STATE_PRESENT, known, &seen, limit);
    });
    std::thread entryWatch([&] {
      wake = watch->Wait(kEventLimit);
      changed = Clock::now();
    });
    std::this_thread::sleep_for(kSettle + std::chrono::milliseconds(jitter_(random_)));
    std::string error;
    const auto start = Clock::now();
    const bool sent = sim_.Do(std::string(unplug ? "unplug " : "replug ") + PortName(kPortNumber), &error);
    client.join();
    if (!sent) watch->Wake();
    entryWatch.join();
    if (!sent) return Fail(error);
    if (!clientOk) return Fail(std::string("the card's ") + (unplug ? "removal" : "insertion") + " was not seen");
    latency->Add(Seconds(seen - start));
    if (wake == PortWake::Changed) entry->Add(Seconds(changed - start));
    return true;
  }

  bool Events(const Context& context, const std::string& reader) {
    const std::optional<PortEntry> port = PortEntryOf(DeviceName(kPortNumber), std::getenv(kPortDirectoryEnvironment));
    if (!port) return Fail("no port entry for " + DeviceName(kPortNumber));
    PortWatch watch(*port);
    if (!watch.Start()) return Fail("cannot watch the port directory: " + watch.failure());
    DWORD known = SCARD_STATE_UNAWARE;
    Clock::time_point when;
    if (!WaitForState(context, reader, SCARD_STATE_PRESENT, &known, &when, Clock::now() + kEventLimit)) {
      return Fail("the card is not present before the events");
    }
    Samples removed, inserted, vanished, appeared;
    for (int i = 0; i < options_.events; ++i) {
      if (!Event(context, reader, true, &known, &watch, &removed, &vanished) ||
          !Event(context, reader, false, &known, &watch, &inserted, &appeared)) {
        return false;
      }
    }
    const std::string n = " (" + std::to_string(options_.events) + " events)";
    if (vanished.empty() || appeared.empty()) return Fail("the port entry's changes were not seen");
    AddRow("unplug -> card removed" + n, removed, FormatSeconds(vanished.Median()) + " entry gone",
           Ratio(vanished.Median() / removed.Median()));
    const double insertFloor = appeared.Median() + connectReset_.Median();
    AddRow("replug -> card inserted" + n, inserted, FormatSeconds(insertFloor) + " entry + connect + reset",
           Ratio(insertFloor / inserted.Median()));
    return true;
  }

  // The wire log's traffic over the idle time, per minute.
  bool IdleRow(const std::string& name) {
    std::string error;
    std::vector<std::string> log;
    const std::string port = PortName(kPortNumber);
    if (!sim_.Do("clear-log " + port, &error)) return Fail(error);
    const auto start = Clock::now();
    while (Seconds(Clock::now() - start) < options_.idleSeconds && !gStop) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const double seconds = Seconds(Clock::now() - start);
    if (!sim_.Do("log " + port, &error, &log)) return Fail(error);
    const Traffic traffic = TrafficOf(log);
    std::string bytes = FormatRate(double(traffic.bytes) / seconds * 60);
    bytes = bytes.substr(0, bytes.size() - 2);  // "KB/s" -> "KB"
    char figure[96];
    std::snprintf(figure, sizeof figure, "%.1f exchanges, %s", traffic.exchanges * 60 / seconds, bytes.c_str());
    table_.AddRow({name + ", a minute", "", figure, "", "0 (the port entry shows the phone)", ""});
    return true;
  }

  bool Idle(const Context& context, const std::string& reader) {
    // Out of the events' way: the card powered down by pcscd, the driver in
    // its idle rhythm.
    std::this_thread::sleep_for(std::chrono::seconds(options_.idleSeconds >= 10 ? 6 : 1));
    if (!IdleRow("idle held phone, no client")) return false;
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    const LONG rc = SCardConnect(context.get(), reader.c_str(), SCARD_SHARE_SHARED,
                                 SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol);
    if (rc != SCARD_S_SUCCESS) return Fail("SCardConnect: " + Hex32(uint32_t(rc)));
    const bool ok = IdleRow("idle held phone, a client holding the card");
    SCardDisconnect(card, SCARD_LEAVE_CARD);
    return ok;
  }

  bool SixteenPhones() {
    pcscd_.Stop();
    std::string error;
    std::vector<int> ports;
    for (int n = 1; n <= kMostPhones; ++n) {
      ports.push_back(n);
      if (n != kPortNumber && !sim_.Do("phone " + PortName(n) + " name=P" + std::to_string(n) + " drive=E:", &error)) {
        return Fail(error);
      }
    }
    Samples floor, start;
    if (!ConnectAndReset(ports, &floor) || !StartToPresent(ports, &start)) return false;
    const double all = bareStart_.Median() + floor.Median();
    // Each phone has a line of its own: sixteen cards should show within
    // twice the time of one.
    AddRow("pcscd start -> cards present, 16 phones", start,
           FormatSeconds(all) + " (connects on 16 threads); target: 2x 1 phone, " +
               FormatSeconds(2 * onePhoneStart_.Median()),
           Ratio(all / start.Median()));
    return true;
  }

  void AddRow(const std::string& name, const Samples& s, const std::string& floor, const std::string& ratio) {
    table_.AddRow({name, FormatSeconds(s.Min()), FormatSeconds(s.Median()), FormatSeconds(s.Max()), floor, ratio});
  }

  const Options& options_;
  PhoneSimProcess sim_;
  PcscdProcess pcscd_;
  std::vector<RunStats> direct_;
  Samples connectReset_, bareStart_, onePhoneStart_;
  std::mt19937 random_;
  std::uniform_int_distribution<int> jitter_{0, kJitterMs};
  Table table_{{"figure", "min", "median", "max", "floor", "ratio"}};
};

}  // namespace
}  // namespace sdsc::bench

int main(int argc, char** argv) {
  using namespace sdsc::bench;
  Options options;
  if (AsksForHelp(argc, argv)) {
    Usage(stdout);
    return 0;
  }
  if (!ParseOptions(argc, argv, &options)) {
    Usage(stderr);
    return 2;
  }
  InstallStopSignals();
  Bench bench(options);
  return bench.Run();
}
