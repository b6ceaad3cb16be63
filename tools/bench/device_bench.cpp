// sdsc-bench: figures of the library against simulated phones, through the
// public functions only, each beside its floor. It starts its own phone
// simulator (NOKIA, drive E: on COM5, and up to sixteen phones on COM1 to
// COM16 later on) and measures:
//   - an APDU's round trip for several command and response sizes, beside
//     the same six frames through the same pty pair by a minimal loop
//     without the library (the raw floor) and beside their line time;
//   - connect and disconnect, beside the raw loop's probe, open card and
//     close card and their line time;
//   - the full device scan with none, one and sixteen phones, beside the
//     time the ports take to open plus the probe and card queries;
//   - 1, 2, 4, 8 and 16 phones at once, one thread and connection each,
//     against N times the one-phone rate;
//   - the listing of 1, 16 and 64 phones against the one-phone listing;
//   - the worst wait of a connect of a good phone while another process
//     lists in a loop and 1, 4 or 16 ports of one scan group (COM1, COM17,
//     COM33, ...) hold slow or silent phones.
// With --pace the simulator holds the exchanges to a 115200-baud line, as a
// real phone's serial link would; the raw loop then measures how exactly it
// does (the pacing error).
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include "brevoxa_sm.h"
#include "link/protocol.h"
#include "tools/bench/echo_card.h"
#include "tools/bench/phonesim_process.h"
#include "tools/bench/raw_floors.h"
#include "tools/bench/table.h"
#include "tools/bench/timing.h"
#include "tools/bench/wire_time.h"

extern char** environ;

namespace sdsc::bench {

namespace {

constexpr int kPortNumber = 5;
constexpr char kPort[] = "COM5";
constexpr int kMostPhones = 16;
// Phones of the listing scale figure: four in every scan group.
constexpr int kScalePhones = 64;
// A slow phone's delay on each probe word and the card query: inside the
// probe's read time of 1.5 s.
constexpr int kSlowMs = 1200;
// The bound of a connect's wait for another process's listing: that
// listing's exchange on the connect's own port (its port mutex), at most a
// probe's read time, and the connect's own probe and card open and close.
constexpr double kConnectWaitBound = 1.5 + 0.5;
// The argument that makes this program list the phones in a loop (the other
// process of the connect wait figure).
constexpr char kListLoopArgument[] = "--list-loop";
constexpr uint16_t kStatusOk = 0x9000;
// Where the frames' payloads start and the fields of the agent's answers.
constexpr uint32_t kPayload = 6;
constexpr uint32_t kStatusOffset = 4;
constexpr uint32_t kValueOffset = 8;
constexpr uint32_t kDataHeader = 12;
// Rounds of the library's and the raw loop's transmits, taking turns.
constexpr uint32_t kRounds = 3;
constexpr uint32_t kResponseArea = kDataHeader + SDSC_MAX_RESPONSE_APDU + SDSC_FRAME_OVERHEAD;

struct Options {
  std::string phonesim = SDSC_BENCH_PHONESIM;
  bool pace = false;
  // Nonzero: only the transmits, on the phone already on this port of the
  // port directory (a real tty), with no simulator of the benchmark's own.
  int port = 0;
  // With a port: the path to it (a remote engine's name), which names the
  // rows, so that the rows of several paths read as one table.
  std::string label;
  RunPlan plan;
};

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: sdsc-bench [--pace] [--smoke] [--iterations N] [--min-time SECONDS] [--phonesim PATH]\n"
               "                  [--port COMn [--label TEXT]]\n"
               "  --pace          the simulator keeps to a 115200-baud line (as a phone's serial link)\n"
               "  --smoke         one run of every figure, no warm-up (shows that it works)\n"
               "  --iterations N  exactly N runs of every figure\n"
               "  --min-time S    measure every figure for at least S seconds (default 1)\n"
               "  --phonesim PATH the simulator to start (default: the one built beside this program)\n"
               "  --port COMn     only the transmits, on the phone already on COMn (no simulator started)\n"
               "  --label TEXT    with --port: the path to that phone (\"ser2net raw\"), first in each row's name\n");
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
    } else if (arg == "--iterations" && hasValue) {
      const int n = std::atoi(argv[++i]);
      if (n <= 0) return false;
      options->plan.exactRuns = uint32_t(n);
    } else if (arg == "--min-time" && hasValue) {
      options->plan.minSeconds = std::atof(argv[++i]);
      if (!(options->plan.minSeconds >= 0)) return false;
    } else if (arg == "--phonesim" && hasValue) {
      options->phonesim = argv[++i];
    } else if (arg == "--port" && hasValue) {
      const std::string port = argv[++i];
      const int n = port.rfind("COM", 0) == 0 ? std::atoi(port.c_str() + 3) : 0;
      if (n < SDSC_FIRST_PORT || n > SDSC_LAST_PORT || port != "COM" + std::to_string(n)) return false;
      options->port = n;
    } else if (arg == "--label" && hasValue) {
      options->label = argv[++i];
      if (options->label.empty() || options->label.find_first_of("\r\n") != std::string::npos) return false;
    } else {
      return false;
    }
  }
  return options->label.empty() || options->port != 0;
}

