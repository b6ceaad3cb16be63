#include "core/sync_point.h"

#if defined(SDSC_SYNC_POINTS)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sdsc::sync {

namespace {

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::pair<std::string, std::string>> dependencies;
  std::set<std::string> reached;
  bool timedOut = false;
  // Bumped by Clear, so that waits of an earlier test end.
  uint64_t generation = 0;
};

// Built on first use and never destroyed: a point may be reached by a
// thread that outlives static destruction.
State& TheState() {
  static State* state = new State;
  return *state;
}

std::atomic<bool> active{false};

// With the state's mutex held: waits until the point is reached, the
// dependencies are cleared or the limit passes.
bool AwaitLocked(std::unique_lock<std::mutex>& lock, const std::string& name) {
  State& state = TheState();
  const uint64_t generation = state.generation;
  const bool met = state.changed.wait_for(lock, std::chrono::milliseconds(kWaitLimitMs), [&] {
    return state.generation != generation || state.reached.count(name) != 0;
  });
  if (!met) state.timedOut = true;
  return met && state.generation == generation;
}

}  // namespace

void Reach(const char* name) {
  if (!active.load(std::memory_order_relaxed)) return;
  State& state = TheState();
  std::unique_lock<std::mutex> lock(state.mutex);
  const std::string point(name);
  state.reached.insert(point);
  state.changed.notify_all();
  std::vector<std::string> predecessors;
  for (const auto& [predecessor, successor] : state.dependencies) {
    if (successor == point) predecessors.push_back(predecessor);
  }
  for (const std::string& predecessor : predecessors) {
    if (!AwaitLocked(lock, predecessor)) return;
  }
}

void ReachOf(const char* place, const char* item) {
  if (!active.load(std::memory_order_relaxed)) return;
  Reach((std::string(place) + ":" + item).c_str());
}

void LoadDependencies(std::initializer_list<Dependency> dependencies) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  state.dependencies.clear();
  for (const Dependency& dependency : dependencies)
    state.dependencies.emplace_back(dependency.predecessor, dependency.successor);
  state.reached.clear();
  state.timedOut = false;
  ++state.generation;
  state.changed.notify_all();
  active.store(true, std::memory_order_relaxed);
}

void Clear() {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  active.store(false, std::memory_order_relaxed);
  state.dependencies.clear();
  state.reached.clear();
  ++state.generation;
  state.changed.notify_all();
}

bool Reached(const char* name) {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.reached.count(name) != 0;
}

bool WaitUntilReached(const char* name) {
  State& state = TheState();
  std::unique_lock<std::mutex> lock(state.mutex);
  return AwaitLocked(lock, name);
}

bool WaitsTimedOut() {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.timedOut;
}

// No scheduler yet: waits are the wrappers' own.
bool Exploring() { return false; }
void Waiting(const char*) {}
void Released(const char*) {}
void ThreadBegins() {}
void ThreadEnds() {}

}  // namespace sdsc::sync

#endif
