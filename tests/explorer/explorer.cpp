#include "tests/explorer/explorer.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <sstream>
#include <thread>
#include <utility>

#include "core/sync_point.h"
#include "tests/support/test_env.h"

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
  BoundedSearch(int preemptions, int maxSteps) : preemptions_(preemptions), maxSteps_(maxSteps) {}

  // Forced choices (step, thread) for a replay, default elsewhere.
  void SetForced(std::map<size_t, int> forced) { forced_ = std::move(forced); }

  void BeginRun() {
    steps_.clear();
    lastWhere_.clear();
    used_ = 0;
    diverged_ = false;
  }

  int Choose(const std::vector<sync::Candidate>& enabled, int current, const std::string& where) override {
    std::map<int, int> rootOf;
    for (const sync::Candidate& c : enabled) rootOf[c.thread] = c.root;
    const int fallback = current >= 0 ? current : enabled.front().thread;
    Step step;
    step.current = current;
    step.where = where;
    step.options.push_back(fallback);
    const bool repeat = current >= 0 && rootOf[current] != current && lastWhere_[current] == where;
    if (current >= 0) lastWhere_[current] = where;
    const bool mayPreempt = current < 0 || (used_ < preemptions_ && !repeat);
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
    if (current >= 0 && next != current) ++used_;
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
  int used_ = 0;
  bool diverged_ = false;
};

// The schedule as its threads' runs: "T0: a, b (x3) | T1: c".
std::string ScheduleText(const std::vector<Step>& steps) {
  std::ostringstream out;
  int shown = -2;
  std::string lastWhere;
  int repeats = 0;
  auto flushRepeats = [&] {
    if (repeats > 1) out << " (x" << repeats << ")";
    repeats = 0;
  };
  for (const Step& step : steps) {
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
      out << " " << step.where << ";";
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

// One run of the scenario under the strategy; the finding of the schedule
// (a deadlock, a hang), empty when its threads all ended.
std::string RunOnce(BoundedSearch& search, const ExploreLimits& limits,
                    const std::function<std::vector<ScenarioThread>()>& makeThreads) {
  std::vector<ScenarioThread> scenario = makeThreads();
  search.BeginRun();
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
