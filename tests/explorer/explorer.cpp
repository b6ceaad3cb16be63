#include "tests/explorer/explorer.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#endif

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "core/sync_point.h"
#include "tests/support/test_env.h"

#if !defined(_WIN32)
// The sanitizers' runtime, when linked in: called as a report ends the
// program.
extern "C" void __sanitizer_set_death_callback(void (*callback)(void)) __attribute__((weak));
#endif

namespace sdsc::test {

namespace {

// One decision of a schedule: the threads tried there (the default first)
// and the one that ran.
struct Step {
  std::vector<int> options;
  size_t chosen = 0;
  int current = -1;
  std::string where;
};

// Depth first over the decisions: a run replays a prefix of choices, then
// takes the default (the thread that reached the point, else the lowest
// that can go on) at every later decision.
class BoundedSearch : public sync::Strategy {
 public:
  static constexpr int kFairSteps = 3000;
  static constexpr int kRunPoints = 6;
  static constexpr int kHelperRunPoints = 1;

  BoundedSearch(int preemptions, int maxSteps) : preemptions_(preemptions), maxSteps_(maxSteps) {}

  // Forced choices (step, thread) for a replay, default elsewhere.
  void SetForced(std::map<size_t, int> forced) { forced_ = std::move(forced); }

  void BeginRun() {
    steps_.clear();
    lastWhere_.clear();
    sameInRow_.clear();
    used_ = 0;
    run_ = 0;
    lastRan_.clear();
    diverged_ = false;
  }

  int Choose(const std::vector<sync::Candidate>& enabled, const sync::Candidate& reached, bool reachedEnabled,
             const std::string& where) override {
    const int current = reachedEnabled ? reached.thread : -1;
    // The default: the thread that reached the point, else the lowest of
    // its call that can go on, else the lowest of all.
    int fallback = enabled.front().thread;
    bool callGoesOn = false;
    for (const sync::Candidate& c : enabled) {
      if (c.root != reached.root) continue;
      if (!callGoesOn || c.thread == current) fallback = c.thread;
      callGoesOn = true;
      if (c.thread == current) break;
    }
    if (current >= 0) fallback = current;
    // Fairness: a thread that has run kFairSteps decisions in a row while
    // another could go on (a retry loop that waits for another thread's
    // progress) gives the turn to the one that has waited longest. Not a
    // preemption: any real scheduler would let the other run.
    const bool unfair = current >= 0 && enabled.size() > 1 && run_ >= kFairSteps;
    if (unfair) {
      for (const sync::Candidate& c : enabled) {
        if (c.thread == current) continue;
        if (fallback == current || lastRan_[c.thread] < lastRan_[fallback]) fallback = c.thread;
      }
    }
    std::map<int, int> rootOf;
    for (const sync::Candidate& c : enabled) rootOf[c.thread] = c.root;
    Step step;
    step.current = reached.thread;
    step.where = where;
    step.options.push_back(fallback);
    // A run of one point (a loop over ports, each under the registry's
    // lock and its own entry's) is preempted at its first kRunPoints only.
    bool repeat = false;
    if (current >= 0) {
      // Taking and letting go of one lock are one point of the run, and
      // the in-process locks and conditions are one kind of point: a loop
      // over the port table meets a different entry's lock each time.
      std::string key = where;
      for (const char* verb : {"took ", "released "}) {
        if (key.rfind(verb, 0) == 0) key = key.substr(std::strlen(verb));
      }
      if (key.rfind("lock@", 0) == 0 || key.rfind("condition@", 0) == 0) key = "in-process lock";
      int& sameInRow = sameInRow_[current];
      sameInRow = lastWhere_[current] == key ? sameInRow + 1 : 1;
      repeat = sameInRow > (reached.root == current ? kRunPoints : kHelperRunPoints);
      lastWhere_[current] = key;
    }
    // Another call's thread instead of the default is a preemption when
    // the reaching thread's call could have gone on.
    const bool preempts = callGoesOn;
    const bool mayPreempt = !unfair && (!preempts || (used_ < preemptions_ && !repeat));
    if (mayPreempt && int(steps_.size()) < maxSteps_) {
      // The lowest thread of each other call.
      std::map<int, int> firstOfRoot;
      for (const sync::Candidate& c : enabled) {
        if (c.root == rootOf[fallback]) continue;
        if (firstOfRoot.count(c.root) == 0) firstOfRoot[c.root] = c.thread;
      }
      for (const auto& [root, thread] : firstOfRoot) step.options.push_back(thread);
    }
    const size_t depth = steps_.size();
    int wanted = -1;
    if (depth < prefix_.size()) wanted = prefix_[depth];
    auto forced = forced_.find(depth);
    if (forced != forced_.end()) wanted = forced->second;
    if (wanted >= 0) {
      bool found = false;
      for (size_t i = 0; i < step.options.size(); ++i) {
        if (step.options[i] == wanted) {
          step.chosen = i;
          found = true;
        }
      }
      if (!found) diverged_ = true;
    }
    const int next = step.options[step.chosen];
    if (step.chosen != 0 && preempts) ++used_;
    run_ = next == current ? run_ + 1 : 0;
    lastRan_[next] = steps_.size();
    steps_.push_back(step);
    return next;
  }

