// sdsc-phonesim: plays one or more phones with their agents and cards on
// ptys, for the tests, the demo and the benchmarks. See README.md and
// SCENARIO.md beside this file.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "tools/phonesim/control_server.h"
#include "tools/phonesim/simulator.h"

namespace {

// Turns the command line into scenario lines, feeds them and then an optional scenario file to one
// Simulator, and keeps it running until SIGINT or SIGTERM. Phones and raw ports given as flags
// take the same path as scripted lines, through Simulator::Execute, and the control server is
// handed the same simulator. Readiness is announced last, once the lines have run and the control
// channel has started. The exit status is 2 for bad arguments or a failed scenario line, 1 when
// something cannot be started or written.
void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: sdsc-phonesim [--port-dir DIR] [--dosdevices DIR] [--phone COMn[:XY[:NAME]]]...\n"
               "                     [--raw COMn]... [--scenario FILE] [--control HOST:PORT]\n"
               "                     [--ready-file FILE] [--trace] [--pace]\n");
}

// --help: what it is and what each flag does (tools/phonesim/README.md).
void Help() {
  Usage(stdout);
  std::printf(
      "\nPlays phones with their phone agents and smart SD cards, each on a pty of its own, for the\n"
      "library's tests, the demo and the benchmarks. SIGINT or SIGTERM stops it and removes its links.\n\n"
      "  --port-dir DIR        link each port as DIR/COMn (point SDSC_PORT_DIR at DIR)\n"
      "  --dosdevices DIR      link each port as DIR/comn, a Wine prefix's dosdevices (a link there\n"
      "                        before is put back on exit)\n"
      "  --phone COMn[:XY[NAME]]  a phone: COM5:E:NOKIA is port COM5, drive E:, name NOKIA\n"
      "  --raw COMn            a port without an agent, driven over the control channel\n"
      "  --scenario FILE       run the lines of a scenario file (tools/phonesim/SCENARIO.md)\n"
      "  --control HOST:PORT   take scenario lines on loopback TCP (127.0.0.1:0 picks a free port)\n"
      "  --ready-file FILE     write the control address (or -) there once ready\n"
      "  --trace               print the decoded traffic to stderr\n"
      "  --pace                keep to the timing of a 115200-baud line\n");
}

// COM5:E:NOKIA -> "phone COM5 drive=E: name=NOKIA" (the drive is the two characters after the port)
bool PhoneLine(const std::string& spec, std::string* line) {
  // For COM5:E:NOKIA the first colon is at 4, so the port is COM5 and the rest is "E:NOKIA", split
  // into "E:" and "NOKIA". COM5 alone is accepted and leaves drive and name out; "COM5:E" is
  // refused, as its rest is shorter than two characters.
  size_t colon = spec.find(':');
  std::string port = spec.substr(0, colon);
  if (port.empty()) return false;
  *line = "phone " + port;
  if (colon == std::string::npos) return true;
  std::string rest = spec.substr(colon + 1);
  if (rest.size() < 2) return false;
  *line += " drive=" + rest.substr(0, 2);
  // The quotes enclose the key and the name together, so a space in the name stays inside them.
  if (rest.size() > 2) *line += " \"name=" + rest.substr(2) + "\"";
  return true;
}

