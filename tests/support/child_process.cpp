/*
 * Starts a helper program with pipes on its standard input and output and exchanges whole lines of
 * text with it under time limits. Start keeps the parent's pipe ends in input_ and output_;
 * ReadLine gathers raw bytes in pending_ and cuts lines from it, so bytes that arrive early wait
 * for a later call. Wait and Kill record the exit code, clear running_ and close the handles,
 * after which Start may be used again. The Windows and POSIX halves implement the same methods
 * over different system calls. No locking is done, so calls on one object must not overlap.
 */
#include "tests/support/child_process.h"

#include <chrono>
#include <cstdio>
#include <iostream>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

extern char** environ;
#endif

namespace sdsc::test {

namespace {

// Exit code of a killed child, the same in both builds (128 + SIGKILL).
constexpr int kKilledExitCode = 137;

using Clock = std::chrono::steady_clock;

// Stops at 0 because a negative count cast to uint32_t would become a huge wait: -5 would turn
// into 4294967291 ms, about 49 days. Fractions are cut off, so 0.6 ms left already counts as 0.
uint32_t MillisecondsLeft(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<uint32_t>(left) : 0;
}

// Takes one whole line out of pending, dropping its line end.
bool TakeLine(std::string* pending, std::string* line) {
  size_t end = pending->find('\n');
  // Without a newline both strings stay as they are, and the partial line waits for more bytes.
  if (end == std::string::npos) return false;
  *line = pending->substr(0, end);
  pending->erase(0, end + 1);
  // A Windows helper in text mode ends lines with "\r\n". From "ready\r\nrel" the caller gets
  // "ready", and "rel" stays in pending.
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

#ifdef _WIN32
// One argument quoted so that the C runtime's command-line parser gives it
// back unchanged.
void AppendQuoted(std::string* commandLine, const std::string& arg) {
  if (!commandLine->empty()) commandLine->push_back(' ');
  // An empty argument must take the quoted path, or it would vanish from the command line.
  if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string::npos) {
    commandLine->append(arg);
    return;
  }
  commandLine->push_back('"');
  // Backslashes are held back and counted, because how many must be written depends on the
  // character that follows the run.
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Before a quote, n backslashes become 2n+1: the doubled ones are read back as n, and the odd
    // one makes the quote literal. One backslash and a quote are thus written as three backslashes
    // and a quote.
    if (c == '"') backslashes = backslashes * 2 + 1;
    commandLine->append(backslashes, '\\');
    backslashes = 0;
    commandLine->push_back(c);
  }
  // A run at the very end is doubled, since otherwise its last backslash would escape the closing
  // quote and merge the next argument into this one.
  commandLine->append(backslashes * 2, '\\');
  commandLine->push_back('"');
}
#endif

}  // namespace

std::string ExecutableDirectory() {
#ifdef _WIN32
  char path[MAX_PATH + 1] = {};
  DWORD length = GetModuleFileNameA(nullptr, path, MAX_PATH);
  std::string full(path, length);
  size_t slash = full.find_last_of("\\/");
#else
  char path[4096] = {};
  // readlink writes no terminator and answers -1 on failure, so the string is built from the
  // returned length, or empty.
  ssize_t length = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string full(path, length > 0 ? static_cast<size_t>(length) : 0);
  size_t slash = full.find_last_of('/');
#endif
  // A failed lookup leaves full empty and gives "."; "/build/tests/run" gives "/build/tests".
  return slash == std::string::npos ? std::string(".") : full.substr(0, slash);
}

std::string HelperPath(const std::string& name) {
#ifdef _WIN32
  return ExecutableDirectory() + "\\" + name + ".exe";
#else
  return ExecutableDirectory() + "/" + name;
#endif
}

void TellParent(const std::string& text) {
  std::fputs((text + "\n").c_str(), stdout);
  // Standard output is fully buffered when it is a pipe, so without the flush the line could stay
  // here while the parent waits for it.
  std::fflush(stdout);
}

