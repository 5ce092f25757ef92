// Three users of the fake API server for the group fault tests: me, a peer
// and another user, me and the peer each with an instance on a memory
// database (a test may replace mine).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "faults_fixture.hpp"
#include "sdk/groups/groups.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk::testing {

inline constexpr const char* kEmail = "me@example.com";

// How long a test waits for another thread before it fails: far beyond what
// the step takes, so that only a hang reaches it.
inline constexpr std::chrono::seconds kThreadWait{60};

// Whether `f` became ready within kThreadWait.
template <class F>
bool ReadyInTime(const F& f) {
  return f.wait_for(kThreadWait) == std::future_status::ready;
}

struct World {
  fake_server::ApiServer server;
  fake_server::SeededUser meUser = fake_server::SeedUser(server, {.DisplayName = "me"}).value();
  fake_server::SeededUser peerUser = fake_server::SeedUser(server, {.DisplayName = "peer"}).value();
  fake_server::SeededUser otherUser = fake_server::SeedUser(server, {.DisplayName = "other"}).value();
  std::shared_ptr<State> me = Open(meUser, "me");
  std::shared_ptr<State> peer = Open(peerUser, "peer");
  SecureBytes tmrKey = SecureBytes(64, 7);
  std::string groupId;
  std::string temporaryKeyId;

  World() = default;
  World(const World&) = delete;
  World& operator=(const World&) = delete;
  ~World() {
    server.FailExchange(0, fake_server::ApiServer::Fault::ServerError);
    EXPECT_TRUE(me->Close());
    EXPECT_TRUE(peer->Close());
  }

  std::shared_ptr<State> Open(const fake_server::SeededUser& user, const std::string& name) {
    auto s = OpenInstance(server, std::make_shared<MemoryStorage>(), name).value();
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*s, user.CurrentDevice()));
    return s;
  }
  // A group of me (its admin) and the peer.
  ::testing::AssertionResult MyGroup() {
    auto id = groups::CreateGroup(*me, "team", {meUser.UserId, peerUser.UserId}, {meUser.UserId}, std::nullopt);
    if (!id) return ::testing::AssertionFailure() << "my group: " << id.error().Text();
    groupId = *id;
    return ::testing::AssertionSuccess();
  }
  // A group of the peer with a temporary key for kEmail, which I convert.
  ::testing::AssertionResult PeerGroupWithTemporaryKey() {
    auto id = groups::CreateGroup(*peer, "team", {peerUser.UserId}, {peerUser.UserId}, std::nullopt);
    if (!id) return ::testing::AssertionFailure() << "the peer's group: " << id.error().Text();
    groupId = *id;
    auto key = groups::CreateGroupTMRTemporaryKey(*peer, groupId, {.Type = "EM", .Value = kEmail}, false, tmrKey);
    if (!key) return ::testing::AssertionFailure() << "its temporary key: " << key.error().Text();
    temporaryKeyId = key->Id;
    return ::testing::AssertionSuccess();
  }

  std::vector<std::pair<std::string, bool>> ServerMembers() {
    return server.WithState([&](fake_server::ServerState& s) { return s.Groups.at(groupId).Members; });
  }
  bool ServerMember(const std::string& id, bool admin = false) {
    for (const auto& [member, isAdmin] : ServerMembers()) {
      if (member == id) return !admin || isAdmin;
    }
    return false;
  }
  bool StoredMember(const std::string& id, bool admin = false) {
    const std::optional<group> g = me->store().groups.get(groupId);
    if (!g) return false;
    for (const groupMember& m : g->Members) {
      if (m.Id == id) return !admin || m.IsAdmin;
    }
    return false;
  }
  std::vector<std::string> ServerGenerations() {
    return server.WithState([&](fake_server::ServerState& s) {
      std::vector<std::string> ids;
      for (const auto& g : s.Groups.at(groupId).Generations) ids.push_back(g.MessageId);
      return ids;
    });
  }
  std::vector<std::string> ServerTemporaryKeys() {
    return server.WithState([&](fake_server::ServerState& s) {
      std::vector<std::string> ids;
      for (const auto& [id, k] : s.GroupTemporaryKeys) ids.push_back(id);
      return ids;
    });
  }
};

}  // namespace morva::sdk::testing
