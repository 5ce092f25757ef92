// Group changes whose answer did not say whether the server applied them:
// the answer lost, a 500 or a body of the wrong shape after the change was
// made, a re-send refused for a change that had happened, the server gone
// for the rest of the call. The outcome is read from the group's chain and
// listings: done when the server holds the change, the server's error when
// it does not, a clear error when it cannot be told.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "faults_fixture.hpp"
#include "sdk/groups/groups.hpp"
#include "sdk/storage/file_storage.hpp"

namespace morva::sdk::testing {
namespace {

using fake_server::Answer;
using fake_server::ApiServer;

constexpr const char* kEmail = "me@example.com";

struct World {
  ApiServer server;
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
    server.FailExchange(0, ApiServer::Fault::ServerError);
    EXPECT_TRUE(me->Close());
    EXPECT_TRUE(peer->Close());
  }

  std::shared_ptr<State> Open(const fake_server::SeededUser& user, const std::string& name) {
    auto s = OpenInstance(server, std::make_shared<MemoryStorage>(), name).value();
    s->store().currentDevice.set(user.CurrentDevice());
    return s;
  }
  // A group of me (its admin) and the peer.
  void MyGroup() {
    auto id = groups::CreateGroup(*me, "team", {meUser.UserId, peerUser.UserId}, {meUser.UserId}, std::nullopt);
    ASSERT_TRUE(id) << id.error().Text();
    groupId = *id;
  }
  // A group of the peer with a temporary key for kEmail, which I convert.
  void PeerGroupWithTemporaryKey() {
    auto id = groups::CreateGroup(*peer, "team", {peerUser.UserId}, {peerUser.UserId}, std::nullopt);
    ASSERT_TRUE(id) << id.error().Text();
    groupId = *id;
    auto key = groups::CreateGroupTMRTemporaryKey(*peer, groupId, {.Type = "EM", .Value = kEmail}, false, tmrKey);
    ASSERT_TRUE(key) << key.error().Text();
    temporaryKeyId = key->Id;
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

struct Change {
  const char* name;
  const char* method;
  const char* path;  // of the change's request
  bool lockRetried;  // sent through the lock-retry wrapper, which re-sends after a 423
  std::function<void(World&)> setup;
  std::function<Status(World&)> run;
  // The server holds the change, and so does my instance.
  std::function<bool(World&)> serverHas;
  std::function<bool(World&)> storedHas;
};

const std::vector<Change>& Changes() {
  static const std::vector<Change> rows = {
      {.name = "AddGroupMembers",
       .method = "POST",
       .path = "/api/group/[^/]+/members/",
       .lockRetried = true,
       .setup = [](World& w) { w.MyGroup(); },
       .run = [](World& w) { return groups::AddGroupMembers(*w.me, w.groupId, {w.otherUser.UserId}, std::nullopt); },
       .serverHas = [](World& w) { return w.ServerMember(w.otherUser.UserId); },
       .storedHas = [](World& w) { return w.StoredMember(w.otherUser.UserId); }},
      {.name = "RemoveGroupMembers",
       .method = "DELETE",
       .path = "/api/group/[^/]+/members/",
       .lockRetried = true,
       .setup = [](World& w) { w.MyGroup(); },
       .run = [](World& w) { return groups::RemoveGroupMembers(*w.me, w.groupId, {w.peerUser.UserId}); },
       .serverHas = [](World& w) { return !w.ServerMember(w.peerUser.UserId); },
       .storedHas = [](World& w) { return !w.StoredMember(w.peerUser.UserId); }},
      {.name = "RenewGroupKey",
       .method = "POST",
       .path = "/api/group/[^/]+/renew/",
       .lockRetried = true,
       .setup =
           [](World& w) {
             w.MyGroup();
             ASSERT_TRUE(groups::CreateGroupTMRTemporaryKey(*w.me, w.groupId, {.Type = "EM", .Value = kEmail}, false, w.tmrKey));
           },
       .run = [](World& w) { return groups::RenewGroupKey(*w.me, w.groupId, std::nullopt); },
       .serverHas = [](World& w) { return w.ServerGenerations().size() == 2; },
       .storedHas =
           [](World& w) {
             const std::optional<group> g = w.me->store().groups.get(w.groupId);
             return g && g->OldKeys.size() == 1 && g->CurrentKey.MessageId == w.ServerGenerations().back();
           }},
      {.name = "SetGroupAdmins",
       .method = "PATCH",
       .path = "/api/group/[^/]+/members/",
       .lockRetried = false,
       .setup = [](World& w) { w.MyGroup(); },
       .run = [](World& w) { return groups::SetGroupAdmins(*w.me, w.groupId, {w.peerUser.UserId}, {}); },
       .serverHas = [](World& w) { return w.ServerMember(w.peerUser.UserId, true); },
       .storedHas = [](World& w) { return w.StoredMember(w.peerUser.UserId, true); }},
      {.name = "CreateGroupTMRTemporaryKey",
       .method = "POST",
       .path = "/api/group/[^/]+/twomenrule_temporary_keys/",
       .lockRetried = false,
       .setup = [](World& w) { w.MyGroup(); },
       .run =
           [](World& w) -> Status {
             MORVA_ASSIGN_OR_RETURN(auto key, groups::CreateGroupTMRTemporaryKey(*w.me, w.groupId, {.Type = "EM", .Value = kEmail},
                                                                         true, w.tmrKey));
             w.temporaryKeyId = key.Id;
             return Ok();
           },
       .serverHas = [](World& w) { return w.ServerTemporaryKeys().size() == 1; },
       // The key handed back is the one the server made.
       .storedHas = [](World& w) { return w.ServerTemporaryKeys() == std::vector<std::string>{w.temporaryKeyId}; }},
      {.name = "ConvertGroupTMRTemporaryKey",
       .method = "POST",
       .path = "/api/group/[^/]+/manage/[^/]+/convert/",
       .lockRetried = false,
       .setup = [](World& w) { w.PeerGroupWithTemporaryKey(); },
       .run =
           [](World& w) {
             return groups::ConvertGroupTMRTemporaryKey(*w.me, w.groupId, w.temporaryKeyId,
                                                w.server.MintFactorJWT("EM", kEmail), w.tmrKey, false);
           },
       .serverHas = [](World& w) { return w.ServerMember(w.meUser.UserId); },
       .storedHas = [](World& w) { return w.StoredMember(w.meUser.UserId); }},
  };
  return rows;
}

// What comes back in place of the server's answer once it applied the change.
struct AppliedFault {
  const char* name;
  std::optional<Answer> answer;  // none: the answer is lost
};

const std::vector<AppliedFault>& AppliedFaults() {
  static const std::vector<AppliedFault> rows = {
      {"answer lost", std::nullopt},
      {"500", ApiServer::Error(500, "INTERNAL_ERROR", "after applying")},
      {"wrong shape", Answer{.Status = 200, .Body = "[]"}},
  };
  return rows;
}

class GroupSettle : public ::testing::TestWithParam<std::size_t> {
 protected:
  const Change& change() const { return Changes()[GetParam()]; }
  std::unique_ptr<World> Prepare() const {
    auto w = std::make_unique<World>();
    change().setup(*w);
    return w;
  }
};

TEST_P(GroupSettle, AppliedChangeIsReportedDone) {
  for (const AppliedFault& fault : AppliedFaults()) {
    SCOPED_TRACE(fault.name);
    auto w = Prepare();
    w->server.FailAfterApplying(change().method, change().path, fault.answer);
    const Status outcome = change().run(*w);
    EXPECT_TRUE(outcome) << outcome.error().Text();
    EXPECT_TRUE(change().serverHas(*w));
    EXPECT_TRUE(change().storedHas(*w));
  }
}

// The lock-retry wrapper sends the change again after a 423 that came once
// the server had applied it: the server refuses the second one for a change
// that is there ("GROUPS_ADD_MEMBERS_ALREADY_IN_GROUP",
// "GROUPS_REMOVE_MEMBERS_NOT_IN_GROUP", "SIGCHAIN_CONFLICT").
TEST_P(GroupSettle, ResentChangeRefusedAsDoneIsReportedDone) {
  if (!change().lockRetried) GTEST_SKIP() << "not sent through the lock-retry wrapper";
  auto w = Prepare();
  w->server.FailAfterApplying(change().method, change().path, ApiServer::Error(423, "LOCKED", "after applying"));
  const Status outcome = change().run(*w);
  EXPECT_TRUE(outcome) << outcome.error().Text();
  EXPECT_TRUE(change().serverHas(*w));
  EXPECT_TRUE(change().storedHas(*w));
}

TEST_P(GroupSettle, RefusedChangeKeepsTheServersError) {
  auto w = Prepare();
  w->server.Queue(change().method, change().path, ApiServer::Error(500, "INTERNAL_ERROR", "not applied"));
  const Status outcome = change().run(*w);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(CodeOf(outcome.error()), "INTERNAL_ERROR");
  EXPECT_FALSE(change().serverHas(*w));
}

TEST_P(GroupSettle, UnknownOutcomeSaysSo) {
  auto w = Prepare();
  w->server.FailAfterApplying(change().method, change().path, std::nullopt, true);
  const Status outcome = change().run(*w);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().Text().find("is not known"), std::string::npos) << outcome.error().Text();
  EXPECT_TRUE(change().serverHas(*w));
}

INSTANTIATE_TEST_SUITE_P(Changes, GroupSettle, ::testing::Range<std::size_t>(0, Changes().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& row) {
                           return std::string(Changes()[row.param].name);
                         });

// ---- a creation whose chain start's outcome stays unknown

constexpr const char* kInitPath = "/api/group/[^/]+/init_sigchain/";

struct PendingCreation : ::testing::Test {
  World w;
  ScratchDir dir;
  symmetric_key::SymKey dbKey = symmetric_key::Generate().value();

