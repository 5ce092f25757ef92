#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <thread>

#include "failing_new.hpp"
#include "utils/mutex_group.hpp"

namespace morva::utils {
namespace {

// True when another thread can take all `keys` within a few seconds. When it
// cannot, the keys are released from here so that the thread ends.
bool AnotherThreadTakesAll(MutexGroup& group, const std::vector<std::string>& keys) {
  std::promise<void> done;
  std::thread other([&] {
    group.LockMultiple(keys);
    group.UnlockMultiple(keys);
    done.set_value();
  });
  const bool taken = done.get_future().wait_for(std::chrono::seconds(5)) == std::future_status::ready;
  if (!taken) group.UnlockMultiple(keys);
  other.join();
  return taken;
}

// An allocation that fails while LockMultiple takes its keys (at each
// allocation in turn): the exception reaches the caller and no key stays held.
TEST(MutexGroup, LockMultipleReleasesWhatItTookWhenTakingAKeyThrows) {
  const std::vector<std::string> keys = {"c", "a", "b"};
  int failures = 0;
  for (int n = 0; n < 100; ++n) {
    MutexGroup group;
    bool threw = false;
    testing::FailAllocationAfter(n);
    try {
      group.LockMultiple(keys);
    } catch (const std::bad_alloc&) {
      threw = true;
    }
    testing::FailAllocationAfter(-1);
    if (!threw) {
      group.UnlockMultiple(keys);
      break;
    }
    ++failures;
    EXPECT_TRUE(AnotherThreadTakesAll(group, keys)) << "allocation " << n << " failed";
  }
  EXPECT_GE(failures, 3) << "failures while some keys were already taken";
}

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

// The guard releases the locks it took by themselves (no lookup by key):
// each distinct key of an unsorted list with repeats is held for the scope
// and free after it, and guards over overlapping sets exclude each other.
TEST(MutexGroup, GuardHoldsEachDistinctKeyForItsScope) {
  MutexGroup group;
  const std::vector<std::string> keys = {"k3", "k1", "k3", "k2", "k1"};
  {
    MutexGroupGuard hold(group, keys);
    for (const char* key : {"k1", "k2", "k3"}) {
      std::atomic<bool> taken{false};
      std::thread other([&] {
        group.Lock(key);
        taken = true;
        group.Unlock(key);
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      EXPECT_FALSE(taken) << key;
      // Released from here by key: the guard must not release it again.
      group.Unlock(key);
      other.join();
      group.Lock(key);
    }
  }
  EXPECT_TRUE(AnotherThreadTakesAll(group, {"k1", "k2", "k3"}));

  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  auto worker = [&](std::vector<std::string> set) {
    for (int i = 0; i < 2000; ++i) {
      MutexGroupGuard hold(group, set);
      if (inside.fetch_add(1) != 0) overlap = true;
      inside.fetch_sub(1);
    }
  };
  std::thread t1(worker, std::vector<std::string>{"k2", "k1"});
  std::thread t2(worker, std::vector<std::string>{"k1", "k2", "k1"});
  t1.join();
  t2.join();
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
