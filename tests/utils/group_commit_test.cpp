// Group commit: concurrent callers share writes, each returns only after a
// write that began after its call, and a failed write fails all it served.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "utils/group_commit.hpp"

namespace morva::utils {
namespace {

TEST(GroupCommit, ConcurrentCallersShareWritesAndSeeTheirChangeWritten) {
  GroupCommit commit;
  std::atomic<int> changes{0};
  std::atomic<int> written{0};  // the number of changes the last write saw
  std::vector<std::thread> threads;
  std::atomic<int> stale{0};
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      const int mine = ++changes;
      Status st = commit.Commit([&] {
        const int seen = changes.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        written.store(seen);
        return Ok();
      });
      EXPECT_TRUE(st);
      if (written.load() < mine) ++stale;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(stale.load(), 0);
  EXPECT_LT(commit.Writes(), 16u);
  EXPECT_GE(commit.Writes(), 1u);
}

TEST(GroupCommit, AFailedWriteFailsEveryCallItServed) {
  GroupCommit commit;
  std::atomic<bool> fail{true};
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  // The first caller's write blocks until the others have queued behind it.
  std::atomic<int> started{0};
  for (int i = 0; i < 6; ++i) {
    threads.emplace_back([&] {
      ++started;
      Status st = commit.Commit([&] {
        while (started.load() < 6) std::this_thread::yield();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return fail.load() ? Status(Fail(Error::Plain("disk full"))) : Status(Ok());
      });
      if (!st) ++failed;
    });
  }
  for (auto& t : threads) t.join();
  // Every write failed, so every caller failed, however they were grouped.
  EXPECT_EQ(failed.load(), 6);
  fail = false;
  EXPECT_TRUE(commit.Commit([] { return Ok(); }));
}

}  // namespace
}  // namespace morva::utils
