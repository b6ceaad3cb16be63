// Lock files of one test program in a directory of its own, so that test
// programs running at the same time never share a named mutex's file: from
// the first test to the last, SDSC_LOCK_DIR names "locks" in a new
// temporary directory, Root(), which is removed at the end (POSIX; Windows'
// named mutexes have no files). A death test's child runs the program
// again: it finds its parent's directory in SDSC_TEST_LOCK_ROOT and uses
// it, and leaves it to the parent to remove (the child dies before any
// tear-down). A test program registers it once:
//   const auto* const lockDirectory = testing::AddGlobalTestEnvironment(new test::LockDirectory);
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace sdsc::test {

class LockDirectory : public testing::Environment {
 public:
  void SetUp() override {
#ifndef _WIN32
    if (const char* parents = std::getenv("SDSC_TEST_LOCK_ROOT"); parents != nullptr && *parents != '\0') {
      root_ = parents;
      owner_ = false;
    } else {
      char pattern[] = "/tmp/sdsc-mutex-test-XXXXXX";
      ASSERT_NE(mkdtemp(pattern), nullptr);
      root_ = pattern;
      owner_ = true;
      setenv("SDSC_TEST_LOCK_ROOT", root_.c_str(), 1);
    }
    setenv("SDSC_LOCK_DIR", (root_ + "/locks").c_str(), 1);
#endif
  }
  void TearDown() override {
    if (owner_ && !root_.empty()) std::system(("rm -rf '" + root_ + "'").c_str());
  }
  static const std::string& Root() { return root_; }

 private:
  static inline std::string root_;
  static inline bool owner_ = false;
};

}  // namespace sdsc::test
