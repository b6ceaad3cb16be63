// sdsc-bench: figures of the library against a simulated phone, through the
// public functions only. It starts its own phone simulator (one phone,
// NOKIA, drive E: on COM5) and measures an APDU's round trip for several
// command and response sizes, with its rate against the time its frames
// need on a 115200-baud line, connect and disconnect, and a full device
// scan with one phone and with none. With --pace the simulator holds the
// library to that line's pace, as a real phone's serial link would.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "brevoxa_sm.h"
#include "tools/bench/phonesim_process.h"
#include "tools/bench/table.h"
#include "tools/bench/timing.h"
#include "tools/bench/wire_time.h"

namespace sdsc::bench {

namespace {

constexpr char kPort[] = "COM5";
constexpr uint16_t kStatusOk = 0x9000;
constexpr uint8_t kSelectEcho[] = {0x00, 0xA4, 0x04, 0x00, 0x06, 0xF0, 0x01, 0x02, 0x03, 0x04, 0x01};
// The echo application's instructions: data back, or P1P2 bytes i & 0xFF.
constexpr uint8_t kClass = 0x80;
constexpr uint8_t kInsEcho = 0x10;
constexpr uint8_t kInsPattern = 0x12;

struct Options {
  std::string phonesim = SDSC_BENCH_PHONESIM;
  bool pace = false;
  RunPlan plan;
};

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: sdsc-bench [--pace] [--smoke] [--iterations N] [--min-time SECONDS] [--phonesim PATH]\n"
               "  --pace          the simulator keeps to a 115200-baud line (as a phone's serial link)\n"
               "  --smoke         one run of every figure, no warm-up (shows that it works)\n"
               "  --iterations N  exactly N runs of every figure\n"
               "  --min-time S    measure every figure for at least S seconds (default 1)\n"
               "  --phonesim PATH the simulator to start (default: the one built beside this program)\n");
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
    } else {
      return false;
    }
  }
  return true;
}

// One transmit figure: the command APDU and the response's data length
// (SW1 SW2 follow it).
struct ApduCase {
  std::string name;
  std::vector<uint8_t> command;
  uint32_t responseData;
};

// INS 10 with n data bytes (short Lc up to 255, extended beyond; no data:
// Le alone); the answer is the data.
ApduCase EchoCase(uint32_t n) {
  std::vector<uint8_t> c = {kClass, kInsEcho, 0x00, 0x00};
  if (n == 0) {
    c.push_back(0x00);
  } else if (n <= 255) {
    c.push_back(uint8_t(n));
  } else {
    c.insert(c.end(), {0x00, uint8_t(n >> 8), uint8_t(n)});
  }
  for (uint32_t i = 0; i < n; ++i) c.push_back(uint8_t(i * 7 + 3));
  return {"echo " + std::to_string(n), c, n};
}

// INS 12 with P1P2 = n: a 5-byte command, n bytes back.
ApduCase PatternCase(uint32_t n) {
  return {"pattern " + std::to_string(n), {kClass, kInsPattern, uint8_t(n >> 8), uint8_t(n), 0x00}, n};
}

std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

std::string Factor(double f) {
  char text[32];
  std::snprintf(text, sizeof text, f >= 10 ? "%.0fx" : "%.2fx", f);
  return text;
}

void Fail(const std::string& what) { std::fprintf(stderr, "sdsc-bench: %s\n", what.c_str()); }

// The device list's first name ("" when there is none) and the count.
bool ListDevices(std::string* first, uint32_t* count, std::string* error) {
  char list[4096];
  uint32_t length = sizeof list;
  const uint32_t rc = SDSCListDevs_SM(list, &length, count, SDSC_SCAN_ALL_PORTS, 0);
  if (rc != SDSC_SUCCESS) {
    *error = "SDSCListDevs_SM answered " + Hex32(rc);
    return false;
  }
  *first = length > 0 ? std::string(list) : std::string();
  return true;
}

class Bench {
 public:
  explicit Bench(const Options& options) : options_(options) {}

  bool Run() {
    std::string error;
    std::vector<std::string> simArgs = {"--phone", std::string(kPort) + ":E:NOKIA"};
    if (options_.pace) simArgs.push_back("--pace");
    if (!sim_.Start(options_.phonesim, simArgs, &error)) return Failed(error);
    std::printf("sdsc-bench: simulated phone NOKIA on %s, %s\n\n", kPort,
                options_.pace ? "paced to a 115200-baud line" : "unpaced (as fast as the ptys go)");

    std::string device;
    uint32_t count = 0;
    if (!ListDevices(&device, &count, &error)) return Failed(error);
    if (device.empty()) return Failed("the simulated phone is not listed");

    if (!MeasureTransmits(device) || !MeasureSessions(device)) return false;
    sim_.Stop();
    return true;
  }

