// The C++ face of child_process.h: a child process owned by an object,
// killed and reaped by its destructor when it was not stopped.
//
//   ChildProcess server({path, "--port", "0"});
//   auto url = server.ReadLine();          // std::nullopt: it ended or hung
//   int status = server.Stop(SIGTERM);     // its exit status, -1 if killed
#pragma once

#include <signal.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace morva::testing {

class ChildProcess {
 public:
  // Long enough for a server under the sanitizers; short beside the tests'
  // own time limit, so that a hung child fails its test with a message.
  static constexpr int kWaitMs = 60'000;

  // Runs args[0] (looked up in PATH when it has no "/") with args; see
  // TEST_CHILD_QUIET for `flags`.
  explicit ChildProcess(const std::vector<std::string>& args, int flags = 0) {
    std::vector<const char*> argv;
    for (const auto& a : args) argv.push_back(a.c_str());
    argv.push_back(nullptr);
    started_ = test_child_spawn(&child_, argv.data(), flags) == 0;
    if (!started_) error_ = errno;
  }
  // Runs `body` in a forked copy of this process (see test_child_fork),
  // which exits with what it returns (1 when it throws).
  explicit ChildProcess(std::function<int()> body) : body_(std::move(body)) {
    started_ = test_child_fork(&child_, &ChildProcess::RunBody, this) == 0;
    if (!started_) error_ = errno;
  }
  ~ChildProcess() { Stop(SIGKILL, -1); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Whether the child was started; else the errno of the failure.
  bool Started() const { return started_; }
  int Error() const { return error_; }

  // The next output line, or std::nullopt once the output ended or when no
  // line came within `timeoutMs` (-1: no limit).
  std::optional<std::string> ReadLine(int timeoutMs = kWaitMs) {
    char* line = nullptr;
    if (test_child_read_line(&child_, &line, timeoutMs) != 1) return std::nullopt;
    std::string text(line);
    std::free(line);
    return text;
  }
  // The lines until the output ends; std::nullopt when it did not end within
  // `timeoutMs` (-1: no limit).
  std::optional<std::vector<std::string>> ReadAll(int timeoutMs = -1) {
    std::vector<std::string> lines;
    for (;;) {
      char* line = nullptr;
      const int got = test_child_read_line(&child_, &line, timeoutMs);
      if (got == 0) return lines;
      if (got < 0) return std::nullopt;
      lines.emplace_back(line);
      std::free(line);
    }
  }

  // Closes its input, sends `signal` (0: none) and reaps it, killing it after
  // `timeoutMs` (-1: no limit); its exit status, -1 when it ended by a signal
  // or was already stopped.
  int Stop(int signal = 0, int timeoutMs = kWaitMs, struct rusage* usage = nullptr) {
    return test_child_stop(&child_, signal, timeoutMs, usage);
  }

 private:
  static int RunBody(void* self) {
    try {
      return static_cast<ChildProcess*>(self)->body_();
    } catch (...) {
      return 1;
    }
  }

  TestChild child_{};
  std::function<int()> body_;
  bool started_ = false;
  int error_ = 0;
};

}  // namespace morva::testing