// Writes beside the target and renames over it, so a program polling for path finds either no new
// file or the complete line. The inner block destroys the stream, which flushes and closes it,
// before the rename.
bool WriteReadyFile(const std::string& path, const std::string& text) {
  std::string temp = path + ".tmp";
  {
    std::ofstream out(temp);
    out << text << "\n";
    if (!out) return false;
  }
  return std::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace sdsc::phonesim;
  SimulatorOptions options;
  std::vector<std::string> lines;
  std::string scenario, control, readyFile;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Takes the next argument and steps past it. When none is left it answers false, the option's
    // condition fails, and the chain falls through to the usage text and exit status 2. The
    // branches with empty bodies have already stored their value in the condition.
    auto value = [&](std::string* out) {
      if (i + 1 >= argc) return false;
      *out = argv[++i];
      return true;
    };
    std::string v;
    if (arg == "--port-dir" && value(&options.portDir)) {
    } else if (arg == "--dosdevices" && value(&options.dosdevices)) {
    } else if (arg == "--phone" && value(&v)) {
      std::string line;
      if (!PhoneLine(v, &line)) {
        std::fprintf(stderr, "sdsc-phonesim: bad phone %s (COMn[:XY[:NAME]])\n", v.c_str());
        return 2;
      }
      lines.push_back(line);
    } else if (arg == "--raw" && value(&v)) {
      lines.push_back("raw " + v);
    } else if (arg == "--scenario" && value(&scenario)) {
    } else if (arg == "--control" && value(&control)) {
    } else if (arg == "--ready-file" && value(&readyFile)) {
    } else if (arg == "--trace") {
      options.trace = true;
    } else if (arg == "--pace") {
      options.pace = true;
    } else if (arg == "--help" || arg == "-h") {
      Help();
      return 0;
    } else {
      Usage(stderr);
      return 2;
    }
  }

  // SIGINT and SIGTERM are taken by sigwait below; every thread inherits the mask.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Writing to a peer that has gone then fails with EPIPE instead of ending the process.
  signal(SIGPIPE, SIG_IGN);

  Simulator simulator(options);
  std::string error;
  if (!simulator.Start(&error)) {
    std::fprintf(stderr, "sdsc-phonesim: %s\n", error.c_str());
    return 1;
  }
  auto run = [&](const std::string& line, const std::string& where) {
    Reply r = simulator.Execute(line);
    if (!r.ok) std::fprintf(stderr, "sdsc-phonesim: %s: %s: %s\n", where.c_str(), line.c_str(), r.text.c_str());
    return r.ok;
  };
  // Flags run in command-line order and before the scenario file, so its lines come after the
  // ports named there. The first failing line ends the program.
  for (const auto& line : lines) {
    if (!run(line, "command line")) return 2;
  }
  if (!scenario.empty()) {
    std::ifstream in(scenario);
    if (!in) {
      std::fprintf(stderr, "sdsc-phonesim: cannot read %s\n", scenario.c_str());
      return 2;
    }
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
      ++number;
      if (!run(line, scenario + ":" + std::to_string(number))) return 2;
    }
  }

  // Declared after the simulator it points to, so it is destroyed first on every return path.
  ControlServer server(&simulator);
  std::string address = "-";
  if (!control.empty()) {
    size_t colon = control.rfind(':');
    int port = colon == std::string::npos ? -1 : std::atoi(control.c_str() + colon + 1);
    if (port < 0 || port > 65535) {
      std::fprintf(stderr, "sdsc-phonesim: bad control address %s (HOST:PORT)\n", control.c_str());
      return 2;
    }
    if (!server.Start(control.substr(0, colon), uint16_t(port), &error)) {
      std::fprintf(stderr, "sdsc-phonesim: %s\n", error.c_str());
      return 1;
    }
    // Asked for only after Start, since port 0 is replaced by the free port actually chosen.
    address = server.Address();
  }
  if (!readyFile.empty() && !WriteReadyFile(readyFile, address)) {
    std::fprintf(stderr, "sdsc-phonesim: cannot write %s\n", readyFile.c_str());
    return 1;
  }
  if (control.empty() && readyFile.empty()) std::fprintf(stderr, "sdsc-phonesim: ready\n");

  int signal = 0;
  // The signals have been blocked since before the simulator started, so one that arrived during
  // setup is still pending and is taken here at once.
  sigwait(&stopSignals, &signal);
  // The simulator first: a control line waiting in "read" ends at once.
  simulator.Stop();
  server.Stop();
  // Removed so that a leftover file does not announce a simulator that has ended.
  if (!readyFile.empty()) unlink(readyFile.c_str());
  return 0;
}
