// Group changes whose answer did not say whether the server applied them:
// the answer lost, a 500 or a body of the wrong shape after the change was
// made, a re-send refused for a change that had happened, the server gone
// for the rest of the call. The outcome is read from the group's chain and
// listings: done when the server holds the change, the server's error when
// it does not, a clear error when it cannot be told.
#include <nlohmann/json.hpp>

#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "faults_fixture.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/groups/groups.hpp"
#include "sdk/storage/file_storage.hpp"
#include "support/forwarding_database.hpp"
#include "support/key_pool.hpp"
#include "support/refusal.hpp"
#include "support/seed_device.hpp"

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
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*s, user.CurrentDevice()));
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

// A group renewal to given keys whose outcome was not known, retried with
// the same keys after the server had applied it: the group's refresh finds
// them current, and the retry is refused ("NOT_UNIQUE", naming them) rather
// than renewing the keys to themselves.
TEST(GroupRenewalRetry, KeysTheServerMadeCurrentMeanwhileAreNotRenewedAgain) {
  World w;
  w.MyGroup();
  const PreGeneratedKeys keys{.EncryptionKey = PoolKey(4), .SigningKey = PoolKey(5)};
  const std::string renewPath = "/api/group/[^/]+/renew/";
  w.server.FailAfterApplying("POST", renewPath, std::nullopt, true);
  const Status lost = groups::RenewGroupKey(*w.me, w.groupId, keys);
  w.server.FailExchange(0, ApiServer::Fault::ServerError);
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().Text().find("is not known"), std::string::npos) << lost.error().Text();
  ASSERT_EQ(w.ServerGenerations().size(), 2u);
  const std::size_t renewals = w.server.RequestCount("POST", renewPath);

  EXPECT_TRUE(morva::testing::IsRefusal(groups::RenewGroupKey(*w.me, w.groupId, keys), "NOT_UNIQUE",
                                        "the pre-generated encryption key is the current encryption key of the group " +
                                            w.groupId));
  EXPECT_EQ(w.server.RequestCount("POST", renewPath), renewals) << "a second renewal was sent";
  EXPECT_EQ(w.ServerGenerations().size(), 2u);
  const std::optional<group> g = w.me->store().groups.get(w.groupId);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->CurrentKey.SigningPrivateKey, keys.SigningKey);
  EXPECT_EQ(g->OldKeys.size(), 1u);
}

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
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*w.me, w.meUser.CurrentDevice()));
  }
  Result<std::string> Create(const std::string& name = "team") {
    return groups::CreateGroup(*w.me, name, {w.meUser.UserId, w.peerUser.UserId}, {w.meUser.UserId}, std::nullopt);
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


// A retry names the same members and admins in another order: it is the
// same creation, handed back rather than made a second time.
TEST_F(PendingCreation, RetryInAnotherOrderHandsBackTheGroup) {
  const std::string id = CreateWithUnknownOutcome();
  Reopen();
  auto again = groups::CreateGroup(*w.me, "team", {w.peerUser.UserId, w.meUser.UserId},
                                   {w.meUser.UserId, w.meUser.UserId}, std::nullopt);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, id);
  EXPECT_EQ(StartedGroups(), std::vector<std::string>{id});
  EXPECT_TRUE(w.me->store().currentDevice.get().PendingGroups.empty());
}

// A started creation that no retry claims leaves the pending list (and its
// keys the current device's record) at the next open; the group stays.
TEST_F(PendingCreation, UnclaimedStartedCreationLeavesAtTheNextOpen) {
  const std::string id = CreateWithUnknownOutcome();
  ASSERT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false));
  ASSERT_EQ(w.me->store().currentDevice.get().PendingGroups.size(), 1u);
  Reopen();
  EXPECT_TRUE(w.me->store().currentDevice.get().PendingGroups.empty());
  EXPECT_TRUE(w.me->store().groups.get(id));
  ExpectGroupWorks(id);
}

// A renewal that reached the server from another instance of my device,
// its keys pending here (its outcome unknown on this instance).
struct UnknownRenewal {
  asymkey::PrivateKey encryption = asymkey::Generate(1024).value();
  asymkey::PrivateKey signing = asymkey::Generate(1024).value();

