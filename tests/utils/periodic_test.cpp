#include "utils/periodic.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace morva::utils {
namespace {

using namespace std::chrono_literals;

// Polls `done` for up to five seconds (sanitizer runs on a loaded machine).
template <typename F>
bool Eventually(F done) {
  const auto end = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return done();
}

// Many tasks share one thread; it ends once none is armed.
TEST(PeriodicTask, ManyTasksOneThreadEndingWhenIdle) {
  constexpr int kTasks = 200;
  std::vector<std::atomic<int>> runs(kTasks);
  std::vector<std::unique_ptr<PeriodicTask>> tasks;
  for (int i = 0; i < kTasks; ++i) {
    tasks.push_back(std::make_unique<PeriodicTask>([&runs, i] {
      ++runs[i];
      return true;
    }));
    ASSERT_TRUE(tasks.back()->Arm(1ms).has_value());
  }
  EXPECT_EQ(PeriodicTask::ThreadsRunning(), 1);
  EXPECT_TRUE(Eventually([&] {
    for (auto& r : runs) {
      if (r.load() < 2) return false;
    }
    return true;
  })) << "every task runs repeatedly";
  for (auto& t : tasks) EXPECT_TRUE(t->Disarm());
  EXPECT_TRUE(Eventually([] { return PeriodicTask::ThreadsRunning() == 0; }));
  // A task armed again starts a new thread.
  std::atomic<int> again{0};
  PeriodicTask late([&] { return ++again < 3; });
  ASSERT_TRUE(late.Arm(1ms).has_value());
  EXPECT_TRUE(Eventually([&] { return !late.Armed(); })) << "a run returning false disarms";
  EXPECT_EQ(again.load(), 3);
  EXPECT_TRUE(Eventually([] { return PeriodicTask::ThreadsRunning() == 0; }));
}

// Disarm waits for a run in progress, and nothing runs after it returns; a
// task destroyed while armed does the same.
TEST(PeriodicTask, DisarmWaitsForTheRunInProgress) {
  for (bool destroy : {false, true}) {
    std::atomic<bool> inside{false};
    std::atomic<bool> finished{false};
    std::atomic<int> runs{0};
    auto task = std::make_unique<PeriodicTask>([&] {
      inside = true;
      std::this_thread::sleep_for(100ms);
      finished = true;
      ++runs;
      return true;
    });
    ASSERT_TRUE(task->Arm(1ms).has_value());
    ASSERT_TRUE(Eventually([&] { return inside.load(); }));
    if (destroy) {
      task.reset();
    } else {
      EXPECT_TRUE(task->Disarm());
      EXPECT_FALSE(task->Armed());
      EXPECT_FALSE(task->Disarm());
    }
    EXPECT_TRUE(finished.load()) << "destroy " << destroy;
    const int after = runs.load();
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(runs.load(), after) << "destroy " << destroy;
  }
}

// Arm and Disarm from the task's own run take effect without waiting on
// themselves; Arm during a run keeps the new time even when the run says stop.
TEST(PeriodicTask, ArmAndDisarmFromTheRun) {
  std::atomic<int> runs{0};
  std::unique_ptr<PeriodicTask> task;
  task = std::make_unique<PeriodicTask>([&] {
    const int n = ++runs;
    if (n == 1) {
      EXPECT_TRUE(task->Arm(1ms).has_value());
      return false;
    }
    EXPECT_TRUE(task->Disarm());
    return true;
  });
  ASSERT_TRUE(task->Arm(1ms).has_value());
  EXPECT_TRUE(Eventually([&] { return runs.load() == 2 && !task->Armed(); }));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), 2);
}

// A task whose time is far away does not hold up one that is due, and an
// interval beyond the clock's range is armed but never comes.
TEST(PeriodicTask, TimesAndIntervals) {
  std::atomic<int> far{0};
  std::atomic<int> near{0};
  PeriodicTask never([&] { return ++far, true; });
  PeriodicTask soon([&] { return ++near, true; });
  ASSERT_TRUE(never.Arm(std::chrono::nanoseconds::max()).has_value());
  ASSERT_TRUE(soon.Arm(1h).has_value());
  ASSERT_TRUE(soon.Arm(2ms).has_value()) << "arming again moves the next run";
  EXPECT_TRUE(Eventually([&] { return near.load() >= 2; }));
  EXPECT_EQ(far.load(), 0);
  EXPECT_TRUE(never.Armed());
  for (auto bad : {0ns, -1ns}) {
    PeriodicTask t([] { return true; });
    EXPECT_FALSE(t.Arm(bad).has_value());
    EXPECT_FALSE(t.Armed());
  }
}

}  // namespace
}  // namespace morva::utils
