// The library's calls under the explorer: two or three threads of one
// process, each a short sequence of calls on one phone (COM5 of the phone
// simulator), run in every order of their pause points within a bound on
// preemptions. After each order:
//   - every answer is one that some sequential order of the same calls
//     gives (a small model of one phone and its connection below);
//   - no handle outlives its connection: each thread's handle is known to
//     the library exactly when the model still has its connection, with the
//     model's count;
//   - at the phone, no two exchanges overlap on the port, and every
//     OPEN_CARD is matched by one CLOSE_CARD before the card is opened again;
//   - once every connection is disconnected nothing is left: no record, the
//     port free, the card closed, no thread handle open;
//   - and, under the sanitizers, no memory error or data race.
//
// Scenarios that meet a defect of the current code are in the table with
// the defect they find; they run only when SDSC_EXPLORE_KNOWN_DEFECTS=1.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "brevoxa_sm.h"
#include "devices/connection_check.h"
#include "devices/connection_registry.h"
#include "devices/library_state.h"
#include "devices/phone_registry.h"
#include "link/protocol.h"
#include "platform/thread.h"
#include "tests/devices/device_test_support.h"
#include "tests/explorer/explorer.h"
#include "tests/support/test_env.h"

namespace sdsc::test {
namespace {

constexpr char kPort[] = "COM5";
constexpr char kDevice[] = "Symbian:E:-COM5";
// A device name of the phone's port with a drive the phone does not have:
// its card open fails.
constexpr char kOtherDrive[] = "Symbian:X:-COM5";

// The calls a scenario's thread makes, in order.
enum class Op {
  List,             // SDSCListDevs_SM of every port
  Connect,          // SDSCConnectDev_SM(kDevice); the thread holds the handle
  ConnectBadDrive,  // SDSCConnectDev_SM(kOtherDrive), which fails
  Disconnect,       // SDSCDisconnectDev_SM of the thread's handle
  Command,          // SDSCGetSCIOType_SM on the thread's handle
  Liveness,         // the liveness test of the port's connection
  Unplug,           // the simulator's unplug of the phone
  Replug,           // and its replug
  End,              // the library's end (then nothing is admitted)
};

const char* OpName(Op op) {
  switch (op) {
    case Op::List:
      return "list";
    case Op::Connect:
      return "connect";
    case Op::ConnectBadDrive:
      return "connect(bad drive)";
    case Op::Disconnect:
      return "disconnect";
    case Op::Command:
      return "command";
    case Op::Liveness:
      return "liveness";
    case Op::Unplug:
      return "unplug";
    case Op::Replug:
      return "replug";
    case Op::End:
      return "end";
  }
  return "?";
}

// An answer as the model and the check compare it.
std::string CodeText(uint32_t code) {
  if (code == SDSC_SUCCESS) return "ok";
  if (code == SDSC_ERR_NOT_FOUND) return "not found";
  return "error";
}

// ---- The sequential model: one phone on one port and this process's one
// connection of it.
struct Model {
  bool plugged = true;
  // The phone was unplugged since the connection's card was opened: its
  // next check drops it.
  bool stale = false;
  bool ended = false;
  // The live connection's identity (0: the one made before the schedule,
  // then 1, 2, ... in order of creation), -1 for none, and its count.
  int connection = -1;
  int refs = 0;
  int nextConnection = 1;
  // Each thread's handle: the identity of the connection it names.
  std::vector<int> held;
};

struct Outcome {
  Model model;
  std::vector<std::vector<std::string>> answers;
};

void Drop(Model& m) {
  m.connection = -1;
  m.refs = 0;
  m.stale = false;
}

// The outcomes of one call on the state, each a new state and an answer.
std::vector<std::pair<Model, std::string>> Step(const Model& in, size_t thread, Op op) {
  std::vector<std::pair<Model, std::string>> out;
  Model m = in;
  const bool admitted = !m.ended;
  switch (op) {
    case Op::List:
      if (!admitted) return {{m, "not found"}};
      if (m.stale) Drop(m);
      return {{m, m.plugged ? std::string("ok ") + kDevice : "ok"}};
    case Op::Connect:
      if (!admitted) return {{m, "not found"}};
      if (m.stale) Drop(m);
      if (!m.plugged) return {{m, "error"}};
      if (m.connection < 0) {
        m.connection = m.nextConnection++;
        m.refs = 0;
      }
      ++m.refs;
      m.held[thread] = m.connection;
      return {{m, m.connection == 0 ? "ok old" : "ok new"}};
    case Op::ConnectBadDrive:
      if (!admitted) return {{m, "not found"}};
      if (m.stale) Drop(m);
      return {{m, "error"}};
    case Op::Disconnect: {
      if (!admitted) return {{m, "not found"}};
      if (m.connection < 0 || m.held[thread] != m.connection) return {{m, "not found"}};
      const bool last = --m.refs == 0;
      if (!last) return {{m, "ok"}};
      // The last one closes the card; on a phone that has gone the close
      // fails, and the connection is dropped either way.
      const bool closes = m.plugged && !m.stale;
      Drop(m);
      if (closes) return {{m, "ok"}};
      return {{m, "ok"}, {m, "error"}};
    }
    case Op::Command:
      if (!admitted) return {{m, "not found"}};
      if (m.connection < 0 || m.held[thread] != m.connection) return {{m, "not found"}};
      if (m.stale || !m.plugged) return {{m, "error"}, {m, "not found"}};
      return {{m, "ok"}};
    case Op::Liveness:
      if (m.stale) {
        out.push_back({m, "-"});
        Drop(m);
        out.push_back({m, "-"});
        return out;
      }
      return {{m, "-"}};
    case Op::Unplug:
      m.plugged = false;
      if (m.connection >= 0) m.stale = true;
      return {{m, "-"}};
    case Op::Replug:
      m.plugged = true;
      return {{m, "-"}};
    case Op::End: {
      // With no call inside everything is dropped, nothing sent to the
      // phone; with one inside (the one concurrent answer) everything stays
      // for it. No call is admitted afterwards either way.
      m.ended = true;
      out.push_back({m, "false"});
      Drop(m);
      out.push_back({m, "true"});
      return out;
    }
  }
  return out;
}

// Every outcome of every sequential order of the threads' calls.
void Orders(const std::vector<std::vector<Op>>& threads, std::vector<size_t>& next, Outcome& now,
            std::vector<Outcome>& outcomes) {
  bool any = false;
  for (size_t t = 0; t < threads.size(); ++t) {
    if (next[t] == threads[t].size()) continue;
    any = true;
    for (auto& [model, answer] : Step(now.model, t, threads[t][next[t]])) {
      Outcome after = now;
      after.model = model;
      after.answers[t].push_back(answer);
      ++next[t];
      Orders(threads, next, after, outcomes);
      --next[t];
    }
  }
  if (!any) outcomes.push_back(now);
}

// ---- A scenario and one run of it.
struct Scenario {
  const char* name;
  // Connects of kDevice before the schedule; every thread starts holding
  // that handle.
  int connectedBefore;
  std::vector<std::vector<Op>> threads;
  // Empty for a scenario that passes; else the defect of the current code
  // that it finds, and the scenario runs only with
  // SDSC_EXPLORE_KNOWN_DEFECTS=1 (the lead's switch once it is fixed).
  const char* knownDefect;
  int preemptions;
  // A fault of the phone (the simulator's "fault" line) for the schedule,
  // or empty. A scenario with one waits out the phone's real delays in
  // every schedule: it runs only with SDSC_EXPLORE_SLOW=1, within
  // maxSchedules.
  const char* phoneFault = "";
  int maxSchedules = 400;
};

void PrintTo(const Scenario& scenario, std::ostream* out) { *out << scenario.name; }

bool Unplugs(const Scenario& s) {
  for (const auto& thread : s.threads)
    for (Op op : thread)
      if (op == Op::Unplug) return true;
  return false;
}

bool Ends(const Scenario& s) {
  for (const auto& thread : s.threads)
    for (Op op : thread)
      if (op == Op::End) return true;
  return false;
}

// What the threads of one run saw.
struct RunRecord {
  SDSC_HANDLE before = nullptr;
  std::vector<SDSC_HANDLE> handles;
  std::vector<std::vector<std::string>> answers;
};

std::string ListAnswer() {
  std::vector<char> list(512);
  uint32_t length = uint32_t(list.size());
  uint32_t count = 0;
  const uint32_t result = SDSCListDevs_SM(list.data(), &length, &count, SDSC_SCAN_ALL_PORTS, 0);
  if (result != SDSC_SUCCESS) return CodeText(result);
  std::string text = "ok";
  for (size_t at = 0; at < length && list[at] != '\0'; at += std::strlen(&list[at]) + 1)
    text += std::string(" ") + &list[at];
  return text;
}

std::string Perform(RunRecord& run, size_t thread, Op op) {
  SDSC_HANDLE& handle = run.handles[thread];
  switch (op) {
    case Op::List:
      return ListAnswer();
    case Op::Connect: {
      SDSC_HANDLE made = nullptr;
      const uint32_t result = SDSCConnectDev_SM(kDevice, &made);
      if (result != SDSC_SUCCESS) return CodeText(result);
      handle = made;
      return made == run.before ? "ok old" : "ok new";
    }
    case Op::ConnectBadDrive: {
      SDSC_HANDLE made = nullptr;
      return CodeText(SDSCConnectDev_SM(kOtherDrive, &made));
    }
    case Op::Disconnect:
      return CodeText(SDSCDisconnectDev_SM(handle));
    case Op::Command: {
      uint32_t type = 0;
      return CodeText(SDSCGetSCIOType_SM(handle, &type));
    }
    case Op::Liveness:
      TestConnectionLiveness(kPort);
      return "-";
    case Op::Unplug:
      PhoneSim::Instance().Do(std::string("unplug ") + kPort);
      return "-";
    case Op::Replug:
      PhoneSim::Instance().Do(std::string("replug ") + kPort);
      return "-";
    case Op::End:
      return EndLibraryState() ? "true" : "false";
  }
  return "?";
}

std::string Join(const std::vector<std::vector<std::string>>& answers, const std::vector<std::vector<Op>>& threads) {
  std::string text;
  for (size_t t = 0; t < answers.size(); ++t) {
    text += (t ? " | T" : "T") + std::to_string(t) + ":";
    for (size_t i = 0; i < answers[t].size(); ++i)
      text += std::string(" ") + OpName(threads[t][i]) + "=" + answers[t][i] + ";";
  }
  return text;
}

// At the phone: no two exchanges overlap, and (unless the phone was
// unplugged, which restarts its agent) the card's opens and closes pair up.
// cardOpen: whether the card is open at the start; updated.
std::string CheckWire(const std::vector<WireMessage>& log, bool checkCard, bool* cardOpen) {
  // The shortest read time of an exchange, the probe's.
  constexpr uint64_t kReadTimeMicros = 1000000;
  bool awaiting = false;
  uint64_t sentAt = 0;
  uint32_t pending = 0;
  for (const WireMessage& message : log) {
    if (message.direction == WireMessage::Direction::FromLibrary) {
      if (message.kind == WireMessage::Kind::Raw)
        return "bytes from the library that are no message (two exchanges mixed?)";
      if (message.kind == WireMessage::Kind::Frame && !message.digestOk)
        return "a frame with a bad digest from the library";
      if (message.kind == WireMessage::Kind::Resend) continue;
      // A request that had no answer within a read time (the phone was
      // slow) may be followed by the next; one sooner overlaps it.
      if (awaiting && message.micros < sentAt + kReadTimeMicros)
        return "a request sent before the answer to the one before it (two exchanges overlap)";
      awaiting = true;
      sentAt = message.micros;
      pending = message.kind == WireMessage::Kind::Frame ? message.command : 0;
      if (checkCard && pending == SDSC_CMD_OPEN_CARD && *cardOpen) return "OPEN_CARD sent while the card is open";
      if (checkCard && pending == SDSC_CMD_CLOSE_CARD && !*cardOpen)
        return "CLOSE_CARD sent for a card that is not open";
    } else {
      awaiting = false;
      if (message.kind != WireMessage::Kind::Frame || message.bytes.size() < 8) continue;
      const uint32_t status = LoadLe32(message.bytes.data() + 4);
      if (pending == SDSC_CMD_OPEN_CARD && message.command == SDSC_CMD_OPEN_CARD && status == 0) *cardOpen = true;
      if (pending == SDSC_CMD_CLOSE_CARD && message.command == SDSC_CMD_CLOSE_CARD && status == 0) *cardOpen = false;
    }
  }
  return "";
}

class LibraryScenario : public DeviceTest, public testing::WithParamInterface<Scenario> {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    NameResource(ResourceOf(ConnectionRegistryLock()), "connection registry");
    NameResource(ResourceOf(PhoneRegistryLock()), "phone registry");
  }