// One transmit figure: the command APDU and the response's data length
// (SW1 SW2 follow it).
struct ApduCase {
  std::string name;
  std::vector<uint8_t> command;
  uint32_t responseData;
};

ApduCase EchoCase(uint32_t n) { return {"echo " + std::to_string(n), EchoCommand(n), n}; }

ApduCase PatternCase(uint32_t n) { return {"pattern " + std::to_string(n), PatternCommand(n), n}; }

std::string Percent(double p) {
  char text[32];
  std::snprintf(text, sizeof text, "%+.2f%%", p * 100);
  return text;
}

std::string PortName(int n) { return "COM" + std::to_string(n); }
std::string DeviceName(int n) { return "Symbian:E:-" + PortName(n); }

void Fail(const std::string& what) { std::fprintf(stderr, "sdsc-bench: %s\n", what.c_str()); }

// The device list's first name ("" when there is none) and the count.
// The first device listed, or with a port number the one on that port.
bool ListDevices(std::string* first, uint32_t* count, std::string* error, int portNumber = 0) {
  char list[4096];
  uint32_t length = sizeof list;
  const uint32_t rc = SDSCListDevs_SM(list, &length, count, SDSC_SCAN_ALL_PORTS, 0);
  if (rc != SDSC_SUCCESS) {
    *error = "SDSCListDevs_SM answered " + Hex32(rc);
    return false;
  }
  first->clear();
  const std::string suffix = "-COM" + std::to_string(portNumber);
  // The names follow one another, each ended by a NUL, the last by two.
  for (size_t at = 0; at < length && list[at] != '\0';) {
    const std::string name(list + at, strnlen(list + at, length - at));
    const bool onPort =
        name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
    if (portNumber == 0 || onPort) {
      *first = name;
      break;
    }
    at += name.size() + 1;
  }
  return true;
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> bytes(words.size() * 4);
  size_t i = 0;
  for (uint32_t w : words) StoreLe32(bytes.data() + 4 * i++, w);
  return bytes;
}

// The three request frames of one transmit on card 0, ready to write.
struct TransmitFrames {
  std::vector<uint8_t> announce, body, fetch;
};

TransmitFrames FramesOf(int32_t cardIndex, const std::vector<uint8_t>& apdu) {
  TransmitFrames f;
  f.announce = Framed(Words({SDSC_CMD_TRANSMIT, uint32_t(cardIndex), 0, uint32_t(apdu.size())}));
  std::vector<uint8_t> body = Words({SDSC_CMD_TRANSMIT});
  body.insert(body.end(), apdu.begin(), apdu.end());
  f.body = Framed(body);
  f.fetch = Framed(Words({SDSC_CMD_TRANSMIT}));
  return f;
}

// A card opened on the agent by the raw loop, for its transmits.
class RawCard {
 public:
  bool Open(int portNumber, std::string* error) {
    if (!line_.Open(PortPath(portNumber), error)) return false;
    std::vector<uint8_t> open = Words({SDSC_CMD_OPEN_CARD, 2});
    open.push_back('E');
    open.push_back(':');
    if (!line_.Exchange(Framed(open), area_, 12 + SDSC_FRAME_OVERHEAD) ||
        LoadLe32(area_ + kPayload + kStatusOffset) != 0) {
      *error = "the raw loop could not open the card";
      return false;
    }
    cardIndex_ = int32_t(LoadLe32(area_ + kPayload + kValueOffset));
    std::vector<uint8_t> select(kSelectEcho, kSelectEcho + sizeof kSelectEcho);
    uint32_t n = 0;
    if (!Transmit(FramesOf(cardIndex_, select), &n) || StatusWord(n) != kStatusOk) {
      *error = "the raw loop could not select the echo application";
      return false;
    }
    return true;
  }
  void Close() {
    line_.Exchange(Framed(Words({SDSC_CMD_CLOSE_CARD, uint32_t(cardIndex_)})), area_, 8 + SDSC_FRAME_OVERHEAD);
    line_.Close();
  }
  // The six frames: announcement, body (whose answer announces the
  // response's length) and fetch; *n is the response APDU's length.
  bool Transmit(const TransmitFrames& f, uint32_t* n) {
    if (!line_.Exchange(f.announce, area_, 8 + SDSC_FRAME_OVERHEAD)) return false;
    if (LoadLe32(area_ + kPayload + kStatusOffset) != 0) return false;
    if (!line_.Exchange(f.body, area_, kDataHeader + SDSC_FRAME_OVERHEAD)) return false;
    *n = LoadLe32(area_ + kPayload + kValueOffset);
    if (*n < 2 || *n > SDSC_MAX_RESPONSE_APDU) return false;
    return line_.Exchange(f.fetch, area_, kDataHeader + *n + SDSC_FRAME_OVERHEAD);
  }
  uint16_t StatusWord(uint32_t n) const {
    const uint8_t* sw = area_ + kPayload + kDataHeader + n - 2;
    return uint16_t(sw[0] << 8 | sw[1]);
  }
  int32_t CardIndex() const { return cardIndex_; }
  RawLine& Line() { return line_; }
  uint8_t* Area() { return area_; }

