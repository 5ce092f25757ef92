// One password plugin serving several threads at once (the C interface lets
// any number of threads use one handle): each thread's entries come back to
// it intact. Run under TSan in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "vesk_password/plugin_on_server.hpp"

namespace morva::vesk_password {
namespace {

TEST_F(PluginOnServer, ConcurrentSavesAndRetrievalsKeepEachEntry) {
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::atomic<int> bad{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const Bytes key(64, static_cast<std::uint8_t>(t + 1));
      for (int i = 0; i < kRounds; ++i) {
        const std::string user = "user-" + std::to_string(t);
        const Bytes identity(100 + i, static_cast<std::uint8_t>(t * 16 + i));
        if (!plugin->SaveIdentityFromRawKeys(user, "storage", key, identity)) ++bad;
        auto back = plugin->RetrieveIdentityFromRawKeys(user, "storage", key);
        if (!back || Bytes(back->begin(), back->end()) != identity) ++bad;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(server.journal().Size(), static_cast<std::size_t>(2 * kThreads * kRounds));
}

}  // namespace
}  // namespace morva::vesk_password
