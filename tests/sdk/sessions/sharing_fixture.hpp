// Sharing tests: users seeded on the stateful fake API server, each acting
// through its own instance (memory database that counts cache-store writes,
// cache on and never expiring).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../instance/instance_fixture.hpp"
#include "fake_server/api_server.hpp"
#include "fake_server/seed.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/instance/state.hpp"
#include "support/forwarding_database.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk::testing {

// A memory database that counts the writes of the session-cache store.
struct CountingStorage : ForwardingDatabase {
  CountingStorage() {
    Before(Op::WriteEncryptionSessions, [this]() -> Status {
      ++sessionWrites;
      return Ok();
    });
  }
  std::atomic<int> sessionWrites{0};
};

struct Actor {
  fake_server::SeededUser User;
  std::shared_ptr<CountingStorage> Db;
  std::shared_ptr<State> Sdk;
};

class SharingTest : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& [name, actor] : actors_) {
      if (actor.Sdk) {
        EXPECT_TRUE(actor.Sdk->Close());
      }
    }
  }

  // A seeded user with an instance of its own.
  Actor& Add(const std::string& name) {
    auto user = fake_server::SeedUser(server_, {.DisplayName = name});
    if (!user) ADD_FAILURE() << user.error().Text();
    return Install(name, std::move(*user));
  }
  Actor& Install(const std::string& name, fake_server::SeededUser user) {
    Actor actor{.User = std::move(user), .Db = std::make_shared<CountingStorage>()};
    InitializeOptions o = TestOptions(server_.BaseURL());
    o.Database = actor.Db;
    o.EncryptionSessionCacheTTL = std::chrono::nanoseconds(-1);
    o.EncryptionSessionCacheCleanupInterval = std::chrono::nanoseconds(-1);
    o.InstanceName = name;
    auto s = Initialize(o);
    if (!s) ADD_FAILURE() << s.error().Text();
    actor.Sdk = *s;
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*actor.Sdk, actor.User.CurrentDevice()));
    return actors_[name] = std::move(actor);
  }

  // A session of `owner` for the given users (default rights).
  std::shared_ptr<EncryptionSession> Create(Actor& owner, const std::vector<const Actor*>& members,
                                            bool useCache = false) {
    std::vector<RecipientWithRights> r;
    for (const Actor* m : members) r.push_back({m->User.UserId, std::nullopt});
    auto s = sdk::sessions::CreateEncryptionSession(*owner.Sdk, r, useCache, "");
    if (!s) {
      ADD_FAILURE() << s.error().Text();
      return nullptr;
    }
    return *s;
  }

  // Requests whose method and path match, since the journal was cleared.
  std::size_t Count(const std::string& method, const std::string& path) const {
    return server_.RequestCount(method, path);
  }
  std::vector<fake_server::RecordedRequest> Requests(const std::string& method, const std::string& path) const {
    std::vector<fake_server::RecordedRequest> out;
    const RE2 pattern(path);
    for (auto& r : server_.journal().All()) {
      if (r.Method == method && RE2::FullMatch(r.Path, pattern)) out.push_back(r);
    }
    return out;
  }

  static std::string CodeOf(const Error& e) {
    const utils::MorvaError* m = e.AsMorva();
    if (m != nullptr) return m->Code;
    const utils::APIError* a = e.AsAPI();
    return a != nullptr ? a->Code : e.Text();
  }
  template <class T>
  static std::string CodeOf(const Result<T>& r) {
    return r ? std::string() : CodeOf(r.error());
  }

  mutable fake_server::ApiServer server_;
  std::map<std::string, Actor> actors_;
};

}  // namespace morva::sdk::testing