 private:
  RawLine line_;
  int32_t cardIndex_ = 0;
  uint8_t area_[kResponseArea];
};

// The runs of all rounds of figure i, with the median of their medians.
RunStats MedianOfRounds(const std::vector<std::vector<RunStats>>& rounds, size_t i) {
  std::vector<double> medians, cpu;
  RunStats combined;
  for (const auto& round : rounds) {
    medians.push_back(round[i].median);
    cpu.push_back(round[i].cpu);
    combined.runs += round[i].runs;
  }
  auto middle = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
  };
  combined.median = middle(medians);
  combined.cpu = middle(cpu);
  return combined;
}

class Bench {
 public:
  explicit Bench(const Options& options) : options_(options) {}

  bool Run() {
    if (options_.port != 0) return RunOnPort();
    std::string error;
    std::vector<std::string> simArgs = {"--phone", std::string(kPort) + ":E:NOKIA"};
    if (options_.pace) simArgs.push_back("--pace");
    if (!sim_.Start(options_.phonesim, simArgs, &error)) return Failed(error);
    // The library's wire trace, read by it from the environment: off, its
    // cost is one look at a setting; on, a line written per message.
    const char* trace = std::getenv("SDSC_TRACE");
    const std::string traced = trace != nullptr && *trace != '\0' ? std::string("on, into ") + trace : "off";
    std::printf("sdsc-bench: simulated phone NOKIA on %s, %s; %u CPUs; wire trace %s\n\n", kPort,
                options_.pace ? "paced to a 115200-baud line" : "unpaced (as fast as the ptys go)",
                std::thread::hardware_concurrency(), traced.c_str());

    std::string device;
    uint32_t count = 0;
    if (!ListDevices(&device, &count, &error)) return Failed(error);
    if (device.empty()) return Failed("the simulated phone is not listed");

    if (!MeasureTransmits(device) || !MeasureSessions(device) || !MeasureManyPhones() || !MeasureListingScale() ||
        !MeasureConnectWaits() || !MeasurePacing())
      return false;
    sim_.Stop();
    return true;
  }

  // The transmits alone on a phone that is there already, on whatever tty
  // its port entry leads to.
  bool RunOnPort() {
    std::string device, error;
    uint32_t count = 0;
    if (!ListDevices(&device, &count, &error, options_.port)) return Failed(error);
    if (device.empty()) return Failed("no phone is listed on COM" + std::to_string(options_.port));
    std::printf("sdsc-bench: %s on %s; %u CPUs\n\n", device.c_str(), PortPath(options_.port).c_str(),
                std::thread::hardware_concurrency());
    return MeasureTransmits(device);
  }

 private:
  // Reports the failure with the simulator's output; false.
  bool Failed(const std::string& error) {
    Fail(gStop ? "stopped" : error);
    const std::string log = sim_.Log();
    if (!log.empty() && !gStop) std::fprintf(stderr, "the simulator's output:\n%s", log.c_str());
    return false;
  }

  // One round of the library's transmits: connect, select the echo
  // application, every case by the plan, disconnect.
  bool LibraryRound(const std::string& device, const std::vector<ApduCase>& cases, const RunPlan& plan,
                    std::vector<RunStats>* stats) {
    SDSC_HANDLE handle = nullptr;
    uint32_t rc = SDSCConnectDev_SM(device.c_str(), &handle);
    if (rc != SDSC_SUCCESS) return Failed("cannot connect to " + device + ": " + Hex32(rc));
    uint32_t statusWord = 0;
    uint32_t length = sizeof response_;
    rc = SDSCTransmit_SM(handle, kSelectEcho, sizeof kSelectEcho, 0, response_, &length, &statusWord);
    if (rc != SDSC_SUCCESS || statusWord != kStatusOk) {
      SDSCDisconnectDev_SM(handle);
      return Failed("SELECT of the echo application: " + Hex32(rc) + ", status word " + Hex32(statusWord));
    }
    for (size_t i = 0; i < cases.size(); ++i) {
      const ApduCase& c = cases[i];
      std::string failure;
      auto op = [&] {
        uint32_t sw = 0;
        uint32_t n = sizeof response_;
        const uint32_t result =
            SDSCTransmit_SM(handle, c.command.data(), uint32_t(c.command.size()), 0, response_, &n, &sw);
        if (result != SDSC_SUCCESS || sw != kStatusOk || n != c.responseData) {
          failure = c.name + ": result " + Hex32(result) + ", status word " + Hex32(sw) + ", " + std::to_string(n) +
                    " bytes of " + std::to_string(c.responseData);
          return false;
        }
        return true;
      };
      if (!Measure(plan, op, &(*stats)[i], &gStop)) {
        SDSCDisconnectDev_SM(handle);
        return Failed(failure);
      }
    }
    SDSCDisconnectDev_SM(handle);
    return true;
  }