  // The next prefix to run; false when every order within the bound ran.
  bool Backtrack() {
    while (!steps_.empty()) {
      Step& last = steps_.back();
      if (last.chosen + 1 < last.options.size()) {
        prefix_.clear();
        for (size_t i = 0; i + 1 < steps_.size(); ++i) prefix_.push_back(steps_[i].options[steps_[i].chosen]);
        prefix_.push_back(last.options[last.chosen + 1]);
        return true;
      }
      steps_.pop_back();
    }
    return false;
  }

  bool Diverged() const { return diverged_; }
  const std::vector<Step>& Steps() const { return steps_; }

 private:
  int preemptions_;
  int maxSteps_;
  std::vector<int> prefix_;
  std::map<size_t, int> forced_;
  std::vector<Step> steps_;
  std::map<int, std::string> lastWhere_;
  std::map<int, int> sameInRow_;
  std::map<int, size_t> lastRan_;
  int run_ = 0;
  int used_ = 0;
  bool diverged_ = false;
};

std::map<std::string, std::string>& ResourceNames() {
  static std::map<std::string, std::string> names;
  return names;
}

std::string Readable(std::string where) {
  for (const auto& [resource, name] : ResourceNames()) {
    for (size_t at = where.find(resource); at != std::string::npos; at = where.find(resource, at + name.size()))
      where.replace(at, resource.size(), name);
  }
  return where;
}

// The schedule as its threads' runs: "T0: a, b (x3) | T1: c".
std::string ScheduleText(const std::vector<Step>& steps) {
  std::ostringstream out;
  int shown = -2;
  std::string lastWhere;
  int repeats = 0;
  auto flushRepeats = [&] {
    if (repeats > 1) out << " (x" << repeats << ")";
    if (repeats > 0) out << ";";
    repeats = 0;
  };
  for (size_t i = 0; i < steps.size(); ++i) {
    Step step = steps[i];
    // A lock taken and let go with no switch between shows as one point.
    if (step.where.rfind("took ", 0) == 0 && step.options[step.chosen] == step.current && i + 1 < steps.size() &&
        steps[i + 1].current == step.current && steps[i + 1].where == "released " + step.where.substr(5)) {
      step = steps[++i];
      step.where = "used " + step.where.substr(9);
    }
    const int running = step.current;
    if (running != shown) {
      flushRepeats();
      out << (shown == -2 ? "" : "\n") << "  " << (running >= 0 ? "T" + std::to_string(running) : "--") << ":";
      shown = running;
      lastWhere.clear();
    }
    if (step.where == lastWhere) {
      ++repeats;
    } else {
      flushRepeats();
      out << " " << Readable(step.where);
      lastWhere = step.where;
      repeats = 1;
    }
    const int next = step.options[step.chosen];
    if (next != running) {
      flushRepeats();
      out << " -> T" << next;
    }
  }
  flushRepeats();
  return out.str();
}

// The choices that differ from the default: "step:thread,...".
std::string ReplayText(const std::vector<Step>& steps) {
  std::string text;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].chosen == 0) continue;
    if (!text.empty()) text += ",";
    text += std::to_string(i) + ":" + std::to_string(steps[i].options[steps[i].chosen]);
  }
  return text;
}

std::map<size_t, int> ParseReplay(const std::string& text) {
  std::map<size_t, int> forced;
  std::istringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const size_t colon = item.find(':');
    if (colon == std::string::npos) continue;
    forced[size_t(std::strtoul(item.substr(0, colon).c_str(), nullptr, 10))] =
        int(std::strtol(item.substr(colon + 1).c_str(), nullptr, 10));
  }
  return forced;
}

// The search of the schedule under way, for a crash's report.
std::atomic<BoundedSearch*> underWay{nullptr};

void PrintScheduleUnderWay(const char* what) {
  BoundedSearch* search = underWay.exchange(nullptr);
  if (search == nullptr) return;
  // Not safe in a signal handler in general; the program ends here anyway
  // and the other threads are parked in the scheduler.
  std::fprintf(stderr, "explorer: %s during this schedule:\n%s\nreplay: SDSC_EXPLORE_REPLAY=%s\n", what,
               ScheduleText(search->Steps()).c_str(), ReplayText(search->Steps()).c_str());
  std::fflush(stderr);
}

void OnCrash(int signal) {
  PrintScheduleUnderWay(signal == SIGABRT ? "abort" : "fault");
  std::signal(signal, SIG_DFL);
  std::raise(signal);
}

#if defined(_WIN32)
// The filter that was in place before ours (the C runtime's).
LPTOP_LEVEL_EXCEPTION_FILTER previousFilter = nullptr;

