// Close while an operation generates 4096-bit keys (seconds of work each):
// the generation stops, the operation fails "SDK_CLOSED" and Close returns
// well within a second, for every operation that generates a key pair.
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <ostream>
#include <streambuf>
#include <string>
#include <thread>

#include "faults_fixture.hpp"
#include "sdk/groups/groups.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk::testing {
namespace {

using fake_server::ApiServer;
using Clock = std::chrono::steady_clock;

// A log that tells when a given line was written.
class WatchedLog : public std::streambuf {
 public:
  explicit WatchedLog(std::string awaited) : awaited_(std::move(awaited)) {}
  // True once the awaited text was logged (false after `limit`).
  bool WaitFor(std::chrono::seconds limit) {
    std::unique_lock guard(mu_);
    return seen_cv_.wait_for(guard, limit, [this] { return seen_; });
  }

 private:
  int overflow(int c) override {
    if (c != traits_type::eof()) append(std::string(1, static_cast<char>(c)));
    return c;
  }
  std::streamsize xsputn(const char* s, std::streamsize n) override {
    append(std::string(s, static_cast<std::size_t>(n)));
    return n;
  }
  void append(const std::string& text) {
    std::lock_guard guard(mu_);
    text_ += text;
    if (!seen_ && text_.find(awaited_) != std::string::npos) {
      seen_ = true;
      seen_cv_.notify_all();
    }
  }
  std::string awaited_;
  std::mutex mu_;
  std::condition_variable seen_cv_;
  std::string text_;
  bool seen_ = false;
};

struct CloseDuringKeyGeneration : ::testing::Test {
  ApiServer server;
  fake_server::SeededUser user = fake_server::SeedUser(server, {}).value();
  WatchedLog log{"Generating keys..."};
  std::shared_ptr<std::ostream> writer = std::make_shared<std::ostream>(&log);

  // An instance generating 4096-bit keys; logged in as the seeded user
  // unless `anonymous`.
  std::shared_ptr<State> Open(bool anonymous) {
    InitializeOptions o = TestOptions(server.BaseURL());
    o.AppId = server.AppId();
    o.KeySize = 4096;
    o.LogLevel = -1;
    o.LogWriter = writer;
    auto s = Initialize(o).value();
    s->setLockRetryWait([] {});
    if (!anonymous) {
      EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*s, user.CurrentDevice()));
    }
    return s;
  }

  // Runs `op` on another thread, closes the instance once the key
  // generation has begun, and checks the outcome and Close's latency.
  void Check(const std::shared_ptr<State>& state, const std::function<Status()>& op) {
    auto running = std::async(std::launch::async, op);
    ASSERT_TRUE(log.WaitFor(std::chrono::seconds(60))) << "the operation never began generating keys";
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // inside OpenSSL by now
    const auto start = Clock::now();
    EXPECT_TRUE(state->Close());
    const auto took = Clock::now() - start;
    EXPECT_LT(took, std::chrono::seconds(1))
        << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    const Status outcome = running.get();
    ASSERT_FALSE(outcome);
    EXPECT_EQ(CodeOf(outcome.error()), "SDK_CLOSED") << outcome.error().Text();
  }
};

TEST_F(CloseDuringKeyGeneration, AccountCreation) {
  auto state = Open(/*anonymous=*/true);
  Check(state, [&] {
    return Done(sdk::accounts::CreateAccount(*state, {.DisplayName = "me", .SignupJWT = "a.b.c"}));
  });
}

TEST_F(CloseDuringKeyGeneration, KeyRenewal) {
  auto state = Open(false);
  Check(state, [&] { return sdk::accounts::RenewKeys(*state, {}); });
}

TEST_F(CloseDuringKeyGeneration, SubIdentityCreation) {
  auto state = Open(false);
  Check(state, [&] { return Done(sdk::accounts::CreateSubIdentity(*state, {.DeviceName = "tablet"})); });
}

TEST_F(CloseDuringKeyGeneration, GroupCreation) {
  auto state = Open(false);
  Check(state, [&] {
    return Done(sdk::groups::CreateGroup(*state, "team", {user.UserId}, {user.UserId}, std::nullopt));
  });
}

}  // namespace
}  // namespace morva::sdk::testing