  // The same frames by the raw loop, on a card it opens itself.
  bool RawRound(const std::vector<ApduCase>& cases, const RunPlan& plan, std::vector<RunStats>* stats) {
    RawCard card;
    std::string error;
    if (!card.Open(PortNumber(), &error)) return Failed(error);
    for (size_t i = 0; i < cases.size(); ++i) {
      const ApduCase& c = cases[i];
      const TransmitFrames frames = FramesOf(card.CardIndex(), c.command);
      auto op = [&] {
        uint32_t n = 0;
        return card.Transmit(frames, &n) && n == c.responseData + 2 && card.StatusWord(n) == kStatusOk;
      };
      if (!Measure(plan, op, &(*stats)[i], &gStop)) {
        card.Close();
        return Failed("the raw loop's " + c.name + " failed");
      }
    }
    card.Close();
    return true;
  }

  bool MeasureTransmits(const std::string& device) {
    const std::vector<ApduCase> cases = {EchoCase(0),      EchoCase(251),     EchoCase(1017),   EchoCase(4085),
                                         PatternCase(254), PatternCase(1022), PatternCase(4094)};
    // The library and the raw loop take turns in rounds, so that a change
    // in the machine's load shows in both; each figure is the median of its
    // rounds' medians.
    const uint32_t rounds = options_.plan.exactRuns != 0 ? 1 : kRounds;
    RunPlan plan = options_.plan;
    plan.minSeconds /= rounds;
    std::vector<std::vector<RunStats>> libraryRounds(rounds, std::vector<RunStats>(cases.size()));
    std::vector<std::vector<RunStats>> rawRounds = libraryRounds;
    for (uint32_t r = 0; r < rounds; ++r) {
      if (!LibraryRound(device, cases, plan, &libraryRounds[r]) || !RawRound(cases, plan, &rawRounds[r])) return false;
    }
    std::vector<RunStats> library(cases.size()), raw(cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
      library[i] = MedianOfRounds(libraryRounds, i);
      raw[i] = MedianOfRounds(rawRounds, i);
    }

    Table table({"SDSCTransmit_SM", "command B", "response B", "runs", "median", "raw loop", "x raw", "own CPU",
                 "raw CPU", "wire B", "line time", "vs line", "APDU bytes/s"});
    for (size_t i = 0; i < cases.size(); ++i) {
      const ApduCase& c = cases[i];
      const uint32_t commandBytes = uint32_t(c.command.size());
      const uint32_t responseBytes = c.responseData + 2;
      const uint32_t wire = TransmitWireBytes(commandBytes, responseBytes);
      const double wireTime = WireSeconds(wire);
      const double median = library[i].median;
      table.AddRow({options_.label.empty() ? c.name : options_.label + ": " + c.name, std::to_string(commandBytes),
                    std::to_string(responseBytes), std::to_string(library[i].runs), FormatSeconds(median),
                    FormatSeconds(raw[i].median), Ratio(median / raw[i].median),
                    // Paced, the CPU time of both is dwarfed by the wake-ups for each piece of the line.
                    options_.pace ? std::string("-") : FormatSeconds(library[i].cpu - raw[i].cpu),
                    options_.pace ? std::string("-") : FormatSeconds(raw[i].cpu), std::to_string(wire),
                    FormatSeconds(wireTime), Ratio(wireTime / median),
                    FormatRate((commandBytes + responseBytes) / median)});
    }
    echoLine_ = WireSeconds(TransmitWireBytes(5, 2));
    table.Print(stdout);
    std::printf(
        "\nmedian: the library's round trip. raw loop: the same six frames (announcement, body, fetch and their\n"
        "responses) written and read through the same pty pair by a minimal loop with no library around it;\n"
        "x raw: the library's median over it (its own cost is the difference); own CPU: the CPU time (user and\n"
        "system) the library's round trip takes beyond the raw loop's, on the caller's thread, and raw CPU the\n"
        "raw loop's own (unpaced only).\n"
        "wire B: the six frames' bytes (%u of overhead and fixed fields); line time: those at 115200 baud, 10\n"
        "bits a byte, the least a real line allows; vs line: line time over the median (paced: the share of the\n"
        "line's pace reached; unpaced, above 1: faster than a real line could carry them).\n\n",
        TransmitWireBytes(0, 0));
    std::fflush(stdout);
    return true;
  }

