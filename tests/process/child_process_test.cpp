/*
 * Runs a real second process and checks ChildProcess from the parent's side: arguments, lines in
 * both directions, exit codes, time-outs and forced ending. Tests that need a live helper wait for
 * its "ready" line first, so the next step cannot meet a process that is still starting. Each test
 * owns its ChildProcess, and only the helper's path is shared.
 */
#include "tests/support/child_process.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace sdsc::test {
namespace {

const std::string& Helper() {
  static const std::string path = HelperPath("child_process_helper");
  return path;
}

TEST(ChildProcessTest, ExitCodeReachesTheParent) {
  for (int code : {0, 1, 3, 42, 255}) {
    ChildProcess child;
    ASSERT_TRUE(child.Start(Helper(), {"exit", std::to_string(code)})) << Helper();
    EXPECT_TRUE(child.WaitForLine("ready"));
    EXPECT_EQ(child.Wait(), code);
    EXPECT_FALSE(child.Running());
    EXPECT_EQ(child.ExitCode(), code);
  }
}

TEST(ChildProcessTest, ArgumentsArriveUnchanged) {
  const std::vector<std::string> args = {
      "plain", "with space", "quote\"inside", "trailing\\", "back\\\\slash \"q\"", "tab\there", "COM5"};
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  ChildProcess child;
  ASSERT_TRUE(child.Start(Helper(), all));
  for (const std::string& expected : args) {
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line));
    EXPECT_EQ(line, expected);
  }
  EXPECT_TRUE(child.WaitForLine("end"));
  EXPECT_EQ(child.Wait(), 0);
}

TEST(ChildProcessTest, LinesGoBothWays) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(Helper(), {"echo"}));
  ASSERT_TRUE(child.WaitForLine("ready"));
  // The empty text proves that a blank line arrives as a line and is not taken for end of input.
  for (const char* text : {"hold COM5", "release", ""}) {
    ASSERT_TRUE(child.WriteLine(text));
    std::string line;
    ASSERT_TRUE(child.ReadLine(&line));
    EXPECT_EQ(line, text);
  }
  // End of input is what ends the helper's echo loop; with the pipe left open it would keep
  // reading and Wait could not see exit code 0.
  child.CloseInput();
  EXPECT_EQ(child.Wait(), 0);
  std::string line;
  EXPECT_FALSE(child.ReadLine(&line, 100));
}

TEST(ChildProcessTest, WaitTimesOutAndKillEndsTheChild) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(Helper(), {"hang"}));
  ASSERT_TRUE(child.WaitForLine("ready"));
  EXPECT_EQ(child.Wait(50), -1);
  EXPECT_TRUE(child.Running());
  std::string line;
  EXPECT_FALSE(child.ReadLine(&line, 50));
  child.Kill();
  EXPECT_FALSE(child.Running());
  // 137 is 128 + 9, the shell convention for a process ended by SIGKILL, expected here without any
  // platform condition.
  EXPECT_EQ(child.ExitCode(), 137);
  EXPECT_FALSE(child.WriteLine("too late"));
}

TEST(ChildProcessTest, DestructionEndsARunningChild) {
  auto child = std::make_unique<ChildProcess>();
  ASSERT_TRUE(child->Start(Helper(), {"hang"}));
  ASSERT_TRUE(child->WaitForLine("ready"));
  child.reset();  // kills and waits; the test would hang otherwise
}

TEST(ChildProcessTest, AMissingProgramDoesNotStart) {
  ChildProcess child;
  EXPECT_FALSE(child.Start(HelperPath("no_such_helper")));
  EXPECT_FALSE(child.Running());
  EXPECT_EQ(child.Wait(), -1);
}

TEST(ChildProcessTest, OneChildAtATime) {
  ChildProcess child;
  ASSERT_TRUE(child.Start(Helper(), {"exit", "0"}));
  // The first helper may already have ended by itself, so the refusal has to last until Wait
  // collects it.
  EXPECT_FALSE(child.Start(Helper(), {"exit", "1"}));
  EXPECT_EQ(child.Wait(), 0);
  // Once it has ended the object can start another.
  ASSERT_TRUE(child.Start(Helper(), {"exit", "4"}));
  EXPECT_EQ(child.Wait(), 4);
}

}  // namespace
}  // namespace sdsc::test
