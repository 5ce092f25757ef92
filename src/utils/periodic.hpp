// Periodic work of every object in the process on one shared thread.
//
// A service that opens thousands of instances must not pay a thread per
// instance for its clean-ups: every PeriodicTask is queued by its next run
// time on one process-wide thread. The thread starts with the first armed
// task and ends when no task is armed, so an idle process keeps none.
//
// A run is the task's function; it returns whether the task stays armed.
// The next run is `interval` after the previous run ended. Runs of different
// tasks are serialised, so a run should be short.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>

#include "utils/errors.hpp"

namespace morva::utils {

class PeriodicTask {
 public:
  // `run` returns false to disarm the task (it is then armed again only by Arm).
  explicit PeriodicTask(std::function<bool()> run);
  // Disarms, waiting for a run in progress.
  ~PeriodicTask();
  PeriodicTask(const PeriodicTask&) = delete;
  PeriodicTask& operator=(const PeriodicTask&) = delete;

  // Arms the task, or moves its next run: `interval` from now, then every
  // `interval` after each run. Never waits for a run in progress (it may be
  // called from the task's own run, or under a lock that the run takes).
  // An interval beyond the clock's range never comes. Fails only when the
  // shared thread cannot be started. The interval must be above 0.
  Status Arm(std::chrono::nanoseconds interval);
  // Disarms the task and waits for a run in progress, unless called from that
  // run. Returns whether the task was armed. No run starts after it returns.
  bool Disarm();
  bool Armed() const;

  // The number of threads the shared timer runs now (0 or 1; for tests).
  static int ThreadsRunning();

 private:
  friend class PeriodicScheduler;
  std::function<bool()> run_;
  // Under the scheduler's lock.
  bool armed_ = false;
  bool queued_ = false;
  std::uint64_t generation_ = 0;  // counts Arm calls: a run re-armed meanwhile keeps the new time
  std::chrono::nanoseconds interval_{0};
  std::chrono::steady_clock::time_point due_{};
};

}  // namespace morva::utils
