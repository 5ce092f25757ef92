// Connector tests: users seeded on the stateful fake API server, each with
// its own instance on a memory database whose connector writes are counted
// and can be made to fail.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>

#include "../instance/instance_fixture.hpp"
#include "fake_server/api_server.hpp"
#include "fake_server/connectors.hpp"
#include "fake_server/seed.hpp"
#include "sdk/connectors/connectors.hpp"
#include "sdk/instance/state.hpp"
#include "support/forwarding_database.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk::testing {

// Counts the connector writes, keeps what they wrote, fails them on demand.
class ConnectorsDb final : public ForwardingDatabase {
 public:
  Status writeConnectors(const connectorsStorage& s) override {
    ++connectorWrites;
    if (failWrites) return Fail(Error::Plain("disk full"));
    MORVA_TRY(ForwardingDatabase::writeConnectors(s));
    std::lock_guard guard(mu_);
    written_ = s.copy();
    return Ok();
  }

  // The connectors as written last.
  connectorsMap Written() {
    std::lock_guard guard(mu_);
    return written_;
  }

  std::atomic<int> connectorWrites{0};
  std::atomic<bool> failWrites{false};

 private:
  std::mutex mu_;
  connectorsMap written_;
};

struct ConnectorUser {
  fake_server::SeededUser User;
  std::shared_ptr<ConnectorsDb> Db;
  std::shared_ptr<State> Sdk;
  std::shared_ptr<std::ostringstream> Log = std::make_shared<std::ostringstream>();
};

class ConnectorsTest : public ::testing::Test {
 protected:
  static constexpr const char* kApp = "0a1b2c3d-0000-4000-8000-000000000001";

  void TearDown() override {
    for (auto& [name, u] : users_) {
      if (u.Sdk) {
        EXPECT_TRUE(u.Sdk->Close());
      }
    }
  }

  ConnectorUser& Add(const std::string& name) {
    auto user = fake_server::SeedUser(server_, {.DisplayName = name});
    if (!user) ADD_FAILURE() << user.error().Text();
    ConnectorUser u{.User = std::move(*user), .Db = std::make_shared<ConnectorsDb>()};
    InitializeOptions o = TestOptions(server_.BaseURL(), u.Log);
    o.Database = u.Db;
    o.InstanceName = name;
    auto s = Initialize(o);
    if (!s) ADD_FAILURE() << s.error().Text();
    u.Sdk = *s;
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*u.Sdk, u.User.CurrentDevice()));
    return users_[name] = std::move(u);
  }

  // A validated connector of `u` (proved by a pre-validation token).
  common_models::Connector Validated(ConnectorUser& u, const std::string& type, const std::string& value) {
    auto c = connectors::AddConnector(*u.Sdk, value, type, fake_server::MintPreValidationToken(server_, type, value));
    if (!c) ADD_FAILURE() << c.error().Text();
    return c ? *c : common_models::Connector{};
  }

  std::size_t Count(const std::string& method, const std::string& path) const {
    return server_.RequestCount(method, path);
  }

  mutable fake_server::ApiServer server_;
  std::map<std::string, ConnectorUser> users_;
};

}  // namespace morva::sdk::testing
