#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "utils/mutex_group.hpp"

namespace morva::utils {
namespace {

TEST(MutexGroup, OverlappingSetsInOppositeOrdersDoNotDeadlock) {
  MutexGroup group;
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto worker = [&](std::vector<std::string> keys) {
    for (int i = 0; i < 2000; ++i) {
      group.LockMultiple(keys);
      if (inside.fetch_add(1) != 0) overlap = true;
      inside.fetch_sub(1);
      group.UnlockMultiple(keys);
    }
  };
  std::thread t1(worker, std::vector<std::string>{"b", "a"});
  std::thread t2(worker, std::vector<std::string>{"a", "b"});
  std::thread t3(worker, std::vector<std::string>{"c", "b", "b"});
  t1.join();
  t2.join();
  t3.join();
  EXPECT_FALSE(overlap);
}

TEST(MutexGroup, SecondLockWaitsForUnlock) {
  MutexGroup group;
  group.Lock("k");
  std::atomic<bool> acquired{false};
  std::thread other([&] {
    group.Lock("k");
    acquired = true;
    group.Unlock("k");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(acquired);
  group.Unlock("k");
  other.join();
  EXPECT_TRUE(acquired);
}

TEST(MutexGroup, UnlockingUnknownOrFreeKeyIsReportedNoOp) {
  MutexGroup group;
  std::vector<std::string> reports;
  group.SetReporter([&](const std::string& m) { reports.push_back(m); });
  group.Unlock("never");
  EXPECT_FALSE(group.Exists("never"));
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0], "Trying to unlock a lock which does not exist");

  group.Lock("x");
  group.Unlock("x");
  group.Unlock("x");  // not held: harmless
  EXPECT_EQ(reports.size(), 2u);
  group.Lock("x");  // still usable
  group.Unlock("x");

  group.LockMultiple({});
  EXPECT_EQ(group.Size(), 1u);
  for (int i = 0; i < 10; ++i) {
    group.Lock("k" + std::to_string(i));
    group.Unlock("k" + std::to_string(i));
  }
  EXPECT_EQ(group.Size(), 11u);
}

}  // namespace
}  // namespace morva::utils
