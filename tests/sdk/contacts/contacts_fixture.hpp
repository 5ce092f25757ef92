// An instance acting as user A against the stateful fake API server, seeded
// with the users and groups it searches (real chains, checked by the server
// like blocks it receives).
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../instance/instance_fixture.hpp"
#include "fake_server/api_server.hpp"
#include "fake_server/group_key_seed.hpp"
#include "fake_server/seed.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "sdk/instance/state.hpp"
#include "support/key_pool.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk::testing {

inline constexpr const char* kA = "a0000000-0000-4000-8000-000000000001";
inline constexpr const char* kADevice = "a0000000-0000-4000-8000-0000000000d1";
inline constexpr const char* kB = "b0000000-0000-4000-8000-000000000001";
inline constexpr const char* kBDevice = "b0000000-0000-4000-8000-0000000000d1";
inline constexpr const char* kBDevice2 = "b0000000-0000-4000-8000-0000000000d2";
inline constexpr const char* kC = "c0000000-0000-4000-8000-000000000001";
inline constexpr const char* kCDevice = "c0000000-0000-4000-8000-0000000000d1";

inline constexpr const char* kSigchainPath = "/api/sigchain/[^/]+/";
inline constexpr const char* kSearchPath = "/api/user/search/";
inline constexpr const char* kCheckUsersPath = "/api/sigchain/check_users/";
inline constexpr const char* kGroupDevicesPath = "/api/group/[^/]+/groupdevices/";
inline constexpr const char* kMembersPath = "/api/group/[^/]+/members/";
inline constexpr const char* kMessagePath = "/api/message/[^/]+/";

class ContactsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    addUser(kA, kADevice, 0);
    addUser(kB, kBDevice, 2);
    addUser(kC, kCDevice, 4);
    options_ = TestOptions(server_.BaseURL(), log_);
    options_.AppId = server_.AppId();
    auto s = Initialize(options_);
    ASSERT_TRUE(s) << s.error().Text();
    state_ = *s;
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*state_, devices_.at(kADevice).CurrentDevice()));
  }
  void TearDown() override {
    if (state_) {
      EXPECT_TRUE(state_->Close());
    }
  }

  // ---- seeding (pool keys k and k+1 as encryption and signing keys)

  // A user with one device (a creation block signed by itself).
  void addUser(const std::string& userId, const std::string& deviceId, std::size_t k) {
    keep(fake_server::SeedUser(server_, {.EncryptionKey = PoolKey(k), .SigningKey = PoolKey(k + 1),
                                         .UserId = userId, .DeviceId = deviceId}));
  }
  // A new device, created in the chain by the user's first device.
  void addDevice(const std::string& userId, const std::string& deviceId, std::size_t k) {
    keep(fake_server::AddSeededDevice(server_, devices_.at(firstDevice_.at(userId)),
                                      {.EncryptionKey = PoolKey(k), .SigningKey = PoolKey(k + 1),
                                       .DeviceId = deviceId}));
  }
  void renew(const std::string& deviceId, std::size_t k) {
    auto st = fake_server::RenewSeededDevice(server_, devices_.at(deviceId), PoolKey(k), PoolKey(k + 1));
    ASSERT_TRUE(st) << st.error().Text();
  }
  // The server forgets the user, its chain and its devices.
  void forgetUser(const std::string& userId) {
    server_.WithState([&](fake_server::ServerState& st) {
      for (const auto& id : st.Users.at(userId).DeviceIds) st.Devices.erase(id);
      st.Users.erase(userId);
    });
    firstDevice_.erase(userId);
  }
  void disableTeam(const std::string& userId) { server_.SetUserTeamEnabled(userId, false); }
  void setDeviceState(const std::string& deviceId, const std::string& state) {
    server_.WithState([&](fake_server::ServerState& st) { st.Devices.at(deviceId).State = state; });
  }

  // The user's chain as the server holds it; one block replaced.
  std::vector<sigchain::Block> chain(const std::string& userId) {
    const fake_server::UserRecord user = server_.User(userId).value();
    std::vector<sigchain::Block> out;
    for (const auto& entry : user.Chain) out.push_back(sigchain::BlockFromJSON(entry.Block).value());
    return out;
  }
  void setBlock(const std::string& userId, std::size_t i, const sigchain::Block& block) {
    server_.WithState([&](fake_server::ServerState& st) { st.Users.at(userId).Chain.at(i).Block = block; });
  }

  // A group of `members` with one key generation (keys k, k+1); sets kG and
  // kGDevice.
  void addGroup(std::size_t k, const std::vector<std::string>& members) {
    auto g = fake_server::SeedGroup(server_, members, PoolKey(k), PoolKey(k + 1));
    ASSERT_TRUE(g) << g.error().Text();
    group_ = *g;
    kG = g->GroupId;
    kGDevice = g->DeviceId;
  }
  // A new generation (keys k, k+1); `inChain` also renews the group device's
  // keys in the chain (a server that lies leaves it out).
  void addGeneration(std::size_t k, bool inChain = true) {
    auto st = fake_server::SeedGroupGeneration(server_, *group_, PoolKey(k), PoolKey(k + 1), inChain);
    ASSERT_TRUE(st) << st.error().Text();
  }
  // Replaces the server's member list (the chain is left as it is).
  void setServerMembers(std::vector<std::pair<std::string, bool>> members) {
    server_.WithState([&](fake_server::ServerState& st) { st.Groups.at(kG).Members = std::move(members); });
  }
  std::vector<fake_server::GroupGenerationRecord> generations() {
    return server_.WithState([&](fake_server::ServerState& st) { return st.Groups.at(kG).Generations; });
  }
  void clearGenerations() {
    server_.WithState([&](fake_server::ServerState& st) { st.Groups.at(kG).Generations.clear(); });
  }

  // From now on the server's users check names a new last hash for every
  // user at each call: a server claiming that every chain keeps moving.
  void moveEveryUsersCheck() {
    auto calls = std::make_shared<std::atomic<int>>(0);
    server_.HandleAuthenticated("POST", kCheckUsersPath,
                                [calls](const fake_server::RecordedRequest& r, const fake_server::SessionInfo&) {
                                  const int n = ++*calls;
                                  const nlohmann::json asked = nlohmann::json::parse(r.Body);
                                  nlohmann::json users = nlohmann::json::object();
                                  for (const auto& id : asked.at("users")) {
                                    users[id.get<std::string>()] = "moved-" + std::to_string(n);
                                  }
                                  return fake_server::JsonAnswer(200, {{"users", users}});
                                });
  }

  // ---- requests

  std::size_t count(const char* method, const char* path) const { return server_.RequestCount(method, path); }
  // Requests of the chain-refresh kinds since the journal was cleared.
  std::size_t searches() const { return count("POST", kSearchPath); }
  std::size_t chainPages() const { return count("GET", kSigchainPath); }
  std::size_t usersChecks() const { return count("POST", kCheckUsersPath); }
  void clearJournal() { server_.journal().Clear(); }

  // searchUnlocked under the locks its callers hold.
  Result<std::optional<contact>> search(const std::string& id, bool force = true, bool retry = true) {
    std::shared_lock device(state_->locks().currentDeviceLock);
    utils::MutexGroupGuard hold(state_->locks().contactsLockGroup, {id});
    return sdk::contacts::searchUnlocked(*state_, id, force, retry);
  }
  Result<updatedContacts> refresh(const std::vector<std::string>& ids) {
    std::shared_lock device(state_->locks().currentDeviceLock);
    return sdk::contacts::getUpdatedContacts(*state_, ids);
  }

  mutable fake_server::ApiServer server_;
  std::shared_ptr<std::ostringstream> log_ = std::make_shared<std::ostringstream>();
  InitializeOptions options_;
  std::shared_ptr<State> state_;
  // The seeded group, once addGroup ran.
  std::string kG;
  std::string kGDevice;

 private:
  void keep(Result<fake_server::SeededUser> seeded) {
    ASSERT_TRUE(seeded) << seeded.error().Text();
    firstDevice_.emplace(seeded->UserId, seeded->DeviceId);
    devices_.insert_or_assign(seeded->DeviceId, std::move(*seeded));
  }

  std::map<std::string, fake_server::SeededUser> devices_;  // by device id
  std::map<std::string, std::string> firstDevice_;          // user id -> its first device
  std::optional<fake_server::SeededGroup> group_;
};

}  // namespace morva::sdk::testing
