// Runs a program as a process of its own and collects what a benchmark needs
// of it: its standard output, wall time and peak resident memory. Used by the
// benchmarks whose sides must not share a heap or a process start.
#pragma once

#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.hpp"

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
  const auto t0 = std::chrono::steady_clock::now();
  testing::ChildProcess child(args, quiet ? TEST_CHILD_QUIET : 0);
  if (!child.Started()) die("cannot spawn");
  Run run;
  const auto lines = child.ReadAll();
  if (!lines) die("cannot read the output of");
  for (const auto& line : *lines) run.output += line + "\n";
  rusage usage{};
  if (child.Stop(0, -1, &usage) != 0) die("failed");
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  run.peakMiB = static_cast<double>(usage.ru_maxrss) / 1024.0;
  while (!run.output.empty() && (run.output.back() == '\n' || run.output.back() == ' ')) run.output.pop_back();
  return run;
}

}  // namespace morva::bench