bool ReadFromParent(std::string* line) {
  if (!std::getline(std::cin, *line)) return false;
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

ChildProcess::~ChildProcess() {
  if (running_) Kill();
  CloseAll();
}

bool ChildProcess::WaitForLine(const std::string& expected, uint32_t timeoutMs) {
  // One deadline covers the whole search, so lines that do not match, which are dropped, do not
  // each earn a fresh time-out.
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  std::string line;
  while (ReadLine(&line, MillisecondsLeft(deadline))) {
    if (line == expected) return true;
  }
  return false;
}

#ifdef _WIN32

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args) {
  if (running_ || process_ != nullptr) return false;
  SECURITY_ATTRIBUTES inheritable = {sizeof inheritable, nullptr, TRUE};
  HANDLE childInput = nullptr;
  HANDLE childOutput = nullptr;
  HANDLE childError = nullptr;
  HANDLE input = nullptr;
  HANDLE output = nullptr;
  if (!CreatePipe(&childInput, &input, &inheritable, 0)) return false;
  if (!CreatePipe(&output, &childOutput, &inheritable, 0)) {
    CloseHandle(childInput);
    CloseHandle(input);
    return false;
  }
  // Both ends of each pipe were created inheritable. If the child inherited the write end of its
  // own input, it would not see end of file after CloseInput.
  SetHandleInformation(input, HANDLE_FLAG_INHERIT, 0);
  SetHandleInformation(output, HANDLE_FLAG_INHERIT, 0);
  DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_ERROR_HANDLE), GetCurrentProcess(), &childError, 0, TRUE,
                  DUPLICATE_SAME_ACCESS);

  std::string commandLine;
  AppendQuoted(&commandLine, program);
  for (const std::string& arg : args) AppendQuoted(&commandLine, arg);

  STARTUPINFOA startup = {};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = childInput;
  startup.hStdOutput = childOutput;
  startup.hStdError = childError;
  PROCESS_INFORMATION info = {};
  BOOL started =
      CreateProcessA(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &info);
  // The parent must drop its copies of the child's ends; while it held childOutput, the output
  // pipe would not report as closed when the child ends.
  CloseHandle(childInput);
  CloseHandle(childOutput);
  if (childError != nullptr) CloseHandle(childError);
  if (!started) {
    CloseHandle(input);
    CloseHandle(output);
    return false;
  }
  CloseHandle(info.hThread);
  process_ = info.hProcess;
  input_ = input;
  output_ = output;
  running_ = true;
  exitCode_ = -1;
  pending_.clear();
  return true;
}

bool ChildProcess::ReadLine(std::string* line, uint32_t timeoutMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (TakeLine(&pending_, line)) return true;
    if (output_ == nullptr) return false;
    DWORD available = 0;
    // ReadFile on an empty pipe would block with no time limit, so the pipe is only peeked at
    // until bytes are there.
    if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) return false;  // closed
    if (available > 0) {
      char chunk[512];
      DWORD got = 0;
      if (!ReadFile(output_, chunk, available < sizeof chunk ? available : sizeof chunk, &got, nullptr)) return false;
      pending_.append(chunk, got);
      continue;
    }
    // Checked after the peek, so even a time-out of 0 collects what has already arrived.
    if (MillisecondsLeft(deadline) == 0) return false;
    Sleep(5);
  }
}

