// sdsc-bench-codec: the in-process cost of the frame codec and SHA-1 that
// every exchange with a phone agent pays on each side: BuildFrame,
// VerifyFrame and SHA-1 of a payload, for a short request and for a 4 KB
// APDU payload. No device is involved.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/sha1.h"
#include "link/frame.h"
#include "link/protocol.h"
#include "tools/bench/table.h"
#include "tools/bench/timing.h"

namespace sdsc::bench {

namespace {

// Operations in one timed run, so that the clock's own cost disappears.
constexpr uint32_t kBatch = 256;
constexpr uint32_t kSizes[] = {16, 4096};

// Keeps the results alive so that the compiler cannot drop the work.
volatile uint32_t gSink = 0;

void Usage(std::FILE* out) {
  std::fprintf(out,
               "usage: sdsc-bench-codec [--smoke] [--iterations N] [--min-time SECONDS]\n"
               "  --smoke         one run of every figure, no warm-up (shows that it works)\n"
               "  --iterations N  exactly N runs of %u operations for every figure\n"
               "  --min-time S    measure every figure for at least S seconds (default 0.5)\n",
               kBatch);
}

// Options apply in order to the same plan, so a later one overrides an earlier one: --smoke
// --iterations 10 gives ten runs, still without warm-up. An option whose value is missing falls
// through to the final else and is refused like an unknown one.
bool ParseOptions(int argc, char** argv, RunPlan* plan) {
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    const bool hasValue = i + 1 < argc;
    if (arg == "--smoke") {
      plan->exactRuns = 1;
      plan->warmUp = false;
    } else if (arg == "--iterations" && hasValue) {
      const int n = std::atoi(argv[++i]);
      if (n <= 0) return false;
      plan->exactRuns = uint32_t(n);
    } else if (arg == "--min-time" && hasValue) {
      plan->minSeconds = std::atof(argv[++i]);
      // Written as a negated comparison so that NaN, which atof can return, is refused along with
      // negative numbers; zero is accepted.
      if (!(plan->minSeconds >= 0)) return false;
    } else {
      return false;
    }
  }
  return true;
}

// One call of batch performs kBatch operations and returns false at the first that fails. The
// closures refer to buffers local to Run, so a Figure must not outlive that call.
struct Figure {
  std::string name;
  uint32_t bytes;
  std::function<bool()> batch;
};

}  // namespace

int Run(const RunPlan& plan) {
  std::vector<Figure> figures;
  std::vector<std::vector<uint8_t>> payloads, frames;
  for (uint32_t size : kSizes) {
    std::vector<uint8_t> payload(size);
    // The pattern wraps modulo 256: byte 0 is 5, byte 19 is 252 and byte 20 is 265 - 256 = 9.
    for (uint32_t i = 0; i < size; ++i) payload[i] = uint8_t(i * 13 + 5);
    std::vector<uint8_t> frame(size + SDSC_FRAME_OVERHEAD);
    uint32_t capacity = uint32_t(frame.size());
    // capacity carries the buffer's room in and the frame's length out. The two functions signal
    // success differently: BuildFrame with 0, VerifyFrame with 1.
    if (BuildFrame(payload.data(), size, frame.data(), &capacity) != 0 || capacity != frame.size() ||
        VerifyFrame(frame.data(), capacity) != 1) {
      std::fprintf(stderr, "sdsc-bench-codec: the frame of %u bytes does not verify\n", size);
      return 1;
    }
    payloads.push_back(std::move(payload));
    frames.push_back(std::move(frame));
  }
  // A second loop, because the closures keep references to elements of payloads and frames:
  // another push_back could reallocate those vectors and leave the references dangling.
  for (size_t k = 0; k < payloads.size(); ++k) {
    const std::vector<uint8_t>& payload = payloads[k];
    std::vector<uint8_t>& frame = frames[k];
    const uint32_t size = uint32_t(payload.size());
    figures.push_back({"BuildFrame", size, [&payload, &frame, size] {
                         for (uint32_t i = 0; i < kBatch; ++i) {
                           // Set again for every operation, since BuildFrame overwrites it.
                           uint32_t capacity = uint32_t(frame.size());
                           // Rebuilds the same frame in place from an unchanged payload, so the
                           // VerifyFrame figure that shares this buffer still finds a valid one.
                           if (BuildFrame(payload.data(), size, frame.data(), &capacity) != 0) return false;
                           gSink = gSink + frame[capacity - 1];
                         }
                         return true;
                       }});
    figures.push_back({"VerifyFrame", size, [&frame] {
                         for (uint32_t i = 0; i < kBatch; ++i) {
                           if (VerifyFrame(frame.data(), uint32_t(frame.size())) != 1) return false;
                         }
                         return true;
                       }});
    figures.push_back({"SHA-1", size, [&payload, size] {
                         for (uint32_t i = 0; i < kBatch; ++i) {
                           // A fresh context each time, so the figure includes reset and
                           // finalisation as well as hashing.
                           Sha1Context context;
                           Sha1Reset(&context);
                           Sha1Input(&context, payload.data(), size);
                           if (Sha1Result(&context) != 1) return false;
                           gSink = gSink + context.intermediateHash[0];
                         }
                         return true;
                       }});
  }

  Table table({"operation", "payload B", "operations", "median", "min", "bytes/s"});
  for (const Figure& f : figures) {
    RunStats s;
    if (!Measure(plan, f.batch, &s, &gStop)) {
      std::fprintf(stderr, "sdsc-bench-codec: %s of %u bytes %s\n", f.name.c_str(), f.bytes,
                   gStop ? "stopped" : "failed");
      return 1;
    }
    // A run is a whole batch, so times are divided by kBatch: a median of 512 us means 2 us an
    // operation, and for 4096 bytes a rate of about 2.05 GB/s. The rate counts payload bytes only,
    // without the frame's overhead.
    const double median = s.median / kBatch;
    table.AddRow({f.name, std::to_string(f.bytes), std::to_string(s.runs * kBatch), FormatSeconds(median),
                  FormatSeconds(s.min / kBatch), FormatRate(f.bytes / median)});
  }
  // Printed only once every figure has succeeded, so a failed or stopped benchmark leaves no
  // partial table on stdout.
  std::printf("sdsc-bench-codec: the frame codec and SHA-1 in process\n\n");
  table.Print(stdout);
  std::printf("\nBuildFrame digests the payload and copies it; VerifyFrame digests it again and compares.\n");
  return 0;
}

}  // namespace sdsc::bench

int main(int argc, char** argv) {
  using namespace sdsc::bench;
  RunPlan plan;
  // Set before parsing so that --min-time can replace it.
  plan.minSeconds = 0.5;
  if (AsksForHelp(argc, argv)) {
    Usage(stdout);
    return 0;
  }
  if (!ParseOptions(argc, argv, &plan)) {
    Usage(stderr);
    return 2;
  }
  InstallStopSignals();
  return Run(plan);
}