  bool MeasureSessions(const std::string& device) {
    Table table({"figure", "runs", "median", "raw floor", "x raw", "line floor", "vs line", "floor is"});
    auto add = [&](const std::string& name, const RunStats& s, double rawFloor, double lineFloor,
                   const std::string& what) {
      table.AddRow({name, std::to_string(s.runs), FormatSeconds(s.median), FormatSeconds(rawFloor),
                    Ratio(s.median / rawFloor), FormatSeconds(lineFloor), Ratio(lineFloor / s.median), what});
    };
    std::string failure;
    RunStats s;

    // The raw loop's pieces: a probe, an open and close of the card, a card
    // query, each on a line opened once.
    RawLine line;
    if (!line.Open(PortPath(kPortNumber), &failure)) return Failed(failure);
    uint8_t area[64];
    const std::vector<uint8_t> linkWord(SDSC_PROBE_LINK_WORD, SDSC_PROBE_LINK_WORD + SDSC_PROBE_WORD_SIZE);
    const std::vector<uint8_t> nameWord(SDSC_PROBE_NAME_WORD, SDSC_PROBE_NAME_WORD + SDSC_PROBE_WORD_SIZE);
    std::vector<uint8_t> openPayload = Words({SDSC_CMD_OPEN_CARD, 2});
    openPayload.insert(openPayload.end(), {'E', ':'});
    const std::vector<uint8_t> openFrame = Framed(openPayload);
    const std::vector<uint8_t> queryFrame = Framed(Words({SDSC_CMD_QUERY_CARD}));
    auto probe = [&] {
      return line.Exchange(linkWord, area, SDSC_PROBE_WORD_SIZE) &&
             line.Exchange(nameWord, area, SDSC_PROBE_WORD_SIZE + SDSC_PROBE_NAME_SIZE);
    };
    auto openClose = [&] {
      if (!line.Exchange(openFrame, area, 12 + SDSC_FRAME_OVERHEAD)) return false;
      const uint32_t index = LoadLe32(area + kPayload + kValueOffset);
      return line.Exchange(Framed(Words({SDSC_CMD_CLOSE_CARD, index})), area, 8 + SDSC_FRAME_OVERHEAD);
    };
    auto query = [&] { return line.Exchange(queryFrame, area, 18 + SDSC_FRAME_OVERHEAD); };
    RunStats rawProbe, rawOpenClose, rawQuery;
    if (!Measure(options_.plan, probe, &rawProbe, &gStop) ||
        !Measure(options_.plan, openClose, &rawOpenClose, &gStop) ||
        !Measure(options_.plan, query, &rawQuery, &gStop)) {
      return Failed("the raw loop's probe, open card or query failed");
    }
    line.Close();

    auto session = [&] {
      SDSC_HANDLE handle = nullptr;
      uint32_t rc = SDSCConnectDev_SM(device.c_str(), &handle);
      if (rc == SDSC_SUCCESS) rc = SDSCDisconnectDev_SM(handle);
      if (rc != SDSC_SUCCESS) failure = "connect and disconnect " + device + ": " + Hex32(rc);
      return rc == SDSC_SUCCESS;
    };
    if (!Measure(options_.plan, session, &s, &gStop)) return Failed(failure);
    add("SDSCConnectDev_SM + SDSCDisconnectDev_SM", s, rawProbe.median + rawOpenClose.median,
        WireSeconds(kProbeWireBytes + kOpenCardWireBytes + kCloseCardWireBytes), "probe, open card, close card");

    auto scan = [&](uint32_t expected) {
      return [&, expected] {
        std::string first;
        uint32_t count = 0;
        if (!ListDevices(&first, &count, &failure)) return false;
        if (count != expected) {
          failure = "the scan found " + std::to_string(count) + " cards, not " + std::to_string(expected);
          return false;
        }
        return true;
      };
    };
    auto ports = [&] {
      RunStats open;
      Measure(
          options_.plan, [] { return PortOpenFloor() >= 0; }, &open, &gStop);
      return open.median;
    };
    // A listing: the ports opened on sixteen threads, the probes in
    // parallel, then one card query after another on the caller's thread.
    auto listing = [&](const std::string& name, uint32_t phones) {
      if (!Measure(options_.plan, scan(phones), &s, &gStop)) return false;
      const double open = ports();
      const double probes = phones == 0 ? 0 : rawProbe.median + rawQuery.median;
      const uint32_t wire = phones == 0 ? 0 : kProbeWireBytes + kQueryCardWireBytes;
      add(name, s, open + probes, open + WireSeconds(wire),
          phones == 0   ? "255 ports opened"
          : phones == 1 ? "ports, probe, query"
                        : "ports, a probe, a query");
      return true;
    };
    if (!listing("SDSCListDevs_SM, 1 phone", 1)) return Failed(failure);
    listOnePhone_ = s.median;
    if (!sim_.Do(std::string("remove ") + kPort, &failure)) return Failed(failure);
    if (!listing("SDSCListDevs_SM, no phone", 0)) return Failed(failure);
    if (!AddPhones(&failure)) return Failed(failure);
    if (!listing("SDSCListDevs_SM, 16 phones", kMostPhones)) return Failed(failure);
    listSixteenPhones_ = s.median;
    manyPhonesReady_ = true;

    table.Print(stdout);
    std::printf(
        "\nraw floor: the raw loop's probe (link and name words), open and close of the card, card queries on an\n"
        "open line, and for a listing the time sixteen threads take to open and close COM1 to COM255 without a\n"
        "probe. line floor: the same exchanges' bytes at 115200 baud (plus that port time for a listing; every\n"
        "phone has a line of its own, so sixteen phones' probes and card queries overlap and the floor is one\n"
        "phone's). x raw: median over the raw floor; vs line: line floor over the median.\n\n");
    std::fflush(stdout);
    return true;
  }

