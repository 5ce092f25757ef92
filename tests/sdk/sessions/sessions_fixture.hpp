// Users A, B and C seeded on the stateful fake server, each with an instance
// of its own (memory database, 1024-bit keys).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "fake_server/api_server.hpp"
#include "fake_server/seed.hpp"
#include "sdk/instance/instance_fixture.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "sdk/instance/state.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk::testing {

// Patterns rather than literal paths: the "[^/]+" segment stands for one message id. The sharing
// fixture's Requests full-matches its path argument the same way.
inline constexpr const char* kCreatePath = "/api/message/";
inline constexpr const char* kRetrievePath = "/api/message/[^/]+/";
inline constexpr const char* kRetrieveManyPath = "/api/message/multiple_retrieve/";

class SessionsTest : public ::testing::Test {
 protected:
  struct Member {
    fake_server::SeededUser User;
    std::shared_ptr<State> Instance;
  };

  void SetUp() override {
    // Each of the three members gets its own seeded user and instance, with a one-hour
    // session-cache TTL.
    for (Member* m : {&a_, &b_, &c_}) *m = newMember(std::chrono::hours(1));
  }
  void TearDown() override {
    // Instance is null when Initialize failed, so only instances that were built are closed, and
    // each close is expected to succeed.
    for (Member* m : {&a_, &b_, &c_})
      if (m->Instance) {
        EXPECT_TRUE(m->Instance->Close());
      }
  }

  // The ttl is passed on to the instance as its EncryptionSessionCacheTTL, so a test can build an
  // extra member whose cached keys expire at a chosen time.
  Member newMember(std::chrono::nanoseconds ttl) {
    auto user = fake_server::SeedUser(server_);
    if (!user) ADD_FAILURE() << user.error().Text();
    return Member{*user, instanceFor(*user, ttl)};
  }

  std::shared_ptr<State> instanceFor(const fake_server::SeededUser& user, std::chrono::nanoseconds ttl) {
    auto options = TestOptions(server_.BaseURL());
    options.LogLevel = 7;
    options.EncryptionSessionCacheTTL = ttl;
    auto state = Initialize(options);
    if (!state) {
      ADD_FAILURE() << state.error().Text();
      // The null return lets TearDown skip closing an instance that never opened.
      return nullptr;
    }
    // Seeds the user's current device into the instance, so the instance acts as that user.
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(**state, user.CurrentDevice()));
    return *state;
  }

  // Every member becomes a recipient with std::nullopt rights, which means default rights.
  static std::vector<RecipientWithRights> to(std::initializer_list<const Member*> members) {
    std::vector<RecipientWithRights> out;
    for (const Member* m : members) out.push_back({m->User.UserId, std::nullopt});
    return out;
  }

  std::size_t count(const char* method, const char* path) const { return server_.RequestCount(method, path); }
  // Sums single retrieval, multiple retrieval and creation requests, so a step that is served from
  // the cache adds 0 to the total.
  std::size_t sessionRequests() const {
    return count("GET", kRetrievePath) + count("POST", kRetrieveManyPath) + count("POST", kCreatePath);
  }

  // Mutable so the const counting helpers can query the server.
  mutable fake_server::ApiServer server_;
  Member a_, b_, c_;
};

}  // namespace morva::sdk::testing