  static std::string ResourceOf(const void* lock) {
    char text[32];
    std::snprintf(text, sizeof text, "lock@%p", lock);
    return text;
  }
};

// The scenarios that the Windows build runs under Wine, where a schedule
// costs up to twice what it costs natively (all fifteen: about 130 s in
// each Windows configuration). Between them they meet every waiting
// primitive of the Win32 layer (critical sections, conditions, named
// mutexes, the scan threads' starts and joins) in connects, disconnects,
// card commands, a listing and an unplug, within about 25 s.
// SDSC_EXPLORE_ALL=1 runs every scenario there.
bool RunsUnderWine(const Scenario& s) {
  for (const char* name : {"ConnectBesideConnect", "CommandBesideLastDisconnect", "LastDisconnectDuringCommand",
                           "ConnectBesideUnplugAndListing"}) {
    if (std::strcmp(s.name, name) == 0) return true;
  }
  return false;
}

TEST_P(LibraryScenario, EveryOrderGivesASequentialAnswer) {
  const Scenario& s = GetParam();
  if (IsWindowsBuild() && !RunsUnderWine(s) && GetEnv("SDSC_EXPLORE_ALL") != "1")
    GTEST_SKIP() << "one of the scenarios left to the native builds under Wine; SDSC_EXPLORE_ALL=1 runs it";
  if (s.knownDefect[0] != '\0' && GetEnv("SDSC_EXPLORE_KNOWN_DEFECTS") != "1")
    GTEST_SKIP() << "finds a known defect (" << s.knownDefect << "); SDSC_EXPLORE_KNOWN_DEFECTS=1 runs it";
  const bool slow = s.phoneFault[0] != '\0';
  if (slow && GetEnv("SDSC_EXPLORE_SLOW") != "1")
    GTEST_SKIP() << "waits out the phone's delays in every schedule; SDSC_EXPLORE_SLOW=1 runs it";

  const size_t threadCount = s.threads.size();
  std::vector<Outcome> outcomes;
  {
    Outcome start;
    start.model.held.assign(threadCount, s.connectedBefore > 0 ? 0 : -1);
    if (s.connectedBefore > 0) {
      start.model.connection = 0;
      start.model.refs = s.connectedBefore;
    }
    start.answers.resize(threadCount);
    std::vector<size_t> next(threadCount, 0);
    Orders(s.threads, next, start, outcomes);
  }
  const bool checkCard = !Unplugs(s) && !Ends(s);

  auto run = std::make_shared<RunRecord>();
  auto setUp = [&] {
    RemoveAllConnections();
    RemoveAllPhoneRecords();
    Sim().Reset();
    Sim().Do(std::string("phone ") + kPort);
    run->before = nullptr;
    for (int i = 0; i < s.connectedBefore; ++i) ASSERT_EQ(SDSCConnectDev_SM(kDevice, &run->before), SDSC_SUCCESS);
    run->handles.assign(threadCount, run->before);
    run->answers.assign(threadCount, {});
    if (slow) Sim().Do(s.phoneFault);
    Sim().ClearLog(kPort);
  };
  auto makeThreads = [&] {
    std::vector<ScenarioThread> threads;
    for (size_t t = 0; t < threadCount; ++t) {
      threads.push_back({"T" + std::to_string(t), [run, t, ops = s.threads[t]] {
                           for (Op op : ops) run->answers[t].push_back(Perform(*run, t, op));
                         }});
    }
    return threads;
  };
  auto check = [&]() -> std::string {
    std::string failure;
    // The answers and what the library still knows, against the model.
    std::vector<const Outcome*> matching;
    for (const Outcome& outcome : outcomes)
      if (outcome.answers == run->answers) matching.push_back(&outcome);
    if (matching.empty()) failure = "answers no sequential order gives: " + Join(run->answers, s.threads);
    const bool restart = Ends(s);
    if (restart) StartLibraryState();
    if (failure.empty()) {
      bool known = false;
      for (const Outcome* outcome : matching) {
        bool same = true;
        for (size_t t = 0; t < threadCount; ++t) {
          uint32_t refs = 0;
          const uint32_t found = GetConnectionRefCount(run->handles[t], &refs);
          const Model& m = outcome->model;
          const bool live = m.held[t] >= 0 && m.held[t] == m.connection;
          if (live ? (found != SDSC_SUCCESS || int(refs) != m.refs) : found != SDSC_ERR_NOT_FOUND) same = false;
        }
        known = known || same;
      }
      if (!known) failure = "a handle the library still knows (or has forgotten) against every sequential order";
    }
    // The phone's side.
    bool cardOpen = s.connectedBefore > 0;
    if (failure.empty()) failure = CheckWire(Sim().Log(kPort), checkCard, &cardOpen);
    // Every connection given back: nothing is left.
    for (size_t t = 0; t < threadCount; ++t) {
      uint32_t refs = 0;
      while (GetConnectionRefCount(run->handles[t], &refs) == SDSC_SUCCESS && refs > 0) {
        if (SDSCDisconnectDev_SM(run->handles[t]) != SDSC_SUCCESS) break;
      }
    }
    if (failure.empty() && IsPortConnected(kPort)) failure = "a connection left after the last disconnect";
    if (failure.empty() && platform::GetThreadCounts().open != 0) failure = "a thread handle left open";
    const std::string state = Sim().Do(std::string("state ") + kPort);
    const bool plugged = state.find("plugged=1") != std::string::npos;
    if (failure.empty() && plugged && !Ends(s) && state.find("open= ") == std::string::npos)
      failure = "the card still open at the phone after the last disconnect (" + state + ")";
    if (failure.empty() && plugged && TryOpenPort(kPort) != 0)
      failure = "the port still held after the last disconnect";
    if (!failure.empty()) failure += "\n  answers: " + Join(run->answers, s.threads);
    return failure;
  };

  ExploreLimits limits;
  limits.preemptions = s.preemptions;
  limits.maxSchedules = s.maxSchedules;
  const ExploreReport report = Explore(limits, setUp, makeThreads, check);
  RecordProperty("schedules", report.schedules);
  std::printf("%s: %s\n", s.name, Describe(report).c_str());
  EXPECT_EQ(report.failure, "") << Describe(report);
  // A slow scenario's orders are tried up to its bound on schedules.
  if (!slow) {
    EXPECT_TRUE(report.complete) << Describe(report);
  }
}

using T = std::vector<Op>;

// clang-format off
const Scenario kScenarios[] = {
    // Calls that meet without a defect of the current code.
    {"ConnectBesideConnect", 0, {T{Op::Connect}, T{Op::Connect}}, "", 1},
    {"NotLastDisconnectBesideListing", 2, {T{Op::Disconnect}, T{Op::List}}, "", 1},
    {"CommandBesideListing", 1, {T{Op::Command}, T{Op::List}}, "", 1},
    {"CommandBesideLiveness", 1, {T{Op::Command}, T{Op::Liveness}}, "", 1},
    {"LastDisconnectBesideLiveness", 1, {T{Op::Disconnect}, T{Op::Liveness}}, "", 1},
    {"LastDisconnectBesideRepeatedConnect", 1, {T{Op::Disconnect}, T{Op::Connect}}, "", 1},
    {"ListingBesideTheEnd", 0, {T{Op::List}, T{Op::End}}, "", 1},
    {"CommandAndNotLastDisconnectBesideLiveness", 2, {T{Op::Command}, T{Op::Disconnect}, T{Op::Liveness}}, "", 1},
    {"UnplugAndReplugBesideListing", 0, {T{Op::List}, T{Op::Unplug, Op::Replug}}, "", 1},
    // A connect while the listing's card query waits for a phone that is
    // slow to answer it (beyond the probe's read time).
    {"ConnectDuringASlowCardQuery", 0, {T{Op::List}, T{Op::Connect}}, "", 1, "fault COM5 query delay=1600 times=1",
     12},
    // Each found a defect of the code before the port table: a last
    // disconnect meeting a listing answered NOT_FOUND; a last disconnect
    // during a card command answered 0 and a connect right after it 5; and
    // that disconnect sent no CLOSE_CARD.
    {"LastDisconnectBesideListing", 1, {T{Op::Disconnect}, T{Op::List}}, "", 1},
    {"LastDisconnectDuringCommand", 1, {T{Op::Command}, T{Op::Disconnect, Op::Connect}}, "", 1},
    {"CommandBesideLastDisconnect", 1, {T{Op::Command}, T{Op::Disconnect}}, "", 1},
    // Each found a defect of the code before the port table's passages and
    // the listing's wait for a connect under way: a scan that freed the
    // channel of a connect's opening record, then listed the connect's
    // device with the phone unplugged; a listing during a connect's probe or
    // card open that left the phone out; and one that listed the device
    // name of a connect that then failed.
    {"ConnectBesideUnplugAndListing", 0, {T{Op::Connect}, T{Op::Unplug, Op::List}}, "", 1},
    {"ListingBesideConnect", 0, {T{Op::List}, T{Op::Connect}}, "", 1},
    {"ListingBesideFailingConnect", 0, {T{Op::List}, T{Op::ConnectBadDrive}}, "", 1},
    // The listing scans and queries without the list mutex: a connect and
    // its last disconnect may both run between its scan and its answer.
    {"ListingBesideConnectAndLastDisconnect", 0, {T{Op::List}, T{Op::Connect, Op::Disconnect}}, "", 1},
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(Scenarios, LibraryScenario, testing::ValuesIn(kScenarios),
                         [](const testing::TestParamInfo<Scenario>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace sdsc::test