// An exception that no handler took, on any thread: the schedule under way
// is printed, and the program ends with the exception's code, without the
// debugger that the system would start next (it would wait on threads
// parked in the scheduler). Outside a schedule the filter before ours
// decides.
LONG WINAPI OnUnhandledException(EXCEPTION_POINTERS* exception) {
  if (underWay.load() == nullptr)
    return previousFilter != nullptr ? previousFilter(exception) : EXCEPTION_CONTINUE_SEARCH;
  char what[48];
  std::snprintf(what, sizeof what, "fault (exception 0x%08lx)",
                static_cast<unsigned long>(exception->ExceptionRecord->ExceptionCode));
  PrintScheduleUnderWay(what);
  return EXCEPTION_EXECUTE_HANDLER;
}

void WatchForCrashes() {
  static const bool installed = [] {
    previousFilter = ::SetUnhandledExceptionFilter(OnUnhandledException);
    // abort() raises SIGABRT in the C runtime, before any exception.
    std::signal(SIGABRT, OnCrash);
    return true;
  }();
  (void)installed;
}
#else
void OnSanitizerDeath() { PrintScheduleUnderWay("a sanitizer's report"); }

void WatchForCrashes() {
  static const bool installed = [] {
    if (__sanitizer_set_death_callback != nullptr) __sanitizer_set_death_callback(OnSanitizerDeath);
    for (int signal : {SIGSEGV, SIGBUS, SIGABRT, SIGFPE, SIGILL}) {
      // A sanitizer's own handler stays: it reports, then calls the death
      // callback.
      struct sigaction current {};
      if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler != SIG_DFL) continue;
      std::signal(signal, OnCrash);
    }
    return true;
  }();
  (void)installed;
}
#endif

// One run of the scenario under the strategy; the finding of the schedule
// (a deadlock, a hang), empty when its threads all ended.
std::string RunOnce(BoundedSearch& search, const ExploreLimits& limits,
                    const std::function<std::vector<ScenarioThread>()>& makeThreads) {
  std::vector<ScenarioThread> scenario = makeThreads();
  search.BeginRun();
  WatchForCrashes();
  underWay = &search;
  sync::BeginSchedule(&search);
  std::vector<std::thread> threads;
  auto done = std::make_shared<std::atomic<size_t>>(0);
  for (ScenarioThread& thread : scenario) {
    const int token = sync::AddScheduledThread();
    threads.emplace_back([token, done, body = thread.body] {
      sync::ThreadBeginsAs(token);
      body();
      sync::ThreadEnds();
      ++*done;
    });
  }
  sync::StartSchedule();
  bool ended = sync::AwaitScheduleEnd(limits.scheduleLimitMs);
  std::string finding = sync::ScheduleFinding();
  sync::EndSchedule();
  underWay = nullptr;
  // Threads that give up once the schedule has stopped (a deadlock of the
  // explorer's own tests) end soon after.
  for (int wait = 0; !ended && wait < 200 && *done < threads.size(); ++wait)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  if (!ended && *done == threads.size()) ended = true;
  if (!ended) {
    // The threads stay where the deadlock or hang holds them: the process
    // cannot go on, so the finding is told here and the program ends.
    std::fprintf(stderr, "explorer: %s\nschedule:\n%s\nreplay: SDSC_EXPLORE_REPLAY=%s\n", finding.c_str(),
                 ScheduleText(search.Steps()).c_str(), ReplayText(search.Steps()).c_str());
    std::fflush(stderr);
    for (std::thread& thread : threads) thread.detach();
    std::_Exit(1);
  }
  for (std::thread& thread : threads) thread.join();
  if (int(search.Steps().size()) >= limits.maxSteps) return "more than " + std::to_string(limits.maxSteps) + " steps";
  return finding;
}

}  // namespace

ExploreReport Explore(const ExploreLimits& limits, const std::function<void()>& setUp,
                      const std::function<std::vector<ScenarioThread>()>& makeThreads,
                      const std::function<std::string()>& check) {
  ExploreReport report;
  BoundedSearch search(limits.preemptions, limits.maxSteps);
  const std::string replay = GetEnv("SDSC_EXPLORE_REPLAY");
  if (!replay.empty()) search.SetForced(ParseReplay(replay));
  for (;;) {
    setUp();
    std::string failure = RunOnce(search, limits, makeThreads);
    ++report.schedules;
    if (failure.empty()) failure = check();
    if (failure.empty() && search.Diverged())
      failure = "the replayed choices were not all open: the scenario is not deterministic";
    if (!failure.empty()) {
      report.failure = failure;
      report.schedule = ScheduleText(search.Steps());
      report.replay = ReplayText(search.Steps());
      return report;
    }
    if (!replay.empty()) break;
    if (!search.Backtrack()) {
      report.complete = true;
      break;
    }
    if (report.schedules >= limits.maxSchedules) break;
  }
  return report;
}

void NameResource(const std::string& resource, const std::string& name) { ResourceNames()[resource] = name; }

std::string Describe(const ExploreReport& report) {
  std::ostringstream out;
  out << report.schedules << " schedule(s)" << (report.complete ? ", every order within the bound" : "");
  if (!report.failure.empty()) {
    out << "\nfailed: " << report.failure << "\nschedule (thread: points reached; -> the thread that ran next):\n"
        << report.schedule << "\nreplay: SDSC_EXPLORE_REPLAY=" << report.replay;
  }
  return out.str();
}

}  // namespace sdsc::test