  void Apply(PendingCreation& t) const {
    auto other = OpenInstance(t.w.server, std::make_shared<MemoryStorage>(), "other").value();
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*other, t.w.meUser.CurrentDevice()));
    ASSERT_TRUE(sdk::accounts::RenewKeys(*other, {.PreGeneratedKeys = PreGeneratedKeys{encryption, signing}}));
    ASSERT_TRUE(other->Close());
    currentDevice withPending = t.w.me->store().currentDevice.get();
    withPending.PendingEncryptionPrivateKey = encryption;
    withPending.PendingSigningPrivateKey = signing;
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*t.w.me, withPending));
  }
  // The login made them current, in memory and on disk; the pending group
  // was settled as started.
  void ExpectAdopted(PendingCreation& t, const std::string& groupId) const {
    auto expectRenewed = [&](const currentDevice& now) {
      EXPECT_EQ(now.SigningPrivateKey, signing);
      EXPECT_EQ(now.EncryptionPrivateKey, encryption);
      EXPECT_TRUE(now.PendingSigningPrivateKey.IsEmpty());
      EXPECT_EQ(now.OldSigningPrivateKeys, std::vector{t.w.meUser.SigningKey});
    };
    const currentDevice now = t.w.me->store().currentDevice.get();
    expectRenewed(now);
    ASSERT_EQ(now.PendingGroups.size(), 1u);
    EXPECT_TRUE(now.PendingGroups.front().Started);
    t.Reopen();
    SCOPED_TRACE("on disk");
    expectRenewed(t.w.me->store().currentDevice.get());
    EXPECT_TRUE(t.w.me->store().groups.get(groupId));
  }
};

// Settling a pending creation asks the server, and that request may log in.
// A login that meets the keys of a renewal the server applied makes them
// current and writes the device: the settlement must not write back the
// device as it read it before its request.
TEST_F(PendingCreation, SettlementKeepsTheRenewalItsOwnLoginSettled) {
  const std::string id = CreateWithUnknownOutcome();
  const UnknownRenewal renewal;
  renewal.Apply(*this);
  Reopen();  // no session: the settlement's first request logs in
  ASSERT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false));
  renewal.ExpectAdopted(*this, id);
}

// The same with the login on another thread, while the settlement is held
// at its write of the groups store (between its chain request and its
// change of the pending list).
TEST_F(PendingCreation, SettlementKeepsTheRenewalAnotherThreadsLoginSettled) {
  const std::string id = CreateWithUnknownOutcome();
  const UnknownRenewal renewal;
  ASSERT_TRUE(w.me->Close());
  auto db = std::make_shared<ForwardingDatabase>(std::make_shared<FileStorage>(dbKey, dir.path()));
  w.me = OpenInstance(w.server, db, "me").value();
  ASSERT_TRUE(sdk::accounts::Heartbeat(*w.me));  // a session with the keys the server still holds
  renewal.Apply(*this);

  std::promise<void> parked;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag once;
  db->Before(ForwardingDatabase::Op::WriteGroups, [&]() -> Status {
    std::call_once(once, [&] {
      parked.set_value();
      released.wait();
    });
    return Ok();
  });
  std::thread settling([&] { EXPECT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false)); });
  parked.get_future().wait();
  // The session ends; the next call logs in, and the server refuses the
  // current keys but takes the pending ones.
  w.server.ExpireSessions();
  EXPECT_TRUE(sdk::accounts::Heartbeat(*w.me));
  release.set_value();
  settling.join();
  db->Before(ForwardingDatabase::Op::WriteGroups, nullptr);
  renewal.ExpectAdopted(*this, id);
}

// ---- a creation answer that names an id this device already holds

using json = nlohmann::json;

struct HeldIdRow {
  const char* name;
  const char* member;  // where the creation answer names it
  std::function<std::string(PendingCreation&)> hold;  // makes the id held here, returns it
};

// A session for `user` makes me learn its contact.
void Learn(PendingCreation& t, const std::string& user) {
  auto made = sdk::sessions::CreateEncryptionSession(*t.w.me, {{user, std::nullopt}}, false, "");
  ASSERT_TRUE(made) << made.error().Text();
}