 private:
  // Reports the failure with the simulator's output; false.
  bool Failed(const std::string& error) {
    Fail(gStop ? "stopped" : error);
    const std::string log = sim_.Log();
    if (!log.empty() && !gStop) std::fprintf(stderr, "the simulator's output:\n%s", log.c_str());
    return false;
  }

  bool MeasureTransmits(const std::string& device) {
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

    const std::vector<ApduCase> cases = {EchoCase(0),      EchoCase(251),     EchoCase(1017),   EchoCase(4085),
                                         PatternCase(254), PatternCase(1022), PatternCase(4094)};
    Table table({"SDSCTransmit_SM", "command B", "response B", "runs", "median", "min", "APDU bytes/s", "wire B",
                 "wire time", "line bytes/s", "vs line"});
    bool ok = true;
    for (const ApduCase& c : cases) {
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
      RunStats s;
      if (!Measure(options_.plan, op, &s, &gStop)) {
        ok = Failed(failure);
        break;
      }
      const uint32_t commandBytes = uint32_t(c.command.size());
      const uint32_t responseBytes = c.responseData + 2;
      const uint32_t wire = TransmitWireBytes(commandBytes, responseBytes);
      const double wireTime = WireSeconds(wire);
      const double apduBytes = commandBytes + responseBytes;
      table.AddRow({c.name, std::to_string(commandBytes), std::to_string(responseBytes), std::to_string(s.runs),
                    FormatSeconds(s.median), FormatSeconds(s.min), FormatRate(apduBytes / s.median),
                    std::to_string(wire), FormatSeconds(wireTime), FormatRate(apduBytes / wireTime),
                    Factor(wireTime / s.median)});
    }
    SDSCDisconnectDev_SM(handle);
    table.Print(stdout);
    std::printf(
        "\nAPDU bytes/s: command and response APDU bytes over the median round trip. wire B: the bytes of the six\n"
        "frames (announcement, body, fetch and their responses, %u bytes of overhead and fixed fields) on the line;\n"
        "wire time: those bytes at 115200 baud, 10 bits a byte; line bytes/s: the APDU bytes over the wire time, the\n"
        "most a real line allows. vs line: wire time over the median (above 1x: faster than a real line could carry\n"
        "them; paced, the share of the line's pace the library reaches).\n\n",
        TransmitWireBytes(0, 0));
    std::fflush(stdout);
    return ok;
  }

  bool MeasureSessions(const std::string& device) {
    Table table({"figure", "runs", "median", "min", "max"});
    auto add = [&](const std::string& name, const RunStats& s) {
      table.AddRow({name, std::to_string(s.runs), FormatSeconds(s.median), FormatSeconds(s.min), FormatSeconds(s.max)});
    };
    std::string failure;
    RunStats s;

    auto session = [&] {
      SDSC_HANDLE handle = nullptr;
      uint32_t rc = SDSCConnectDev_SM(device.c_str(), &handle);
      if (rc == SDSC_SUCCESS) rc = SDSCDisconnectDev_SM(handle);
      if (rc != SDSC_SUCCESS) failure = "connect and disconnect " + device + ": " + Hex32(rc);
      return rc == SDSC_SUCCESS;
    };
    if (!Measure(options_.plan, session, &s, &gStop)) return Failed(failure);
    add("SDSCConnectDev_SM + SDSCDisconnectDev_SM", s);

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
    if (!Measure(options_.plan, scan(1), &s, &gStop)) return Failed(failure);
    add("SDSCListDevs_SM, 1 phone", s);

    if (!sim_.Do(std::string("remove ") + kPort, &failure)) return Failed(failure);
    if (!Measure(options_.plan, scan(0), &s, &gStop)) return Failed(failure);
    add("SDSCListDevs_SM, no phone", s);

    table.Print(stdout);
    std::printf("\nA scan tries COM1 to COM255 on 16 threads; with a phone it probes it and asks for its card.\n");
    return true;
  }

  const Options& options_;
  PhoneSimProcess sim_;
  uint8_t response_[4096];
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
  return bench.Run() ? 0 : 1;
}
