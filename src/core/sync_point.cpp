#include "core/sync_point.h"

#if defined(SDSC_SYNC_POINTS)

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace sdsc::sync {

namespace {

struct State {
  std::mutex mutex;
  std::condition_variable changed;
  // Each pair is predecessor first, successor second.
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
  // Taken before waiting, because the wait lets the mutex go and a Clear or LoadDependencies may
  // run meanwhile.
  const uint64_t generation = state.generation;
  const bool met = state.changed.wait_for(lock, std::chrono::milliseconds(kWaitLimitMs), [&] {
    return state.generation != generation || state.reached.count(name) != 0;
  });
  if (!met) state.timedOut = true;
  // A changed generation also ends the wait with met true, so it is ruled out here: the result is
  // false, but no time-out is noted.
  return met && state.generation == generation;
}

// The scheduler's record of one thread of the schedule.
struct Scheduled {
  enum class Run { Starting, Enabled, Waiting, Ended };
  Run run = Run::Starting;
  int root = -1;
  std::string resource;
  // Woken when the turn passes to this thread (or the schedule stops): a
  // hand-over wakes the one thread that runs next, not every parked one.
  std::condition_variable wake;
};

struct Schedule {
  std::mutex mutex;
  // The starts and ends of threads, and the schedule's stop: what the
  // picker's wait for starting threads and the test's wait for the end
  // look at.
  std::condition_variable turn;
  Strategy* strategy = nullptr;
  // A deque: its records stay in place (a parked thread waits on its own)
  // as threads are added.
  std::deque<Scheduled> threads;
  // The thread that may run; -1 before the first pick and after the end.
  int running = -1;
  // Starting threads not yet inside ThreadBeginsAs.
  int starting = 0;
  std::string finding;
  // A deadlock or an abandoned schedule: the points let every thread go.
  bool stopped = false;
};

Schedule& TheSchedule() {
  static Schedule* schedule = new Schedule;
  return *schedule;
}

std::atomic<bool> scheduling{false};
// The calling thread's number in the schedule, -1 for threads outside it.
thread_local int self = -1;

bool Live(const Schedule& schedule) { return !schedule.stopped && schedule.strategy != nullptr; }

// With the mutex held, after the schedule stopped or ended: every waiter
// looks again.
void WakeEveryoneLocked(Schedule& schedule) {
  for (Scheduled& thread : schedule.threads) thread.wake.notify_all();
  schedule.turn.notify_all();
}

std::string DescribeWaits(const Schedule& schedule) {
  std::string text;
  for (size_t i = 0; i < schedule.threads.size(); ++i) {
    const Scheduled& thread = schedule.threads[i];
    if (thread.run != Scheduled::Run::Waiting) continue;
    text += " T" + std::to_string(i) + " waits for " + thread.resource + ";";
  }
  return text;
}

// With the schedule's mutex held, from the running thread (or the test's
// thread at the start): picks the next thread and hands it the turn.
void PickLocked(std::unique_lock<std::mutex>& lock, int current, const std::string& where) {
  Schedule& schedule = TheSchedule();
  // Threads being started take their places first, so that the choice
  // does not depend on how fast the system starts them.
  schedule.turn.wait(lock, [&] { return schedule.starting == 0 || !Live(schedule); });
  if (!Live(schedule)) return;
  std::vector<Candidate> enabled;
  bool unfinished = false;
  for (size_t i = 0; i < schedule.threads.size(); ++i) {
    const Scheduled& thread = schedule.threads[i];
    if (thread.run == Scheduled::Run::Enabled) enabled.push_back(Candidate{int(i), thread.root});
    if (thread.run != Scheduled::Run::Ended) unfinished = true;
  }
  if (enabled.empty()) {
    if (unfinished) {
      schedule.finding = "deadlock at " + where + ":" + DescribeWaits(schedule);
      schedule.stopped = true;
    }
    schedule.running = -1;
    WakeEveryoneLocked(schedule);
    return;
  }
  const bool currentEnabled = current >= 0 && schedule.threads[size_t(current)].run == Scheduled::Run::Enabled;
  const Candidate reached{current, current >= 0 ? schedule.threads[size_t(current)].root : -1};
  int next = schedule.strategy->Choose(enabled, reached, currentEnabled, where);
  bool valid = false;
  for (const Candidate& candidate : enabled) valid = valid || candidate.thread == next;
  if (!valid) next = enabled.front().thread;
  // The turn staying where it was changes nothing that another thread waits
  // for. A wake is dear where each is a round trip to a server (under Wine):
  // only the thread that runs next is woken.
  if (next == schedule.running) return;
  schedule.running = next;
  schedule.threads[size_t(next)].wake.notify_one();
}

// With the mutex held: waits until the calling thread has the turn (or the
// schedule has stopped).
void AwaitTurnLocked(std::unique_lock<std::mutex>& lock) {
  Schedule& schedule = TheSchedule();
  schedule.threads[size_t(self)].wake.wait(lock, [&] { return schedule.running == self || !Live(schedule); });
}

// A scheduling point of the running thread.
void SwitchPoint(const std::string& where) {
  Schedule& schedule = TheSchedule();
  std::unique_lock<std::mutex> lock(schedule.mutex);
  if (!Live(schedule) || self < 0 || size_t(self) >= schedule.threads.size()) return;
  PickLocked(lock, self, where);
  AwaitTurnLocked(lock);
}

bool InSchedule() { return scheduling.load(std::memory_order_relaxed) && self >= 0; }

}  // namespace

void Reach(const char* name) {
  if (InSchedule()) SwitchPoint(name);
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
  if (!active.load(std::memory_order_relaxed) && !InSchedule()) return;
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
  // timedOut is left alone, so WaitsTimedOut still answers after Clear, until the next load.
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
  // Giving up here sets timedOut too, just as in Reach.
  return AwaitLocked(lock, name);
}

bool WaitsTimedOut() {
  State& state = TheState();
  std::lock_guard<std::mutex> lock(state.mutex);
  return state.timedOut;
}

bool Exploring() { return InSchedule(); }

void Waiting(const char* resource) {
  if (!InSchedule()) return;
  Schedule& schedule = TheSchedule();
  std::unique_lock<std::mutex> lock(schedule.mutex);
  if (!Live(schedule)) return;
  Scheduled& me = schedule.threads[size_t(self)];
  me.run = Scheduled::Run::Waiting;
  me.resource = resource;
  PickLocked(lock, self, "T" + std::to_string(self) + " waits for " + resource);
  AwaitTurnLocked(lock);
}

namespace {

// With the mutex held: every thread that waits for the resource can go on.
void EnableWaitersLocked(const char* resource) {
  for (Scheduled& thread : TheSchedule().threads) {
    if (thread.run == Scheduled::Run::Waiting && thread.resource == resource) {
      thread.run = Scheduled::Run::Enabled;
      thread.resource.clear();
    }
  }
}

}  // namespace

void Released(const char* resource) {
  if (!InSchedule()) return;
  {
    Schedule& schedule = TheSchedule();
    std::lock_guard<std::mutex> lock(schedule.mutex);
    EnableWaitersLocked(resource);
  }
  SwitchPoint(std::string("released ") + resource);
}

void WaitingAfterReleasing(const char* released, const char* resource) {
  if (!InSchedule()) return;
  Schedule& schedule = TheSchedule();
  std::unique_lock<std::mutex> lock(schedule.mutex);
  if (!Live(schedule)) return;
  EnableWaitersLocked(released);
  Scheduled& me = schedule.threads[size_t(self)];
  me.run = Scheduled::Run::Waiting;
  me.resource = resource;
  PickLocked(lock, self, "T" + std::to_string(self) + " releases " + released + " and waits for " + resource);
  AwaitTurnLocked(lock);
}

void Took(const char* resource) {
  if (InSchedule()) SwitchPoint(std::string("took ") + resource);
}

int ThreadStarting() {
  if (!InSchedule()) return -1;
  Schedule& schedule = TheSchedule();
  std::lock_guard<std::mutex> lock(schedule.mutex);
  if (!Live(schedule)) return -1;
  const int root = schedule.threads[size_t(self)].root;
  schedule.threads.emplace_back().root = root;
  ++schedule.starting;
  return int(schedule.threads.size() - 1);
}

void ThreadNotStarted(int token) {
  if (token < 0) return;
  Schedule& schedule = TheSchedule();
  std::lock_guard<std::mutex> lock(schedule.mutex);
  if (size_t(token) >= schedule.threads.size()) return;
  schedule.threads[size_t(token)].run = Scheduled::Run::Ended;
  --schedule.starting;
  schedule.turn.notify_all();
}

void ThreadBeginsAs(int token) {
  if (token < 0 || !scheduling.load(std::memory_order_relaxed)) return;
  Schedule& schedule = TheSchedule();
  std::unique_lock<std::mutex> lock(schedule.mutex);
  if (size_t(token) >= schedule.threads.size()) return;
  self = token;
  schedule.threads[size_t(token)].run = Scheduled::Run::Enabled;
  --schedule.starting;
  schedule.turn.notify_all();
  AwaitTurnLocked(lock);
}

namespace {

// ThreadBegins calls of the calling thread not yet matched by ThreadEnds.
thread_local int nestedBegins = 0;

}  // namespace

// A thread's place in the schedule comes from its start (ThreadBeginsAs):
// a ThreadBegins in its body only nests.
void ThreadBegins() { ++nestedBegins; }

void ThreadEnds() {
  if (nestedBegins > 0) {
    --nestedBegins;
    return;
  }
  ThreadEndsReleasing(nullptr);
}

void ThreadEndsReleasing(const char* resource) {
  if (!InSchedule()) return;
  Schedule& schedule = TheSchedule();
  std::unique_lock<std::mutex> lock(schedule.mutex);
  if (resource != nullptr) EnableWaitersLocked(resource);
  const int me = self;
  self = -1;
  if (size_t(me) >= schedule.threads.size()) return;
  schedule.threads[size_t(me)].run = Scheduled::Run::Ended;
  if (!Live(schedule)) {
    WakeEveryoneLocked(schedule);
    return;
  }
  PickLocked(lock, me, "T" + std::to_string(me) + " ends");
  schedule.turn.notify_all();
}

void BeginSchedule(Strategy* strategy) {
  Schedule& schedule = TheSchedule();
  std::lock_guard<std::mutex> lock(schedule.mutex);
  schedule.strategy = strategy;
  schedule.threads.clear();
  schedule.running = -1;
  schedule.starting = 0;
  schedule.finding.clear();
  schedule.stopped = false;
  scheduling.store(true, std::memory_order_relaxed);
}

int AddScheduledThread() {
  Schedule& schedule = TheSchedule();
  std::lock_guard<std::mutex> lock(schedule.mutex);
  const int number = int(schedule.threads.size());
  schedule.threads.emplace_back().root = number;
  ++schedule.starting;
  return number;
}

void StartSchedule() {
  Schedule& schedule = TheSchedule();
  std::unique_lock<std::mutex> lock(schedule.mutex);
  PickLocked(lock, -1, "start");
}

bool AwaitScheduleEnd(uint32_t limitMs) {
  Schedule& schedule = TheSchedule();
  std::unique_lock<std::mutex> lock(schedule.mutex);
  const bool ended = schedule.turn.wait_for(lock, std::chrono::milliseconds(limitMs), [&] {
    if (schedule.stopped) return true;
    for (const Scheduled& thread : schedule.threads) {
      if (thread.run != Scheduled::Run::Ended) return false;
    }
    return schedule.starting == 0;
  });
  if (!ended) {
    schedule.finding = "no point reached within " + std::to_string(limitMs) + " ms; running T" +
                       std::to_string(schedule.running) + ";" + DescribeWaits(schedule);
    schedule.stopped = true;
    WakeEveryoneLocked(schedule);
  }
  return ended && !schedule.stopped;
}

void EndSchedule() {
  Schedule& schedule = TheSchedule();
  std::lock_guard<std::mutex> lock(schedule.mutex);
  scheduling.store(false, std::memory_order_relaxed);
  schedule.strategy = nullptr;
  schedule.running = -1;
  WakeEveryoneLocked(schedule);
}

std::string ScheduleFinding() {
  Schedule& schedule = TheSchedule();
  std::lock_guard<std::mutex> lock(schedule.mutex);
  return schedule.finding;
}

}  // namespace sdsc::sync

#endif
