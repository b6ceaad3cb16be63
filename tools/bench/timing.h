// Repeated timing of one operation and the figures taken from the runs.
#pragma once

#include <csignal>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace sdsc::bench {

// How long a figure is measured: at least minRuns runs and minSeconds of
// measured time, at most maxRuns runs; exactRuns (when not 0) fixes the
// count. warmUp runs the operation once, untimed, before the first run.
struct RunPlan {
  double minSeconds = 1.0;
  uint32_t minRuns = 3;
  uint32_t maxRuns = 100000;
  uint32_t exactRuns = 0;
  bool warmUp = true;
};

// Seconds of one run of the operation.
struct RunStats {
  uint32_t runs = 0;
  double min = 0;
  double median = 0;
  double mean = 0;
  double max = 0;
  // CPU seconds the measuring thread spent per run (system calls included;
  // time spent waiting is not).
  double cpu = 0;
};

// Runs op by the plan; op answers false when it failed (the measuring stops
// there and Measure answers false), as it does when the stop flag is set.
bool Measure(const RunPlan& plan, const std::function<bool()>& op, RunStats* stats,
             const volatile std::sig_atomic_t* stop = nullptr);

// "812 ns", "42.1 us", "3.05 ms", "1.20 s".
std::string FormatSeconds(double seconds);
// "950 B/s", "11.3 KB/s", "2.41 MB/s", "1.02 GB/s" (powers of 1000).
std::string FormatRate(double bytesPerSecond);
// A ratio of two times: "0.98", "1.04", "37.5".
std::string Ratio(double r);
// A result code: "0x0F000010".
std::string Hex32(uint32_t v);

// Set once SIGINT or SIGTERM arrives, after InstallStopSignals; a
// measurement given it as its stop flag ends early.
extern volatile std::sig_atomic_t gStop;
void InstallStopSignals();
// True when an argument asks for the usage text (-h, --help).
bool AsksForHelp(int argc, char** argv);

}  // namespace sdsc::bench