const std::vector<HeldIdRow>& HeldIdRows() {
  static const std::vector<HeldIdRow> rows = {
      {"AnotherGroup", "/group/tovanuser/id",
       [](PendingCreation& t) {
         auto x = groups::CreateGroup(*t.w.me, "x", {t.w.meUser.UserId, t.w.otherUser.UserId}, {t.w.meUser.UserId},
                                      std::nullopt);
         EXPECT_TRUE(x) << x.error().Text();
         return x.value_or("");
       }},
      {"AContact", "/group/tovanuser/id",
       [](PendingCreation& t) {
         Learn(t, t.w.otherUser.UserId);
         return t.w.otherUser.UserId;
       }},
      {"MyOwnId", "/group/tovanuser/id", [](PendingCreation& t) { return t.w.meUser.UserId; }},
      {"APendingCreation", "/group/tovanuser/id",
       [](PendingCreation& t) {
         const std::string id = t.CreateWithUnknownOutcome();
         // Its chain stays unreadable: the creation stays pending.
         t.w.server.Queue("GET", "/api/sigchain/" + id + "/", ApiServer::Error(500, "INTERNAL_ERROR", "down"), 100);
         return id;
       }},
      {"MyDeviceId", "/group/device_id", [](PendingCreation& t) { return t.w.meUser.DeviceId; }},
      {"AContactsDevice", "/group/device_id",
       [](PendingCreation& t) {
         Learn(t, t.w.otherUser.UserId);
         return t.w.otherUser.DeviceId;
       }},
  };
  return rows;
}

struct HeldIds : PendingCreation, ::testing::WithParamInterface<std::size_t> {};

// The server answers a creation with an id this device holds for something
// else, and then accepts the chain start on it. The creation fails and
// nothing is stored under the id: the new group's keys never reach whoever
// holds that id.
TEST_P(HeldIds, CreationNamingAHeldIdFailsAndStoresNothing) {
  const HeldIdRow& row = HeldIdRows()[GetParam()];
  const std::string held = row.hold(*this);
  ASSERT_FALSE(held.empty());
  const std::size_t initsBefore = w.server.RequestCount("POST", "/api/group/" + held + "/init_sigchain/");
  const std::optional<contact> contactBefore = w.me->store().contacts.get(held);
  const std::optional<group> groupBefore = w.me->store().groups.get(held);
  const std::vector<pendingGroup> pendingBefore = w.me->store().currentDevice.get().PendingGroups;
  w.server.RewriteNext("POST", "/api/group/", [&](fake_server::Answer& answer) {
    json body = json::parse(answer.Body);
    body[json::json_pointer(row.member)] = held;
    answer.Body = body.dump();
  });
  w.server.Queue("POST", "/api/group/" + held + "/init_sigchain/", Answer{.Status = 200, .Body = R"({"status":"ok"})"});

  auto made = Create("G");
  ASSERT_FALSE(made) << "created " << *made;
  EXPECT_EQ(CodeOf(made.error()), "NOT_UNIQUE") << made.error().Text();
  EXPECT_NE(made.error().Text().find(held), std::string::npos) << made.error().Text();
  EXPECT_EQ(w.server.RequestCount("POST", "/api/group/" + held + "/init_sigchain/"), initsBefore);
  // The creation refreshes its members (here me): a user's contact may come,
  // never a group's, and a stored one stays as it was.
  const std::optional<contact> contactAfter = w.me->store().contacts.get(held);
  if (contactBefore) {
    EXPECT_EQ(contactAfter, contactBefore);
  } else if (contactAfter) {
    EXPECT_FALSE(contactAfter->IsGroup);
  }
  EXPECT_EQ(w.me->store().groups.get(held), groupBefore);
  EXPECT_EQ(w.me->store().currentDevice.get().PendingGroups, pendingBefore);
}

INSTANTIATE_TEST_SUITE_P(Rows, HeldIds, ::testing::Range<std::size_t>(0, HeldIdRows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& row) {
                           return std::string(HeldIdRows()[row.param].name);
                         });