  // Phones on COM1 to COM16, one in every scan group.
  bool AddPhones(std::string* error) {
    for (int n = 1; n <= kMostPhones; ++n) {
      if (!sim_.Do("phone " + PortName(n), error)) return false;
    }
    return true;
  }

  // N phones at once, one thread and one connection each, echo APDUs (5
  // bytes in, 2 out); the aggregate rate beside N times the one-phone rate.
  bool MeasureManyPhones() {
    if (!manyPhonesReady_) return false;
    const ApduCase echo = EchoCase(0);
    uint32_t perThread = options_.plan.exactRuns;
    if (perThread == 0) {
      const double guess = options_.pace ? echoLine_ : 200e-6;
      perThread = std::max<uint32_t>(options_.plan.minRuns, uint32_t(std::ceil(options_.plan.minSeconds / guess)));
      perThread = std::min<uint32_t>(perThread, 20000);
    }
    Table table(
        {"phones at once", "APDUs", "wall time", "APDUs/s", "N x one phone", "ratio", "line floor APDUs/s", "vs line"});
    double onePhone = 0;
    for (int phones : {1, 2, 4, 8, 16}) {
      std::latch ready(phones), go(1), done(phones);
      std::vector<std::string> failures(phones);
      std::vector<std::thread> threads;
      for (int t = 0; t < phones; ++t) {
        threads.emplace_back([&, t] {
          const std::string device = DeviceName(t + 1);
          SDSC_HANDLE handle = nullptr;
          uint8_t response[SDSC_MAX_RESPONSE_APDU];
          uint32_t n = sizeof response, sw = 0;
          uint32_t rc = SDSCConnectDev_SM(device.c_str(), &handle);
          if (rc == SDSC_SUCCESS) rc = SDSCTransmit_SM(handle, kSelectEcho, sizeof kSelectEcho, 0, response, &n, &sw);
          ready.count_down();
          go.wait();
          for (uint32_t i = 0; rc == SDSC_SUCCESS && i < perThread && !gStop; ++i) {
            n = sizeof response;
            rc = SDSCTransmit_SM(handle, echo.command.data(), uint32_t(echo.command.size()), 0, response, &n, &sw);
            if (rc == SDSC_SUCCESS && sw != kStatusOk) rc = sw;
          }
          done.count_down();
          if (handle != nullptr) SDSCDisconnectDev_SM(handle);
          if (rc != SDSC_SUCCESS) failures[t] = device + ": " + Hex32(rc);
        });
      }
      ready.wait();
      const auto start = std::chrono::steady_clock::now();
      go.count_down();
      done.wait();
      const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      for (std::thread& t : threads) t.join();
      for (const std::string& f : failures) {
        if (!f.empty()) return Failed("phones at once: " + f);
      }
      if (gStop) return Failed("stopped");
      const double total = double(phones) * perThread;
      const double rate = total / wall;
      if (phones == 1) onePhone = rate;
      const double lineRate = phones / echoLine_;
      table.AddRow({std::to_string(phones), std::to_string(uint64_t(total)), FormatSeconds(wall), Ratio(rate),
                    Ratio(phones * onePhone), Ratio(rate / (phones * onePhone)), Ratio(lineRate),
                    Ratio(rate / lineRate)});
    }
    table.Print(stdout);
    std::printf(
        "\nEvery phone on COM1 to COM16 has its own thread, connection and line; each thread sends %u echo APDUs\n"
        "(%zu bytes in, 2 out). ratio: the aggregate rate over N times the one-phone rate; line floor: N phones'\n"
        "lines each busy with nothing but these exchanges; vs line: the rate over it.\n\n",
        perThread, echo.command.size());
    return true;
  }

  // The listing of 64 phones (four in every scan group) beside those of 1
  // and 16 from the session table: every phone has a line of its own, so
  // the floor of N phones is one phone's listing.
  bool MeasureListingScale() {
    std::string failure;
    for (int n = kMostPhones + 1; n <= kScalePhones; ++n) {
      if (!sim_.Do("phone " + PortName(n), &failure)) return Failed(failure);
    }
    RunStats s;
    auto list = [&] {
      std::string first;
      uint32_t count = 0;
      if (!ListDevices(&first, &count, &failure)) return false;
      if (count != uint32_t(kScalePhones)) {
        failure = "the scan found " + std::to_string(count) + " cards, not " + std::to_string(kScalePhones);
        return false;
      }
      return true;
    };
    const bool measured = Measure(options_.plan, list, &s, &gStop);
    for (int n = kMostPhones + 1; n <= kScalePhones; ++n) sim_.Do("remove " + PortName(n), &failure);
    if (!measured) return Failed(failure);
    Table table({"SDSCListDevs_SM", "median", "one phone", "x one phone", "target"});
    table.AddRow({"1 phone", FormatSeconds(listOnePhone_), FormatSeconds(listOnePhone_), Ratio(1), "1"});
    table.AddRow({"16 phones", FormatSeconds(listSixteenPhones_), FormatSeconds(listOnePhone_),
                  Ratio(listSixteenPhones_ / listOnePhone_), "2"});
    table.AddRow(
        {"64 phones", FormatSeconds(s.median), FormatSeconds(listOnePhone_), Ratio(s.median / listOnePhone_), "3"});
    table.Print(stdout);
    std::printf(
        "\n16 phones: COM1 to COM16, one in every scan group; 64: COM1 to COM64, four in every group. one phone:\n"
        "the listing of NOKIA on COM5 alone, the floor of N phones that each have a line of their own.\n\n");
    std::fflush(stdout);
    return true;
  }

