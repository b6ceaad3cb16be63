// A second process for two-process tests: a helper program that holds a
// named mutex or a port while the test program acts. The helper is started
// with its standard input and output connected to the test, so that the two
// can take turns by lines ("ready", "release"); its standard error goes where
// the test's goes. CreateProcessA in the Windows build (the helper runs under
// the same Wine), posix_spawn natively.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sdsc::test {

// The directory of the running test program, without a trailing separator.
std::string ExecutableDirectory();

// The path of a helper program built beside the running test program (the
// same CMake directory): ExecutableDirectory() + separator + name, with
// ".exe" added in the Windows build.
std::string HelperPath(const std::string& name);

class ChildProcess {
 public:
  ChildProcess() = default;
  // A child that is still running is killed and waited for.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts program with args (not including the program itself). False when
  // the program could not be started, or when this object has a child.
  bool Start(const std::string& program, const std::vector<std::string>& args = {});

  // The next line the child wrote to its standard output, without the line
  // end. False when no whole line arrived within timeoutMs, or the child
  // closed its output first.
  bool ReadLine(std::string* line, uint32_t timeoutMs = 10000);
  // Reads lines until one equals expected. False on a time-out or the end of
  // the child's output.
  bool WaitForLine(const std::string& expected, uint32_t timeoutMs = 10000);

  // Writes text and a line end to the child's standard input.
  bool WriteLine(const std::string& text);
  // Closes the child's standard input: it reads end of file.
  void CloseInput();

  // Waits for the child to end and answers its exit code (128 + the signal
  // number for a POSIX child killed by a signal), or -1 when there is no
  // child or the wait timed out (the child keeps running then).
  int Wait(uint32_t timeoutMs = 60000);
  // Ends the child at once and waits for it; its exit code is then that of
  // a killed process. Nothing happens when there is no running child.
  void Kill();

  bool Running() const { return running_; }
#ifndef _WIN32
  // The running child's process id (-1 when there is none), to stop and
  // continue it.
  int Pid() const { return running_ ? pid_ : -1; }
#endif
  int ExitCode() const { return exitCode_; }

 private:
  void CloseAll();

  bool running_ = false;
  int exitCode_ = -1;
  std::string pending_;  // bytes read beyond the last whole line
#ifdef _WIN32
  void* process_ = nullptr;
  void* input_ = nullptr;   // our end of the child's standard input
  void* output_ = nullptr;  // our end of the child's standard output
#else
  int pid_ = -1;
  int input_ = -1;
  int output_ = -1;
#endif
};

// The helper's side: writes text and a line end to its standard output and
// flushes it, so that the test's ReadLine sees it at once.
void TellParent(const std::string& text);
// The helper's side: the next line of its standard input, without the line
// end; false at end of file.
bool ReadFromParent(std::string* line);

}  // namespace sdsc::test
