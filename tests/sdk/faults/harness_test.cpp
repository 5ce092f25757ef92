// The fault-injection loop: every operation that talks to the server or
// writes the database is run once per step k, with the k-th server exchange
// failed (applied with its answer lost, applied with its answer cut short,
// refused with a 500) or the k-th database write failed. After each run:
// - an operation reported done did happen on the server;
// - the instance closes and opens again from its database;
// - it still works as the same device: it logs in, its chain's keys are its
//   own, and a session made for it by another user opens.
// Each row is a test of its own (Rows/FaultHarness.EveryStep/<name>).
//
// Later topics add their operations as rows of Operations() (one row each):
// `setup` prepares what the operation needs (not counted), `run` is the
// operation, `happened` reads the server's state for its effect.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <string_view>

#include "faults_fixture.hpp"
#include "sdk/groups/groups.hpp"
#include "fake_server/connectors.hpp"
#include "sdk/connectors/connectors.hpp"
#include "sdk/reencryption/reencryption.hpp"
#include "sdk/sessions/encryption_session.hpp"

namespace morva::sdk::testing {
namespace {

using fake_server::ApiServer;

constexpr const char* kJWT = "eyJhbGciOiJIUzI1NiJ9.eyJ0ZWFtIjoiYWNtZSJ9.c2lnbmF0dXJl";
constexpr const char* kEmail = "me@example.com";

struct World {
  ApiServer server;
  ScratchDir dir;
  symmetric_key::SymKey dbKey = symmetric_key::Generate().value();
  std::shared_ptr<FaultyDatabase> db;
  std::shared_ptr<State> me;
  fake_server::SeededUser peerUser;
  std::shared_ptr<State> peer;
  fake_server::SeededUser otherUser;  // a third user, never installed
  std::shared_ptr<EncryptionSession> session;  // made by me, for me
  std::string sessionId;                       // made by the peer for me and the peer
  std::string proxyId;                         // a session of me, for me
  std::string newDeviceId;                     // a device of me added by the set-up
  SecureBytes tmrKey = SecureBytes(64, 7);
  SecureBytes subIdentity;  // the identity CreateSubIdentity handed back
  std::set<std::string> handedBack;  // the devices CreateSubIdentity handed back
  std::string groupId;
  std::string temporaryKeyId;  // of groupId, for the factor kEmail
  std::string groupSessionId;  // made by the peer for groupId before the operation