bool ChildProcess::WriteLine(const std::string& text) {
  if (input_ == nullptr) return false;
  std::string bytes = text + "\n";
  DWORD written = 0;
  return WriteFile(input_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
         written == bytes.size();
}

void ChildProcess::CloseInput() {
  if (input_ != nullptr) CloseHandle(input_);
  input_ = nullptr;
}

int ChildProcess::Wait(uint32_t timeoutMs) {
  if (!running_) return exitCode_;
  if (WaitForSingleObject(process_, timeoutMs) != WAIT_OBJECT_0) return -1;
  DWORD code = 0;
  GetExitCodeProcess(process_, &code);
  exitCode_ = static_cast<int>(code);
  running_ = false;
  CloseAll();
  return exitCode_;
}

void ChildProcess::Kill() {
  if (!running_) return;
  TerminateProcess(process_, kKilledExitCode);
  // TerminateProcess only begins the ending; Wait stays until it is complete, then stores the code
  // and closes the handles.
  Wait(INFINITE);
}

void ChildProcess::CloseAll() {
  CloseInput();
  if (output_ != nullptr) CloseHandle(output_);
  output_ = nullptr;
  // The handle of a running child is kept, because Wait and Kill still need it.
  if (process_ != nullptr && !running_) {
    CloseHandle(process_);
    process_ = nullptr;
  }
}

#else  // POSIX

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& args) {
  if (running_ || pid_ != -1) return false;
  // A write to a child that has gone must fail, not end the test program.
  signal(SIGPIPE, SIG_IGN);
  int inputPipe[2];
  int outputPipe[2];
  // Close-on-exec keeps the original descriptors out of the child; the dup2 copies on 0 and 1 do
  // not carry the flag and survive.
  if (pipe2(inputPipe, O_CLOEXEC) != 0) return false;
  if (pipe2(outputPipe, O_CLOEXEC) != 0) {
    close(inputPipe[0]);
    close(inputPipe[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, inputPipe[0], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outputPipe[1], STDOUT_FILENO);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn returns the error number itself and does not report through errno.
  int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(inputPipe[0]);
  close(outputPipe[1]);
  if (failed != 0) {
    close(inputPipe[1]);
    close(outputPipe[0]);
    return false;
  }
  pid_ = pid;
  input_ = inputPipe[1];
  output_ = outputPipe[0];
  running_ = true;
  exitCode_ = -1;
  pending_.clear();
  return true;
}

bool ChildProcess::ReadLine(std::string* line, uint32_t timeoutMs) {
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    if (TakeLine(&pending_, line)) return true;
    if (output_ == -1) return false;
    pollfd ready = {output_, POLLIN, 0};
    // The remaining time is worked out anew on each pass, so an interrupted poll does not lengthen
    // the total wait.
    int polled = poll(&ready, 1, static_cast<int>(MillisecondsLeft(deadline)));
    if (polled < 0 && errno == EINTR) continue;
    if (polled <= 0) return false;
    char chunk[512];
    ssize_t got = read(output_, chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;  // the child closed its output
    pending_.append(chunk, static_cast<size_t>(got));
  }
}

bool ChildProcess::WriteLine(const std::string& text) {
  if (input_ == -1) return false;
  std::string bytes = text + "\n";
  size_t done = 0;
  while (done < bytes.size()) {
    // write may take only part of the bytes, so the loop goes on from done.
    ssize_t written = write(input_, bytes.data() + done, bytes.size() - done);
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    done += static_cast<size_t>(written);
  }
  return true;
}

void ChildProcess::CloseInput() {
  if (input_ != -1) close(input_);
  input_ = -1;
}

int ChildProcess::Wait(uint32_t timeoutMs) {
  if (!running_) return exitCode_;
  Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
  for (;;) {
    int status = 0;
    // waitpid has no time limit of its own, so it is polled without blocking, with a short sleep
    // between tries.
    pid_t done = waitpid(pid_, &status, WNOHANG);
    if (done == pid_) {
      // A child that exits with 3 gives 3; one ended by SIGTERM (15) gives 143.
      exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      running_ = false;
      // Once reaped, the number may be given to another process, so it must not be used again.
      pid_ = -1;
      CloseAll();
      return exitCode_;
    }
    if (done < 0 && errno != EINTR) return -1;
    if (MillisecondsLeft(deadline) == 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void ChildProcess::Kill() {
  if (!running_) return;
  kill(pid_, SIGKILL);
  int status = 0;
  // Collects the killed child so that no zombie remains; a signal arriving meanwhile just repeats
  // the call.
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  exitCode_ = kKilledExitCode;
  running_ = false;
  pid_ = -1;
  CloseAll();
}

void ChildProcess::CloseAll() {
  CloseInput();
  if (output_ != -1) close(output_);
  output_ = -1;
}

#endif

}  // namespace sdsc::test