  PendingCreation() {
    // Me on a file database, so that a close and an open keep what waits.
    EXPECT_TRUE(w.me->Close());
    w.me = OpenInstance(w.server, std::make_shared<FileStorage>(dbKey, dir.path()), "me").value();
    w.me->store().currentDevice.set(w.meUser.CurrentDevice());
    EXPECT_TRUE(w.me->saveCurrentDevice());
  }
  Result<std::string> Create() {
    return groups::CreateGroup(*w.me, "team", {w.meUser.UserId, w.peerUser.UserId}, {w.meUser.UserId}, std::nullopt);
  }
  // The groups whose chain the server started.
  std::vector<std::string> StartedGroups() {
    return w.server.WithState([](fake_server::ServerState& s) {
      std::vector<std::string> out;
      for (const auto& [id, g] : s.Groups) {
        if (g.Initialized) out.push_back(id);
      }
      return out;
    });
  }
  // The chain start is applied, its answer lost, and the server then stays
  // out of reach for the rest of the call.
  std::string CreateWithUnknownOutcome() {
    w.server.FailAfterApplying("POST", kInitPath, std::nullopt, true);
    auto made = Create();
    w.server.FailExchange(0, ApiServer::Fault::ServerError);
    EXPECT_FALSE(made);
    if (made) return *made;
    EXPECT_NE(made.error().Text().find("is not known"), std::string::npos) << made.error().Text();
    const auto pending = w.me->store().currentDevice.get().PendingGroups;
    EXPECT_EQ(pending.size(), 1u);
    EXPECT_EQ(StartedGroups().size(), 1u);
    return pending.empty() ? std::string() : pending.front().Group.Id;
  }
  void Reopen() {
    ASSERT_TRUE(w.me->Close());
    w.me = OpenInstance(w.server, std::make_shared<FileStorage>(dbKey, dir.path()), "me").value();
  }
  // A session the peer makes for the group opens for me, and mine for it
  // opens for the peer.
  void ExpectGroupWorks(const std::string& groupId) {
    for (auto [maker, reader] : {std::pair{w.peer, w.me}, std::pair{w.me, w.peer}}) {
      auto made = sdk::sessions::CreateEncryptionSession(*maker, {{groupId, std::nullopt}}, false, "");
      ASSERT_TRUE(made) << made.error().Text();
      auto opened = sdk::sessions::RetrieveEncryptionSession(*reader, (*made)->Id(), false, false, true);
      EXPECT_TRUE(opened) << opened.error().Text();
    }
  }
};

TEST_F(PendingCreation, RetryHandsBackTheGroupMadeOnce) {
  const std::string id = CreateWithUnknownOutcome();
  Reopen();  // what waits is on disk
  EXPECT_EQ(w.me->store().currentDevice.get().PendingGroups.size(), 1u);
  auto again = Create();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, id);
  EXPECT_EQ(StartedGroups(), std::vector<std::string>{id});
  EXPECT_TRUE(w.me->store().currentDevice.get().PendingGroups.empty());
  ExpectGroupWorks(id);
  // Handed back once: the next creation makes a new group.
  auto next = Create();
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_NE(*next, id);
}

TEST_F(PendingCreation, NextGroupCallStoresTheStartedGroup) {
  const std::string id = CreateWithUnknownOutcome();
  EXPECT_FALSE(w.me->store().groups.get(id));
  // Any group call settles it, here a listing of its temporary keys.
  EXPECT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false));
  auto pending = w.me->store().currentDevice.get().PendingGroups;
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending.front().Started);
  EXPECT_TRUE(w.me->store().groups.get(id));
  ExpectGroupWorks(id);
  // A retry asking for another group does not take it.
  auto other = groups::CreateGroup(*w.me, "other team", {w.meUser.UserId}, {w.meUser.UserId}, std::nullopt);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_NE(*other, id);
  EXPECT_EQ(w.me->store().currentDevice.get().PendingGroups.size(), 1u);
}

