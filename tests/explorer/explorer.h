// A systematic test scheduler over the library's pause points: a scenario's
// threads run one at a time, switching only at points (src/core/sync_point.h),
// and the explorer goes through every order of them up to a bound on
// preemptions (switches away from a thread that could have gone on), depth
// first, one run of the scenario per order.
//
// Reductions that keep the count small: a call's helper threads (a scan's
// group threads) run in a fixed order among themselves, and only the other
// calls' threads are tried at each point; a run of one point repeated (a
// loop over ports, taking and letting go of one lock) is preempted at its
// first six only, in a helper thread at its first only. And fairness: a
// thread that runs thousands of decisions in a row while another could go
// on (a retry loop waiting for that other) hands the turn over, as any real
// scheduler would, without counting a preemption.
//
// A schedule that crashes the program (a memory error under the
// sanitizers, a fault natively or under Wine) is printed as it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace sdsc::test {

struct ScenarioThread {
  std::string name;
  std::function<void()> body;
};

struct ExploreLimits {
  // Preemptions per schedule.
  int preemptions = 1;
  // Schedules at most; the exploration counts as complete only if every
  // order within the bound ran.
  int maxSchedules = 400;
  // Decisions per schedule at most (a thread that spins is a finding).
  int maxSteps = 20000;
  // A schedule whose threads do not end within this is a hang.
  uint32_t scheduleLimitMs = 60000;
};

struct ExploreReport {
  int schedules = 0;
  bool complete = false;
  // Empty when every schedule passed; else what failed, the schedule that
  // failed as its threads and points, and the replay string for
  // SDSC_EXPLORE_REPLAY.
  std::string failure;
  std::string schedule;
  std::string replay;
};

// Runs the scenario once per schedule: setUp outside the schedule, the
// threads that makeThreads gives under it, then check (an empty answer when
// every invariant holds). Stops at the first failure. With
// SDSC_EXPLORE_REPLAY set ("step:thread,..." as a report gives it) runs
// that one schedule only.
ExploreReport Explore(const ExploreLimits& limits, const std::function<void()>& setUp,
                      const std::function<std::vector<ScenarioThread>()>& makeThreads,
                      const std::function<std::string()>& check);

// A readable name for a resource in printed schedules ("lock@0x..." as the
// scheduler names it, then "connection registry").
void NameResource(const std::string& resource, const std::string& name);

// The report as a test's failure text.
std::string Describe(const ExploreReport& report);

}  // namespace sdsc::test
