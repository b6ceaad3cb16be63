/*
 * Times repeated calls of an operation and formats the figures as short text, beside small helpers
 * for a benchmark's command line. To be interruptible, a program installs the signal handlers and
 * passes the flag they set to Measure, which looks at it between runs.
 */
#include "tools/bench/timing.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <numeric>
#include <vector>

namespace sdsc::bench {

namespace {

std::string Format(double value, const char* unit) {
  char text[32];
  // Keeps about three significant digits: 1.23, 12.3, 123.
  const char* format = value >= 100 ? "%.0f %s" : value >= 10 ? "%.1f %s" : "%.2f %s";
  std::snprintf(text, sizeof text, format, value, unit);
  return text;
}

// Counts the calling thread only; work that an operation hands to other threads is not in it.
double ThreadCpuSeconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

}  // namespace

bool Measure(const RunPlan& plan, const std::function<bool()>& op, RunStats* stats,
             const volatile std::sig_atomic_t* stop) {
  using Clock = std::chrono::steady_clock;
  *stats = RunStats{};
  // The warm-up is neither timed nor counted, but its failure ends the measurement.
  if (plan.warmUp && !op()) return false;

  std::vector<double> runs;
  double total = 0;
  const double cpuStart = ThreadCpuSeconds();
  for (;;) {
    const uint32_t done = uint32_t(runs.size());
    // A nonzero exactRuns overrides the other limits. Otherwise both minimums must be met unless
    // maxRuns comes first: with minRuns 3 and minSeconds 1, runs of 0.3 s stop after the fourth,
    // at 1.2 s.
    if (plan.exactRuns != 0) {
      if (done >= plan.exactRuns) break;
    } else if (done >= plan.maxRuns || (done >= plan.minRuns && total >= plan.minSeconds)) {
      break;
    }
    // A run in progress is finished first; a stop then discards the runs made so far.
    if (stop != nullptr && *stop) return false;
    const auto start = Clock::now();
    const bool ok = op();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (!ok) return false;
    runs.push_back(seconds);
    total += seconds;
  }
  // Guards the divisions below, for instance when maxRuns is 0.
  if (runs.empty()) return false;
  // Read before the sort, so that sorting is not charged to the operation.
  stats->cpu = (ThreadCpuSeconds() - cpuStart) / double(runs.size());

  std::sort(runs.begin(), runs.end());
  const size_t n = runs.size();
  stats->runs = uint32_t(n);
  stats->min = runs.front();
  stats->max = runs.back();
  // An even count takes the mean of the middle two: 1, 2, 4, 9 give 3.
  stats->median = n % 2 == 1 ? runs[n / 2] : (runs[n / 2 - 1] + runs[n / 2]) / 2;
  stats->mean = total / double(n);
  return true;
}

std::string FormatSeconds(double seconds) {
  // A difference of two figures may be below zero (the library's CPU time
  // beside the raw loop's on a noisy machine).
  if (seconds < 0) return "-" + FormatSeconds(-seconds);
  // The unit is chosen so that the number is at least 1 where possible: 0.0042 s becomes "4.20
  // ms".
  if (seconds < 1e-6) return Format(seconds * 1e9, "ns");
  if (seconds < 1e-3) return Format(seconds * 1e6, "us");
  if (seconds < 1) return Format(seconds * 1e3, "ms");
  return Format(seconds, "s");
}

std::string FormatRate(double bytesPerSecond) {
  // Units step by 1000, not 1024.
  if (bytesPerSecond < 1e3) return Format(bytesPerSecond, "B/s");
  if (bytesPerSecond < 1e6) return Format(bytesPerSecond / 1e3, "KB/s");
  if (bytesPerSecond < 1e9) return Format(bytesPerSecond / 1e6, "MB/s");
  return Format(bytesPerSecond / 1e9, "GB/s");
}

volatile std::sig_atomic_t gStop = 0;

namespace {

// Only sets a flag of the type that a handler may write; the program acts on it later.
void OnStopSignal(int) { gStop = 1; }

}  // namespace

void InstallStopSignals() {
  struct sigaction action = {};
  // sa_flags stays zero, without SA_RESTART, so a blocked system call can return with EINTR when
  // the signal comes.
  action.sa_handler = OnStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
}

bool AsksForHelp(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "-h") == 0 || std::strcmp(argv[i], "--help") == 0) return true;
  }
  return false;
}

std::string Ratio(double r) {
  char text[32];
  std::snprintf(text, sizeof text, r >= 10 ? "%.1f" : "%.2f", r);
  return text;
}

std::string Hex32(uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

}  // namespace sdsc::bench