  // Another process lists in a loop while 1, 4 or 16 ports of scan group 1
  // hold phones that are silent (nothing answers) or slow (each probe word
  // and the card query answered just inside the read time); this process
  // connects and disconnects the good phone on COM5 over and over. The
  // worst connect, beside the bound of docs/real-phone.md.
  bool MeasureConnectWaits() {
    std::string failure;
    // COM1 to COM16 are phones from the earlier figures; group 1's ports
    // become the slow or silent ones.
    Table table({"group 1 ports", "kind", "connects", "median", "worst", "bound"});
    // --iterations N (and --smoke): exactly N connects a case; otherwise at
    // least three, for at least 8 s (several listings).
    const uint32_t exactConnects = options_.plan.exactRuns;
    const double seconds = exactConnects != 0 ? 0 : std::max(8.0, options_.plan.minSeconds);
    for (const char* kind : {"silent", "slow"}) {
      for (int ports : {1, 4, 16}) {
        for (int i = 0; i < ports && 1 + 16 * i <= SDSC_LAST_PORT; ++i) {
          const std::string port = PortName(1 + 16 * i);
          if (std::string(kind) == "silent") {
            if (!sim_.Do("silent " + port, &failure)) return Failed(failure);
          } else if (!sim_.Do("phone " + port, &failure) ||
                     !sim_.Do("fault " + port + " probe-link delay=" + std::to_string(kSlowMs), &failure) ||
                     !sim_.Do("fault " + port + " probe-name delay=" + std::to_string(kSlowMs), &failure) ||
                     !sim_.Do("fault " + port + " query delay=" + std::to_string(kSlowMs), &failure)) {
            return Failed(failure);
          }
        }
        const pid_t lister = StartLister(&failure);
        if (lister < 0) return Failed(failure);
        std::vector<double> waits;
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        uint32_t rc = SDSC_SUCCESS;
        auto more = [&] {
          if (exactConnects != 0) return waits.size() < exactConnects;
          return waits.size() < 3 || std::chrono::steady_clock::now() < end;
        };
        while (rc == SDSC_SUCCESS && !gStop && more()) {
          SDSC_HANDLE handle = nullptr;
          const auto start = std::chrono::steady_clock::now();
          rc = SDSCConnectDev_SM(DeviceName(kPortNumber).c_str(), &handle);
          waits.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
          if (rc == SDSC_SUCCESS) rc = SDSCDisconnectDev_SM(handle);
        }
        kill(lister, SIGTERM);
        waitpid(lister, nullptr, 0);
        for (int i = 0; i < ports; ++i) {
          const std::string port = PortName(1 + 16 * i);
          sim_.Do("clear " + port, &failure);
          sim_.Do("phone " + port, &failure);
        }
        if (rc != SDSC_SUCCESS) return Failed("connect of " + DeviceName(kPortNumber) + ": " + Hex32(rc));
        std::sort(waits.begin(), waits.end());
        table.AddRow({std::to_string(ports), kind, std::to_string(waits.size()), FormatSeconds(waits[waits.size() / 2]),
                      FormatSeconds(waits.back()), FormatSeconds(kConnectWaitBound)});
      }
    }
    table.Print(stdout);
    std::printf(
        "\nThe ports COM1, COM17, COM33, ... of scan group 1 hold phones that never answer (silent) or answer each\n"
        "probe word and the card query %d ms late, inside the read time (slow), while another process lists the\n"
        "phones in a loop. connects: this process's connect and disconnect of the good phone on COM5 (for %.0f s);\n"
        "worst: the longest connect. bound: docs/real-phone.md's (another process's exchange on the good phone's port,\n"
        "at most a probe's read time, and the connect's own exchanges).\n\n",
        kSlowMs, seconds);
    std::fflush(stdout);
    return true;
  }