TEST_F(PendingCreation, ChainNeverStartedIsDroppedAndTheRetryMakesAGroup) {
  // The server goes out of reach as the chain start comes: not applied, and
  // whether it was is not known.
  w.server.SetRequestHook([this](const fake_server::RecordedRequest& r) {
    if (r.Method == "POST" && RE2::FullMatch(r.Path, kInitPath)) {
      w.server.FailEveryExchangeFrom(1, ApiServer::Fault::Unreachable);
    }
  });
  auto made = Create();
  w.server.SetRequestHook(nullptr);
  w.server.FailExchange(0, ApiServer::Fault::ServerError);
  ASSERT_FALSE(made);
  ASSERT_EQ(w.me->store().currentDevice.get().PendingGroups.size(), 1u);
  EXPECT_TRUE(StartedGroups().empty());
  auto again = Create();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(StartedGroups(), std::vector<std::string>{*again});
  EXPECT_TRUE(w.me->store().currentDevice.get().PendingGroups.empty());
}

TEST_F(PendingCreation, RefusedChainStartKeepsTheServersError) {
  w.server.Queue("POST", kInitPath, ApiServer::Error(500, "INTERNAL_ERROR", "not applied"));
  auto made = Create();
  ASSERT_FALSE(made);
  EXPECT_EQ(CodeOf(made.error()), "INTERNAL_ERROR");
  EXPECT_TRUE(w.me->store().currentDevice.get().PendingGroups.empty());
}

}  // namespace
}  // namespace morva::sdk::testing