  std::shared_ptr<FaultyDatabase> NewDb() {
    return std::make_shared<FaultyDatabase>(std::make_shared<FileStorage>(dbKey, dir.path()));
  }
  std::string MyId() const {
    auto info = sdk::accounts::GetCurrentAccountInfo(*me);
    return info ? info->UserId : std::string();
  }
  std::shared_ptr<EncryptionSession> Session(State& owner, std::vector<std::string> ids) {
    std::vector<RecipientWithRights> r;
    for (auto& id : ids) r.push_back({id, RecipientRights{.Read = true, .Forward = true, .Revoke = true}});
    auto s = sdk::sessions::CreateEncryptionSession(owner, r, false, "");
    if (!s) ADD_FAILURE() << s.error().Text();
    return s ? *s : nullptr;
  }
  bool PeerReads(const std::string& id) {
    return static_cast<bool>(sdk::sessions::RetrieveEncryptionSession(*peer, id, false, true, true));
  }
  std::size_t ChainLength(const std::string& userId) {
    return server.WithState([&](fake_server::ServerState& s) { return s.Users[userId].Chain.size(); });
  }
};

struct Operation {
  const char* name;
  bool withAccount = true;  // me holds a seeded account before setup
  // A failure after the server applied it leaves nothing a retry trips on
  // (account creation undoes the local account; a retry makes a new one).
  bool retrySettles = false;
  // The operation changes w.groupId (or, empty, makes it): after each run
  // the group must still work for its members.
  bool group = false;
  // Codes by which a second call says that a first one, failed after the
  // server applied it, is done (empty: the second call must succeed). Only
  // read for group rows.
  std::vector<std::string> settledBy = {};
  // A failure must mean the server did not apply it, whatever the fault:
  // a retry of it would make a second one silently.
  bool failureMeansUndone = false;
  std::function<void(World&)> setup = [](World&) {};
  std::function<Status(World&)> run;
  // Whether the server holds the effect (none: not checked).
  std::function<bool(World&)> happened;
  // Run on the reopened instance with the run's outcome: settles what a
  // failed run left (a retry) and checks nothing the server holds is lost.
  std::function<void(World&, const Status&)> afterReopen;
};

// The devices of my chain whose identity nobody holds: neither this device
// nor one CreateSubIdentity handed back.
std::set<std::string> LostDevices(World& w) {
  const auto info = sdk::accounts::GetCurrentAccountInfo(*w.me);
  std::set<std::string> lost;
  if (!info) return lost;
  for (const auto& [id, key] : ChainDevices(w.server, info->UserId)) {
    if (id != info->DeviceId && !w.handedBack.contains(id)) lost.insert(id);
  }
  return lost;
}

Status CreatePhone(World& w) {
  MORVA_ASSIGN_OR_RETURN(auto sub, sdk::accounts::CreateSubIdentity(*w.me, {.DeviceName = "phone"}));
  w.handedBack.insert(sub.DeviceId);
  w.subIdentity = std::move(sub.BackupKey);
  return Ok();
}

// The identity handed back is the chain's device, and another instance
// imports it; the chain has `blocks` blocks.
bool PhoneHappened(World& w, std::size_t blocks) {
  if (w.subIdentity.empty() || !ChainNamesIdentity(w.server, w.subIdentity)) return false;
  auto other = OpenInstance(w.server, std::make_shared<MemoryStorage>(), "phone");
  if (!other) return false;
  const bool imported = static_cast<bool>(sdk::accounts::ImportIdentity(**other, w.subIdentity));
  return (*other)->Close() && imported && w.ChainLength(w.MyId()) == blocks;
}

// After a failed run a retry succeeds, and when the chain names a device
// whose identity nobody got, the retry hands that one back (no new device);
// either way every device of the chain is held by someone.
void RetryPhone(World& w, const Status& outcome) {
  if (!outcome) {
    const std::set<std::string> lost = LostDevices(w);
    EXPECT_LE(lost.size(), 1u);
    w.subIdentity.clear();
    const Status again = CreatePhone(w);
    ASSERT_TRUE(again) << "the retry failed: " << again.error().Text();
    if (!lost.empty()) {
      EXPECT_TRUE(w.handedBack.contains(*lost.begin())) << "the retry made another device";
    }
    EXPECT_TRUE(ChainNamesIdentity(w.server, w.subIdentity)) << "the retry's identity is not the chain's device";
  }
  EXPECT_TRUE(LostDevices(w).empty()) << "a device the chain names has keys nobody holds";
}

// A "phone" device whose validation the server applied while its answer was
// lost and the chain could not be read after it: its identity waits in my
// store.
void PhoneWaiting(World& w) {
  std::vector<std::string> made;
  const std::size_t validation = ExchangesOfOneCreation(w.server, *w.me, made);
  w.handedBack.insert(made.begin(), made.end());
  w.server.FailExchange(validation, ApiServer::Fault::AnswerLost);
  w.server.AlsoFailExchange(validation + 1, ApiServer::Fault::ServerError);
  EXPECT_FALSE(sdk::accounts::CreateSubIdentity(*w.me, {.DeviceName = "phone"}));
  w.server.FailExchange(0, ApiServer::Fault::ServerError);
  EXPECT_EQ(LostDevices(w).size(), 1u);
  EXPECT_EQ(w.me->store().currentDevice.get().PendingSubIdentities.size(), 1u);
}

// A session of the peer for me and the peer, plus a session of mine.
void Sharing(World& w) {
  w.session = w.Session(*w.me, {w.MyId()});
  w.sessionId = w.Session(*w.peer, {w.MyId(), w.peerUser.UserId})->Id();
}

// Sharing, then a second device of mine that lacks the sessions' keys.
void SharingAndANewDevice(World& w) {
  Sharing(w);
  auto sub = sdk::accounts::CreateSubIdentity(*w.me, {.DeviceName = "phone"});
  EXPECT_TRUE(sub);
  if (sub) w.newDeviceId = sub->DeviceId;
}

// Sharing, with a two-man-rule access to my session.
void SharingWithTmrAccess(World& w) {
  Sharing(w);
  EXPECT_TRUE(w.session->AddTmrAccess(TmrRecipientWithRights{
      .AuthFactor = {.Type = "EM", .Value = kEmail}, .Rights = std::nullopt, .OverEncryptionKey = w.tmrKey}));
}

// The same, with the peer a recipient of my session too.
void SharedWithPeer(World& w) {
  Sharing(w);
  EXPECT_TRUE(w.session->AddRecipients({{w.peerUser.UserId, std::nullopt}}));
}

// A group of `admin` and `members`, administered by `admin`, with a
// temporary key for the factor kEmail.
void GroupWithTemporaryKey(World& w, State& admin, const std::string& adminId, std::vector<std::string> members) {
  members.insert(members.begin(), adminId);
  auto id = CreateGroup(admin, "team", members, {adminId}, std::nullopt);
  ASSERT_TRUE(id) << id.error().Text();
  w.groupId = *id;
  auto key = CreateGroupTMRTemporaryKey(admin, w.groupId, {.Type = "EM", .Value = kEmail}, false, w.tmrKey);
  ASSERT_TRUE(key) << key.error().Text();
  w.temporaryKeyId = key->Id;
}

// A group of me (its admin), the peer and `more`, with a session the peer
// made for it.
void MyGroup(World& w, std::vector<std::string> more) {
  std::vector<std::string> members = {w.MyId(), w.peerUser.UserId};
  members.insert(members.end(), more.begin(), more.end());
  auto id = CreateGroup(*w.me, "team", members, {w.MyId()}, std::nullopt);
  ASSERT_TRUE(id) << id.error().Text();
  w.groupId = *id;
  auto made = w.Session(*w.peer, {w.groupId});
  ASSERT_TRUE(made);
  w.groupSessionId = made->Id();
}

// The server's members of w.groupId (id, is admin).
std::vector<std::pair<std::string, bool>> ServerMembers(World& w) {
  return w.server.WithState([&](fake_server::ServerState& s) {
    auto it = s.Groups.find(w.groupId);
    return it == s.Groups.end() ? std::vector<std::pair<std::string, bool>>{} : it->second.Members;
  });
}
bool ServerMember(World& w, const std::string& id, bool admin = false) {
  for (const auto& [member, isAdmin] : ServerMembers(w)) {
    if (member == id) return !admin || isAdmin;
  }
  return false;
}

// The groups whose chain the server started, me among their members.
std::vector<std::string> MyStartedGroups(World& w) {
  const std::string me = w.MyId();
  return w.server.WithState([&](fake_server::ServerState& s) {
    std::vector<std::string> out;
    for (const auto& [id, g] : s.Groups) {
      if (!g.Initialized) continue;
      for (const auto& m : g.Members) {
        if (m.first == me) out.push_back(id);
      }
    }
    return out;
  });
}

std::size_t GroupGenerations(World& w) {
  return w.server.WithState([&](fake_server::ServerState& s) { return s.Groups.at(w.groupId).Generations.size(); });
}

bool TemporaryKeysLeft(World& w) {
  return w.server.WithState([](fake_server::ServerState& s) { return !s.GroupTemporaryKeys.empty(); });
}

// The connectors the server holds.
std::vector<fake_server::ConnectorRecord> ServerConnectors(World& w) {
  return w.server.WithState([](fake_server::ServerState& s) {
    std::vector<fake_server::ConnectorRecord> out;
    for (const auto& [id, c] : s.Connectors) out.push_back(c);
    return out;
  });
}

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> rows = {
      {.name = "CreateAccount",
       .withAccount = false,
       .retrySettles = true,
       .run = [](World& w) { return Done(sdk::accounts::CreateAccount(*w.me, {.DisplayName = "me", .SignupJWT = kJWT})); },
       .happened = [](World& w) { return w.ChainLength(w.MyId()) == 1; }},
      {.name = "RenewKeys",
       .run = [](World& w) { return sdk::accounts::RenewKeys(*w.me, {}); },
       .happened = [](World& w) { return w.ChainLength(w.MyId()) == 2; }},
      {.name = "CreateSubIdentity",
       .run = CreatePhone,
       .happened = [](World& w) { return PhoneHappened(w, 2); },
       .afterReopen = RetryPhone},
      // The retry of a creation whose outcome was not learnt: it hands back
      // the waiting device, whatever fails on its way.
      {.name = "CreateSubIdentityRetry",
       .setup = PhoneWaiting,
       .run = CreatePhone,
       .happened = [](World& w) { return PhoneHappened(w, 4); },
       .afterReopen = RetryPhone},
      {.name = "ImportIdentity",
       .withAccount = false,
       .setup = [](World&) {},
       .run = [](World& w) { return sdk::accounts::ImportIdentity(*w.me, w.otherUser.ExportIdentity().value()); }},
      {.name = "CreateEncryptionSession",
       .run =
           [](World& w) -> Status {
             std::vector<RecipientWithRights> r = {{w.MyId(), std::nullopt}, {w.peerUser.UserId, std::nullopt}};
             MORVA_ASSIGN_OR_RETURN(auto s, sdk::sessions::CreateEncryptionSession(*w.me, r, true, ""));
             w.sessionId = s->Id();
             return Ok();
           },
       .happened = [](World& w) { return w.PeerReads(w.sessionId); }},
      {.name = "RetrieveEncryptionSession",
       .setup = Sharing,
       .run = [](World& w) { return Done(sdk::sessions::RetrieveEncryptionSession(*w.me, w.sessionId, true, false, false)); }},
      {.name = "RetrieveMultipleEncryptionSessions",
       .setup = Sharing,
       .run =
           [](World& w) {
             return Done(sdk::sessions::RetrieveMultipleEncryptionSessions(*w.me, {w.sessionId, w.session->Id()}, true, false, false));
           }},
      {.name = "AddRecipients",
       .setup = Sharing,
       .run = [](World& w) { return Done(w.session->AddRecipients({{w.peerUser.UserId, std::nullopt}})); },
       .happened = [](World& w) { return w.PeerReads(w.session->Id()); }},
      {.name = "AddProxySession",
       .setup =
           [](World& w) {
             Sharing(w);
             w.proxyId = w.Session(*w.me, {w.MyId(), w.peerUser.UserId})->Id();
           },
       .run = [](World& w) { return w.session->AddProxySession(w.proxyId, std::nullopt); },
       .happened = [](World& w) { return w.PeerReads(w.session->Id()); }},
      {.name = "RevokeRecipients",
       .setup = SharedWithPeer,
       .run = [](World& w) { return Done(w.session->RevokeRecipients({w.peerUser.UserId}, {})); },
       .happened = [](World& w) { return !w.PeerReads(w.session->Id()); }},
      {.name = "RevokeAll",
       .setup = SharedWithPeer,
       .run = [](World& w) { return Done(w.session->RevokeAll()); },
       .happened = [](World& w) { return !w.PeerReads(w.session->Id()); }},
      {.name = "RevokeOthers",
       .setup = SharedWithPeer,
       .run = [](World& w) { return Done(w.session->RevokeOthers()); },
       .happened = [](World& w) { return !w.PeerReads(w.session->Id()); }},
      {.name = "AddTmrAccess",
       .setup = Sharing,
       .run =
           [](World& w) {
             return Done(w.session->AddTmrAccess(TmrRecipientWithRights{
                 .AuthFactor = {.Type = "EM", .Value = kEmail}, .Rights = std::nullopt, .OverEncryptionKey = w.tmrKey}));
           },
       .happened =
           [](World& w) {
             return w.server.WithState([](fake_server::ServerState& s) { return !s.TmrAccesses.empty(); });
           }},
      {.name = "RetrieveEncryptionSessionByTmr",
       .setup = SharingWithTmrAccess,
       .run =
           [](World& w) {
             return Done(sdk::sessions::RetrieveEncryptionSessionByTmr(*w.me, w.server.MintFactorJWT("EM", kEmail), w.session->Id(),
                                                              w.tmrKey, std::nullopt, false, true));
           }},
      {.name = "MassReencrypt",
       .setup = SharingAndANewDevice,
       .run =
           [](World& w) {
             return Done(reencryption::MassReencrypt(*w.me, w.newDeviceId,
                                                     {.RetrieveBatchSize = 1000, .WaitProvisioning = true}));
           }},
      {.name = "DevicesMissingKeys",
       .setup = SharingAndANewDevice,
       .run = [](World& w) { return Done(reencryption::DevicesMissingKeys(*w.me, true)); }},
      {.name = "ConvertTmrAccesses",
       .setup = SharingWithTmrAccess,
       .run =
           [](World& w) {
             return Done(reencryption::ConvertTmrAccesses(*w.me, w.server.MintFactorJWT("EM", kEmail), w.tmrKey,
                                                          std::nullopt, true));
           },
       .happened =
           [](World& w) {
             return w.server.WithState([](fake_server::ServerState& s) { return s.TmrAccesses.empty(); });
           }},
      {.name = "CreateGroupTMRTemporaryKey",
       .setup =
           [](World& w) {
             auto id = CreateGroup(*w.me, "team", {w.MyId(), w.peerUser.UserId}, {w.MyId()}, std::nullopt);
             ASSERT_TRUE(id) << id.error().Text();
             w.groupId = *id;
           },
       .run =
           [](World& w) {
             return Done(CreateGroupTMRTemporaryKey(*w.me, w.groupId, {.Type = "EM", .Value = kEmail}, true, w.tmrKey));
           },
       .happened = TemporaryKeysLeft},
      {.name = "DeleteGroupTMRTemporaryKey",
       .setup = [](World& w) { GroupWithTemporaryKey(w, *w.me, w.MyId(), {w.peerUser.UserId}); },
       .run = [](World& w) { return DeleteGroupTMRTemporaryKey(*w.me, w.groupId, w.temporaryKeyId); },
       .happened = [](World& w) { return !TemporaryKeysLeft(w); }},
      // A conversion the server applied is converted again without harm.
      {.name = "ConvertGroupTMRTemporaryKey",
       .retrySettles = true,
       .group = true,
       .setup = [](World& w) { GroupWithTemporaryKey(w, *w.peer, w.peerUser.UserId, {}); },
       .run =
           [](World& w) {
             return ConvertGroupTMRTemporaryKey(*w.me, w.groupId, w.temporaryKeyId,
                                                w.server.MintFactorJWT("EM", kEmail), w.tmrKey, false);
           },
       .happened =
           [](World& w) {
             const std::string me = w.MyId();
             return w.server.WithState([&](fake_server::ServerState& s) {
               for (const auto& m : s.Groups.at(w.groupId).Members) {
                 if (m.first == me) return true;
               }
               return false;
             });
           }},
      // ---- groups
      // A creation whose answer is lost leaves a group without a chain on
      // the server, which nobody can use; a retry makes a working one.
      {.name = "CreateGroup",
       .group = true,
       .failureMeansUndone = true,
       .run =
           [](World& w) -> Status {
             MORVA_ASSIGN_OR_RETURN(w.groupId,
                                    CreateGroup(*w.me, "team", {w.MyId(), w.peerUser.UserId}, {w.MyId()}, std::nullopt));
             return Ok();
           },
       .happened = [](World& w) { return !MyStartedGroups(w).empty(); }},
      {.name = "AddGroupMembers",
       .group = true,
       .settledBy = {"GROUPS_ADD_MEMBERS_ALREADY_IN_GROUP"},
       .setup = [](World& w) { MyGroup(w, {}); },
       .run = [](World& w) { return AddGroupMembers(*w.me, w.groupId, {w.otherUser.UserId}, std::nullopt); },
       .happened = [](World& w) { return ServerMember(w, w.otherUser.UserId); }},
      {.name = "RemoveGroupMembers",
       .group = true,
       .settledBy = {"GROUPS_REMOVE_MEMBERS_NOT_IN_GROUP"},
       .setup = [](World& w) { MyGroup(w, {w.otherUser.UserId}); },
       .run = [](World& w) { return RemoveGroupMembers(*w.me, w.groupId, {w.otherUser.UserId}); },
       .happened = [](World& w) { return !ServerMember(w, w.otherUser.UserId); }},
      {.name = "SetGroupAdmins",
       .group = true,
       .setup = [](World& w) { MyGroup(w, {}); },
       .run = [](World& w) { return SetGroupAdmins(*w.me, w.groupId, {w.peerUser.UserId}, {}); },
       .happened = [](World& w) { return ServerMember(w, w.peerUser.UserId, true); }},
      {.name = "RenewGroupKey",
       .group = true,
       .setup =
           [](World& w) {
             MyGroup(w, {});
             auto key = CreateGroupTMRTemporaryKey(*w.me, w.groupId, {.Type = "EM", .Value = kEmail}, false, w.tmrKey);
             ASSERT_TRUE(key) << key.error().Text();
           },
       .run = [](World& w) { return RenewGroupKey(*w.me, w.groupId, std::nullopt); },
       .happened = [](World& w) { return GroupGenerations(w) == 2; }},
      {.name = "ShouldRenewGroup",
       .group = true,
       .setup =
           [](World& w) {
             MyGroup(w, {});
             // A group this instance never stored: the advice refreshes it.
             w.me->store().groups.del(w.groupId);
             w.me->store().contacts.del(w.groupId);
             EXPECT_TRUE(w.me->saveGroups());
             EXPECT_TRUE(w.me->saveContacts());
           },
       .run = [](World& w) { return Done(ShouldRenewGroup(*w.me, w.groupId)); }},
      // The group's keys fetched and stored on the way, into the cache.
      {.name = "RetrieveEncryptionSessionViaGroup",
       .group = true,
       .setup =
           [](World& w) {
             auto id = CreateGroup(*w.peer, "team", {w.peerUser.UserId, w.MyId()}, {w.peerUser.UserId}, std::nullopt);
             ASSERT_TRUE(id) << id.error().Text();
             w.groupId = *id;
             auto made = w.Session(*w.peer, {w.groupId});
             ASSERT_TRUE(made);
             w.groupSessionId = made->Id();
           },
       .run = [](World& w) { return Done(sdk::sessions::RetrieveEncryptionSession(*w.me, w.groupSessionId, true, false, true)); }},
      // ---- connectors
      {.name = "AddConnector",
       .run = [](World& w) { return Done(AddConnector(*w.me, "me@example.com", "EM", std::nullopt)); },
       .happened = [](World& w) { return !ServerConnectors(w).empty(); }},
      {.name = "ValidateConnector",
       .setup = [](World& w) { EXPECT_TRUE(AddConnector(*w.me, "me@example.com", "EM", std::nullopt)); },
       .run =
           [](World& w) {
             const auto c = ServerConnectors(w).at(0);
             return Done(ValidateConnector(*w.me, c.Id, c.Challenge));
           },
       .happened = [](World& w) { return ServerConnectors(w).at(0).State == "VO"; }},
      {.name = "RemoveConnector",
       .setup = [](World& w) { EXPECT_TRUE(AddConnector(*w.me, "me@example.com", "EM", std::nullopt)); },
       .run = [](World& w) { return Done(RemoveConnector(*w.me, ServerConnectors(w).at(0).Id)); },
       .happened = [](World& w) { return ServerConnectors(w).empty(); }},
      {.name = "GetMorvaIdsFromConnectors",
       .setup =
           [](World& w) {
             EXPECT_TRUE(AddConnector(*w.peer, "peer@example.com", "EM",
                                      fake_server::MintPreValidationToken(w.server, "EM", "peer@example.com")));
           },
       .run = [](World& w) { return Done(GetMorvaIdsFromConnectors(*w.me, {{.Type = "EM", .Value = "peer@example.com"}})); }},
  };
  return rows;
}

// A world for one run of `op`, set up and ready.
std::unique_ptr<World> Prepare(const Operation& op) {
  auto w = std::make_unique<World>();
  w->db = w->NewDb();
  w->me = OpenInstance(w->server, w->db, "me").value();
  w->peerUser = fake_server::SeedUser(w->server, {.DisplayName = "peer"}).value();
  w->peer = OpenInstance(w->server, std::make_shared<MemoryStorage>(), "peer").value();
  w->peer->store().currentDevice.set(w->peerUser.CurrentDevice());
  w->otherUser = fake_server::SeedUser(w->server, {.DisplayName = "other"}).value();
  if (op.withAccount) {
    auto meUser = fake_server::SeedUser(w->server, {.DisplayName = "me"}).value();
    w->me->store().currentDevice.set(meUser.CurrentDevice());
    EXPECT_TRUE(w->me->saveCurrentDevice());
  }
  op.setup(*w);
  return w;
}

// Keys for the renewals of the checks (the same in every world).
const PreGeneratedKeys& CheckKeys() {
  static const PreGeneratedKeys keys{.EncryptionKey = asymkey::Generate(1024).value(),
                                     .SigningKey = asymkey::Generate(1024).value()};
  return keys;
}

// `reader` opens, through the group, the session `id` (`what` names it).
void ExpectOpensViaGroup(State& reader, const std::string& id, const char* what) {
  auto opened = sdk::sessions::RetrieveEncryptionSession(reader, id, false, false, true);
  EXPECT_TRUE(opened) << what << " does not open: " << (opened ? "" : opened.error().Text());
}

// A session `maker` makes for the group opens for `reader`.
void ExpectNewSessionOpens(World& w, State& maker, State& reader, const char* what) {
  auto made = w.Session(maker, {w.groupId});
  ASSERT_TRUE(made);
  ExpectOpensViaGroup(reader, made->Id(), what);
}

// After a group operation (the instance reopened): a failure the server
// applied is settled by a second call, and the group works for its members:
// sessions made for it before and after open for me and for the peer, and
// its next renewal goes through and still opens.
void CheckGroup(World& w, const Operation& op, const Status& outcome, bool happened) {
  if (!outcome && happened) {
    EXPECT_FALSE(op.failureMeansUndone) << "failed, yet the server applied it";
    if (!op.failureMeansUndone) {
      const Status again = op.run(w);
      const bool settled = again || std::find(op.settledBy.begin(), op.settledBy.end(), CodeOf(again.error())) !=
                                        op.settledBy.end();
      EXPECT_TRUE(settled) << "a second call does not settle it: " << (again ? "" : again.error().Text());
    }
  }
  // No group was made, or I did not join it (a conversion that failed).
  if (w.groupId.empty() || !ServerMember(w, w.MyId())) return;
  if (!w.groupSessionId.empty()) ExpectOpensViaGroup(*w.me, w.groupSessionId, "a session made for the group before");
  ExpectNewSessionOpens(w, *w.peer, *w.me, "a session made for the group");
  ExpectNewSessionOpens(w, *w.me, *w.peer, "my session for the group, for the peer,");
  // By me when I am an admin, else by the peer (a conversion makes me a
  // plain member).
  State& renewer = ServerMember(w, w.MyId(), true) ? *w.me : *w.peer;
  auto renewed = RenewGroupKey(renewer, w.groupId, CheckKeys());
  EXPECT_TRUE(renewed) << "the next renewal fails: " << (renewed ? "" : renewed.error().Text());
  ExpectNewSessionOpens(w, *w.peer, *w.me, "a session made after the next renewal");
}

// The checks after one run whose outcome was `outcome`. `answerFailed`: the
// server's answer was lost, cut or refused, so a failure of a change the
// server applied is the only possible report (a retry settles it); after a
// local write failure, a change the server applied is reported done.
void Check(World& w, const Operation& op, const Status& outcome, const std::string& step, bool answerFailed) {
  SCOPED_TRACE(std::string(op.name) + " " + step + (outcome ? " (reported done)" : " (reported " + outcome.error().Text() + ")"));
  bool happened = false;
  if (op.happened) {
    happened = op.happened(w);
    if (outcome) {
      EXPECT_TRUE(happened) << "reported done but did not happen";
    }
    if (!answerFailed && !op.retrySettles) {
      EXPECT_TRUE(outcome || !happened) << "the server applied it but the call failed";
    }
  }

  ASSERT_TRUE(w.me->Close());
  w.db = w.NewDb();
  auto reopened = OpenInstance(w.server, w.db, "me");
  ASSERT_TRUE(reopened) << reopened.error().Text();
  w.me = *reopened;
  const std::string myId = w.MyId();
  if (myId.empty()) {
    // Only an account creation (or import) that did not complete leaves no
    // account; a retry completes it.
    EXPECT_FALSE(op.withAccount);
    auto again = op.name == std::string("ImportIdentity")
                     ? sdk::accounts::ImportIdentity(*w.me, w.otherUser.ExportIdentity().value())
                     : Done(sdk::accounts::CreateAccount(*w.me, {.DisplayName = "me", .SignupJWT = kJWT}));
    ASSERT_TRUE(again) << again.error().Text();
  }
  if (op.afterReopen) op.afterReopen(w, outcome);
  EXPECT_TRUE(sdk::accounts::Heartbeat(*w.me)) << "the server knows keys this device lost";
  auto updated = sdk::accounts::UpdateCurrentDevice(*w.me);
  EXPECT_TRUE(updated) << "the chain's keys are not this device's: " << (updated ? "" : updated.error().Text());
  auto forMe = w.Session(*w.peer, {w.MyId()});
  ASSERT_TRUE(forMe);
  auto opened = sdk::sessions::RetrieveEncryptionSession(*w.me, forMe->Id(), false, false, false);
  EXPECT_TRUE(opened) << "a session made for this device does not open: " << (opened ? "" : opened.error().Text());
  if (op.group) CheckGroup(w, op, outcome, happened);
  EXPECT_TRUE(w.me->Close());
  EXPECT_TRUE(w.peer->Close());
}

// One test per row, so that the rows run side by side under ctest.
class FaultHarness : public ::testing::TestWithParam<std::size_t> {};

TEST_P(FaultHarness, EveryStep) {
  const ApiServer::Fault faults[] = {ApiServer::Fault::AnswerLost, ApiServer::Fault::CutShort,
                                     ApiServer::Fault::ServerError};
  const char* faultNames[] = {"answer lost", "answer cut short", "500"};
  const Operation& op = Operations()[GetParam()];
  // MORVA_FAULT_ROW=<name> runs one row only (while working on it).
  const char* only = std::getenv("MORVA_FAULT_ROW");
  if (only != nullptr && op.name != std::string_view(only)) GTEST_SKIP();
  const auto started = std::chrono::steady_clock::now();
  // A clean run gives the number of exchanges and writes.
  std::size_t exchanges = 0;
  int writes = 0;
  {
    auto w = Prepare(op);
    const std::size_t e0 = w->server.Exchanges();
    const int w0 = w->db->Writes();
    auto clean = op.run(*w);
    ASSERT_TRUE(clean) << op.name << ": " << clean.error().Text();
    exchanges = w->server.Exchanges() - e0;
    writes = w->db->Writes() - w0;
    Check(*w, op, clean, "clean", false);
  }
  EXPECT_GT(exchanges + static_cast<std::size_t>(writes), 0u) << op.name;
  for (std::size_t k = 1; k <= exchanges; ++k) {
    for (std::size_t f = 0; f < std::size(faults); ++f) {
      auto w = Prepare(op);
      w->server.FailExchange(k, faults[f]);
      const Status outcome = op.run(*w);
      w->server.FailExchange(0, faults[f]);
      Check(*w, op, outcome, "exchange " + std::to_string(k) + " " + faultNames[f], true);
    }
  }
  for (int k = 1; k <= writes; ++k) {
    auto w = Prepare(op);
    w->db->FailWrite(k);
    const Status outcome = op.run(*w);
    w->db->FailWrite(0);
    Check(*w, op, outcome, "write " + std::to_string(k), false);
  }
  std::printf("%s: %zu exchanges, %d writes, %lld ms\n", op.name, exchanges, writes,
              static_cast<long long>(
                  std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                      .count()));
}

INSTANTIATE_TEST_SUITE_P(Rows, FaultHarness, ::testing::Range<std::size_t>(0, Operations().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& row) {
                           return std::string(Operations()[row.param].name);
                         });

}  // namespace
}  // namespace morva::sdk::testing