  // This program again, listing the phones until it is stopped; its pid.
  // Started with SIGTERM and SIGINT at their default actions: a child made
  // by fork keeps this process's stop handler until it has called exec, so
  // a SIGTERM sent that early was only noted and the lister never ended
  // (the smoke run's one connect a case stops it at once). posix_spawn
  // resets them before the child can be signalled, and returns after the
  // exec.
  pid_t StartLister(std::string* error) {
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGINT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    char program[] = "sdsc-bench";
    char argument[sizeof kListLoopArgument];
    std::memcpy(argument, kListLoopArgument, sizeof argument);
    char* argv[] = {program, argument, nullptr};
    pid_t pid = -1;
    const int spawned = posix_spawn(&pid, "/proc/self/exe", nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    if (spawned != 0) {
      *error = std::string("cannot start the lister: ") + std::strerror(spawned);
      return -1;
    }
    return pid;
  }

  // Paced only: the raw loop's exchanges paced and unpaced, each beside its
  // line time. The pty pair and the simulator cost the same with and
  // without pacing, so the pacing's own error is what the paced exchange
  // takes beyond the unpaced one and the line time.
  bool MeasurePacing() {
    if (!options_.pace) return true;
    struct Exchange {
      std::string name;
      uint32_t wireBytes;
      std::function<bool(RawCard&)> run;
    };
    std::vector<Exchange> exchanges;
    const std::vector<uint8_t> linkWord(SDSC_PROBE_LINK_WORD, SDSC_PROBE_LINK_WORD + SDSC_PROBE_WORD_SIZE);
    exchanges.push_back({"probe link word (19 B, 19 B)", 2 * SDSC_PROBE_WORD_SIZE, [linkWord](RawCard& card) {
                           return card.Line().Exchange(linkWord, card.Area(), SDSC_PROBE_WORD_SIZE);
                         }});
    const std::vector<uint8_t> query = Framed(Words({SDSC_CMD_QUERY_CARD}));
    exchanges.push_back({"card query (30 B, 44 B)", kQueryCardWireBytes, [query](RawCard& card) {
                           return card.Line().Exchange(query, card.Area(), 18 + SDSC_FRAME_OVERHEAD);
                         }});
    for (uint32_t n : {0u, 251u, 4085u}) {
      const ApduCase c = EchoCase(n);
      exchanges.push_back(
          {"transmit, " + c.name, TransmitWireBytes(uint32_t(c.command.size()), n + 2), [c](RawCard& card) {
             uint32_t length = 0;
             return card.Transmit(FramesOf(card.CardIndex(), c.command), &length) && length == c.responseData + 2;
           }});
    }
    std::vector<double> paced(exchanges.size()), unpaced(exchanges.size());
    std::string error;
    for (bool pace : {true, false}) {
      if (!sim_.Do(pace ? "pace on" : "pace off", &error)) return Failed(error);
      RawCard card;
      if (!card.Open(kPortNumber, &error)) return Failed(error);
      for (size_t i = 0; i < exchanges.size(); ++i) {
        RunStats s;
        if (!Measure(
                options_.plan, [&] { return exchanges[i].run(card); }, &s, &gStop)) {
          card.Close();
          return Failed("the raw loop's " + exchanges[i].name + " failed");
        }
        (pace ? paced : unpaced)[i] = s.median;
      }
      card.Close();
    }
    if (!sim_.Do("pace on", &error)) return Failed(error);

    Table table({"raw exchange", "wire B", "line time", "paced", "unpaced", "paced - unpaced", "pacing error"});
    double worst = 0;
    for (size_t i = 0; i < exchanges.size(); ++i) {
      const double line = WireSeconds(exchanges[i].wireBytes);
      const double added = paced[i] - unpaced[i];
      const double pacingError = added / line - 1;
      if (std::abs(pacingError) > std::abs(worst)) worst = pacingError;
      table.AddRow({exchanges[i].name, std::to_string(exchanges[i].wireBytes), FormatSeconds(line),
                    FormatSeconds(paced[i]), FormatSeconds(unpaced[i]), FormatSeconds(added), Percent(pacingError)});
    }
    table.Print(stdout);
    std::printf(
        "\nThe pacing error measured on this run: worst %s. paced - unpaced: what the simulator's pacing adds to\n"
        "the raw loop's exchange (the simulator's own work costs the same either way); pacing error: that over\n"
        "the line time, less one. It includes what a pty costs more to deliver a message after its reader has\n"
        "waited milliseconds than back to back (the write's handover to a kernel worker and the woken reader):\n"
        "on a virtual machine some tens of microseconds a message, which the simulator cannot see.\n",
        Percent(worst).c_str());
    return true;
  }

  int PortNumber() const { return options_.port != 0 ? options_.port : kPortNumber; }

  const Options& options_;
  PhoneSimProcess sim_;
  uint8_t response_[4096];
  double echoLine_ = WireSeconds(TransmitWireBytes(5, 2));
  bool manyPhonesReady_ = false;
  double listOnePhone_ = 0;
  double listSixteenPhones_ = 0;
};

}  // namespace

}  // namespace sdsc::bench

int main(int argc, char** argv) {
  using namespace sdsc::bench;
  Options options;
  if (argc == 2 && std::strcmp(argv[1], kListLoopArgument) == 0) {
    // Ended by the parent's SIGTERM.
    for (;;) {
      char list[4096];
      uint32_t length = sizeof list, count = 0;
      SDSCListDevs_SM(list, &length, &count, SDSC_SCAN_ALL_PORTS, 0);
    }
  }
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
  return bench.Run() ? 0 : 1;
}