// A group stored under a started creation's id that is not the group the
// creation made (another chain, other keys) is never handed back as it.
TEST_F(PendingCreation, HandBackRefusesAnotherGroupStoredUnderTheId) {
  const std::string id = CreateWithUnknownOutcome();
  ASSERT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false));  // started and stored
  group stranger = w.me->store().groups.get(id).value();
  stranger.CurrentKey.EncryptionPrivateKey = PoolKey(0);
  stranger.CurrentKey.SigningPrivateKey = PoolKey(1);
  w.me->store().groups.set(stranger);
  auto again = Create();
  ASSERT_FALSE(again) << "handed back " << *again;
  EXPECT_EQ(CodeOf(again.error()), "NOT_UNIQUE") << again.error().Text();
  EXPECT_EQ(w.me->store().groups.get(id), stranger);
}

// A refresh on another thread stores the group while its creation waits for
// the chain start's outcome: that is the group the creation made, and the
// creation succeeds with it.
TEST_F(PendingCreation, GroupStoredMeanwhileByARefreshIsTheCreatedOne) {
  std::mutex mu;
  std::string groupId;  // the group whose chain start was sent
  bool refreshed = false;
  w.server.FailAfterApplying("POST", kInitPath, std::nullopt);  // answer lost: the chain is read to settle it
  w.server.SetRequestHook([&](const fake_server::RecordedRequest& r) {
    std::string id;
    std::unique_lock lock(mu);
    if (r.Method == "POST" && RE2::FullMatch(r.Path, "/api/group/([^/]+)/init_sigchain/", &id)) groupId = id;
    if (groupId.empty() || refreshed || r.Method != "GET" || r.Path != "/api/sigchain/" + groupId + "/") return;
    refreshed = true;
    id = groupId;
    lock.unlock();
    std::thread refresh([&, id] {
      auto found = sdk::contacts::search(*w.me, id, true);
      EXPECT_TRUE(found) << found.error().Text();
    });
    refresh.join();
  });
  auto made = Create();
  w.server.SetRequestHook(nullptr);
  ASSERT_TRUE(made) << made.error().Text();
  std::lock_guard lock(mu);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(*made, groupId);
  EXPECT_TRUE(w.me->store().groups.get(*made));
  ExpectGroupWorks(*made);
}

// A creation made with pre-generated keys whose outcome was not known: its
// retry with the same keys gets the group made with them, after a restart
// too. Until then the keys are that creation's: another creation asking for
// them is refused before any request ("NOT_UNIQUE"); once handed back they
// are the stored group's.
TEST_F(PendingCreation, RetryWithTheSameKeysHandsBackTheGroupWhoseKeysTheyStay) {
  const PreGeneratedKeys keys{.EncryptionKey = PoolKey(2), .SigningKey = PoolKey(3)};
  auto create = [&](const std::string& name) {
    return groups::CreateGroup(*w.me, name, {w.meUser.UserId, w.peerUser.UserId}, {w.meUser.UserId}, keys);
  };
  using morva::testing::IsRefusal;
  w.server.FailAfterApplying("POST", kInitPath, std::nullopt, true);
  auto lost = create("team");
  w.server.FailExchange(0, ApiServer::Fault::ServerError);
  ASSERT_FALSE(lost);
  ASSERT_EQ(w.me->store().currentDevice.get().PendingGroups.size(), 1u);
  const std::string id = w.me->store().currentDevice.get().PendingGroups.front().Group.Id;
  Reopen();
  ASSERT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false));  // settled as started

  const std::size_t sent = w.server.journal().Size();
  EXPECT_TRUE(IsRefusal(create("other team"), "NOT_UNIQUE",
                        "the pre-generated encryption key is the encryption key of the group " + id +
                            ", whose creation is pending"));
  EXPECT_EQ(w.server.journal().Size(), sent) << "a request was sent";
  auto again = create("team");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, id);
  EXPECT_EQ(StartedGroups(), std::vector<std::string>{id});
  ExpectGroupWorks(id);
  EXPECT_TRUE(IsRefusal(create("team"), "NOT_UNIQUE",
                        "the pre-generated encryption key is the current encryption key of the group " + id));
  EXPECT_EQ(StartedGroups(), std::vector<std::string>{id});
}

}  // namespace
}  // namespace morva::sdk::testing
