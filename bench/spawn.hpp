// Runs a program as a process of its own and collects what a benchmark needs
// of it: its standard output, wall time and peak resident memory. Used by the
// benchmarks whose sides must not share a heap or a process start.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace morva::bench {

struct Run {
  double seconds = 0;
  double peakMiB = 0;
  std::string output;  // the child's standard output, trimmed
};

// Runs args[0] (looked up in PATH when it has no "/") with args; its
// standard error is dropped when `quiet`. A program that cannot start or
// does not exit with 0 ends this process.
inline Run Spawn(const std::vector<std::string>& args, bool quiet = false) {
  auto die = [&](const char* what) {
    std::fprintf(stderr, "%s: %s\n", what, args.empty() ? "" : args[0].c_str());
    std::exit(1);
  };
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) die("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  posix_spawn_file_actions_addclose(&actions, pipeFds[0]);
  if (quiet) posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  const auto t0 = std::chrono::steady_clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) die("cannot spawn");
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  Run run;
  char buf[4096];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) run.output.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) die("failed");
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  while (!run.output.empty() && (run.output.back() == '\n' || run.output.back() == ' ')) run.output.pop_back();
  return run;
}

}  // namespace morva::bench
