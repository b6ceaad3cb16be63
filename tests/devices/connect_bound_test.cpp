// A connect of a good phone waits only for that phone: beside phones of one
// scan group that are slow, silent or wedged in the probe, and beside other
// processes that list in loops (each listing probing those phones for up to
// a probe's read time), this process connects and disconnects the good
// phone within about one probe's time. Before, each listing held the list
// mutex across its whole scan, and a connect waited about one listing per
// lister (5.9 s beside four).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "brevoxa_sm.h"
#include "tests/devices/device_test_support.h"
#include "tests/support/child_process.h"

namespace sdsc::test {
namespace {

constexpr char kGoodDevice[] = "Symbian:E:-COM5";
// Far above the one probe's time (1.5 s) that a connect may wait for
// another process's probe of its port, far below what a wait for whole
// listings took.
constexpr auto kBound = std::chrono::seconds(3);
constexpr int kRounds = 4;
// Under Wine each process is a Wine process of its own, so fewer.
#if defined(_WIN32)
constexpr int kListers = 2;
#else
constexpr int kListers = 8;
#endif

struct BoundCase {
  const char* what;
  // The misbehaving phones' ports, of one scan group.
  std::vector<int> ports;
};

void PrintTo(const BoundCase& c, std::ostream* out) { *out << c.what; }

std::vector<int> GroupPorts(int first, int count) {
  std::vector<int> ports;
  for (int i = 0; i < count; ++i) ports.push_back(first + 16 * i);
  return ports;
}

class ConnectBound : public DeviceTest, public testing::WithParamInterface<BoundCase> {
 protected:
  // Slow (answers late within the probe's read time), silent, or wedged
  // (answers the link word, never the name word), in turn.
  void AddMisbehavingPhone(int port, int kind) {
    const std::string name = "COM" + std::to_string(port);
    if (kind == 1) {
      Sim().Do("silent " + name);
      return;
    }
    Sim().Do("phone " + name);
    Sim().Do("fault " + name + (kind == 0 ? " probe-link delay=1200" : " probe-name silent"));
  }
};

TEST_P(ConnectBound, AGoodPhoneConnectsWithinAProbesTimeBesideListers) {
  const BoundCase& c = GetParam();
  Sim().Do("phone COM5");
  for (size_t i = 0; i < c.ports.size(); ++i) AddMisbehavingPhone(c.ports[i], int(i % 3));

  std::vector<std::unique_ptr<ChildProcess>> listers;
  for (int i = 0; i < kListers; ++i) {
    listers.push_back(std::make_unique<ChildProcess>());
    ASSERT_TRUE(listers.back()->Start(HelperPath("device_peer")));
    ASSERT_TRUE(listers.back()->WaitForLine("ready"));
    ASSERT_TRUE(listers.back()->WriteLine("list-loop"));
    ASSERT_TRUE(listers.back()->WaitForLine("listing"));
  }
  // Every lister has listed once: all of them list in loops now. (What
  // each lists varies: a slow phone that other listers keep probing for
  // longer than a listing waits for its port is left out, and the list can
  // then outgrow the size asked for just before.)
  for (auto& lister : listers) {
    std::string line;
    ASSERT_TRUE(lister->ReadLine(&line, 60000));
    EXPECT_EQ(line.rfind("listed ", 0), 0u) << line;
  }

  using Clock = std::chrono::steady_clock;
  Clock::duration worstConnect{};
  Clock::duration worstDisconnect{};
  for (int round = 0; round < kRounds; ++round) {
    SDSC_HANDLE handle = nullptr;
    const auto start = Clock::now();
    ASSERT_EQ(SDSCConnectDev_SM(kGoodDevice, &handle), SDSC_SUCCESS) << "round " << round;
    const auto connected = Clock::now();
    ASSERT_EQ(SDSCDisconnectDev_SM(handle), SDSC_SUCCESS) << "round " << round;
    const auto disconnected = Clock::now();
    worstConnect = std::max(worstConnect, connected - start);
    worstDisconnect = std::max(worstDisconnect, disconnected - connected);
  }
  for (auto& lister : listers) lister->Kill();

  const auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  std::printf("%s, %d listers: worst connect %lld ms, worst disconnect %lld ms\n", c.what, kListers,
              static_cast<long long>(ms(worstConnect)), static_cast<long long>(ms(worstDisconnect)));
  EXPECT_LT(worstConnect, kBound);
  EXPECT_LT(worstDisconnect, kBound);
}

INSTANTIATE_TEST_SUITE_P(Phones, ConnectBound,
                         testing::Values(BoundCase{"FourOfTheGoodPhonesGroup", GroupPorts(21, 4)},
                                         BoundCase{"SixteenOfOneGroup", GroupPorts(6, 16)}),
                         [](const testing::TestParamInfo<BoundCase>& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace sdsc::test
