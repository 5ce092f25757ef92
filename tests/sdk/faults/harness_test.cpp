// The fault-injection loop: every operation that talks to the server or
// writes the database is run once per step k and fault, k raised until the
// fault is no longer reached:
// - the k-th server exchange fails: applied with its answer lost, cut short,
//   or closed before any answer byte (which an HTTP client may take for an
//   idle close and send again), or refused with a 500;
// - lasting: the k-th answer is lost (or closed unanswered), then the server
//   is unreachable for the rest of the call;
// - the k-th database write fails, or every write from it on, or it stops
//   halfway (the store keeps its content, a torn temporary file is left).
// After each run:
// - the server holds the change at most once, and exactly once when the
//   call reported it done;
// - a change the server applied is never reported as failed unless a retry
//   of the same call settles it: the retry succeeds and the server still
//   holds the change exactly once;
// - the instance closes and opens again from its database;
// - it still works as the same device: it logs in, its chain's keys are its
//   own, and a session made for it by another user opens.
// Each row and fault family is a test of its own
// (Rows/FaultHarness.<Exchanges|Lasting|Writes>/<name>).
//
// Later topics add their operations as rows of Operations() (one row each):
// `setup` prepares what the operation needs (not counted), `run` is the
// operation, `applied` counts the server's copies of its effect.
#include <gtest/gtest-spi.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string_view>

#include "faults_fixture.hpp"
#include "sdk/groups/groups.hpp"
#include "fake_server/connectors.hpp"
#include "sdk/connectors/connectors.hpp"
#include "sdk/reencryption/reencryption.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "support/seed_device.hpp"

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
  std::shared_ptr<EncryptionSession> peerSession;  // the peer's handle of sessionId
  std::string proxyId;                         // a session of me, for me
  std::string newDeviceId;                     // a device of me added by the set-up
  SecureBytes tmrKey = SecureBytes(64, 7);
  SecureBytes subIdentity;  // the identity CreateSubIdentity handed back
  std::set<std::string> handedBack;  // the devices CreateSubIdentity handed back
  std::string groupId;
  std::string temporaryKeyId;  // of groupId, for the factor kEmail
  std::string groupSessionId;  // made by the peer for groupId before the operation
  std::shared_ptr<EncryptionSession> cached;  // sessionId, retrieved by me into my cache
  // What a reading operation handed back.
  std::vector<std::shared_ptr<EncryptionSession>> opened;
  std::vector<std::string> ids;
  std::optional<bool> advice;

  std::shared_ptr<FaultyDatabase> NewDb() {
    return std::make_shared<FaultyDatabase>(std::make_shared<FileStorage>(dbKey, dir.path()), dir.path());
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
  // The number of chain blocks of `userId` beyond `base`.
  int BlocksBeyond(const std::string& userId, std::size_t base) {
    return static_cast<int>(ChainLength(userId)) - static_cast<int>(base);
  }
};

// A text sealed by `maker` opens with `opened` (both handles of one session).
bool SameKey(const EncryptionSession& maker, const EncryptionSession& opened) {
  auto sealed = maker.EncryptMessage("the same key");
  if (!sealed) return false;
  auto clear = opened.DecryptMessage(*sealed);
  return clear && *clear == "the same key";
}

struct Operation {
  const char* name;
  bool withAccount = true;  // me holds a seeded account before setup
  // A local write failure after the server applied it may be reported as a
  // failure: account creation undoes the local account (a retry makes a new
  // one).
  bool retrySettles = false;
  // The operation changes w.groupId (or, empty, makes it): after each run
  // the group must still work for its members.
  bool group = false;
  // How many copies of the effect the server holds after a failed call it
  // applied and the retry: 1 (the retry settles it) unless the row says
  // why a retry adds one.
  int afterRetry = 1;
  // afterReopen is the row's own retry (the generic one, on the same
  // instance right after the failure, is skipped).
  bool retriesAfterReopen = false;
  std::function<void(World&)> setup = [](World&) {};
  std::function<Status(World&)> run;
  // How many copies of the operation's effect the server holds (for a
  // reading operation: 1 when what it handed back is right, else 0).
  std::function<int(World&)> applied;
  // Checked after a call reported done, before the instance closes: what it
  // handed back or left locally is right.
  std::function<bool(World&)> handedBack;
  // Run on the reopened instance with the run's outcome.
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
  w.peerSession = w.Session(*w.peer, {w.MyId(), w.peerUser.UserId});
  w.sessionId = w.peerSession->Id();
}

// Sharing, with the peer's session retrieved by me into my cache.
void SharingCached(World& w) {
  Sharing(w);
  auto cached = sdk::sessions::RetrieveEncryptionSession(*w.me, w.sessionId, true, false, false);
  ASSERT_TRUE(cached) << cached.error().Text();
  w.cached = *cached;
}

// Whether my cache holds the key of `id`.
bool InMyCache(World& w, const std::string& id) {
  auto entry = w.me->store().encryptionSessionsCache.get(id);
  return entry && entry->has_value();
}

// The rights of `userId` on the session `id`, on the server.
bool HasRights(World& w, const std::string& id, const std::string& userId) {
  return w.server.WithState([&](fake_server::ServerState& s) {
    auto m = s.Messages.find(id);
    return m != s.Messages.end() && m->second.UserRights.contains(userId);
  });
}

// A reading operation's outcome: 1 when it handed back the keys of
// `makers`' sessions, in order.
int Opened(World& w, const std::vector<std::shared_ptr<EncryptionSession>>& makers) {
  if (w.opened.size() != makers.size()) return 0;
  for (std::size_t i = 0; i < makers.size(); ++i) {
    if (!w.opened[i] || !SameKey(*makers[i], *w.opened[i])) return 0;
  }
  return 1;
}

template <class T>
Status Keep(World& w, Result<T> r) {
  if (!r) return Forward(r.error());
  w.opened.push_back(*r);
  return Ok();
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
  auto id = groups::CreateGroup(admin, "team", members, {adminId}, std::nullopt);
  ASSERT_TRUE(id) << id.error().Text();
  w.groupId = *id;
  auto key = groups::CreateGroupTMRTemporaryKey(admin, w.groupId, {.Type = "EM", .Value = kEmail}, false, w.tmrKey);
  ASSERT_TRUE(key) << key.error().Text();
  w.temporaryKeyId = key->Id;
}

// A group of me (its admin), the peer and `more`, with a session the peer
// made for it.
void MyGroup(World& w, std::vector<std::string> more) {
  std::vector<std::string> members = {w.MyId(), w.peerUser.UserId};
  members.insert(members.end(), more.begin(), more.end());
  auto id = groups::CreateGroup(*w.me, "team", members, {w.MyId()}, std::nullopt);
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

// A group of me (its admin) and the peer with a temporary key, whose
// renewal re-seals it.
void MyGroupWithTemporaryKey(World& w) {
  MyGroup(w, {});
  auto key = groups::CreateGroupTMRTemporaryKey(*w.me, w.groupId, {.Type = "EM", .Value = kEmail}, false, w.tmrKey);
  ASSERT_TRUE(key) << key.error().Text();
}

// Pairs a caller gives (the same in every world).
const PreGeneratedKeys& GroupKeys() {
  static const PreGeneratedKeys keys{.EncryptionKey = asymkey::Generate(1024).value(),
                                     .SigningKey = asymkey::Generate(1024).value()};
  return keys;
}
const PreGeneratedKeys& RenewalKeys() {
  static const PreGeneratedKeys keys{.EncryptionKey = asymkey::Generate(1024).value(),
                                     .SigningKey = asymkey::Generate(1024).value()};
  return keys;
}

Status CreateMyGroupWithKeys(World& w) {
  MORVA_ASSIGN_OR_RETURN(w.groupId,
                         groups::CreateGroup(*w.me, "team", {w.MyId(), w.peerUser.UserId}, {w.MyId()}, GroupKeys()));
  return Ok();
}

// A group for other members with `keys` is refused before it sends
// anything of its own: the pair is my group's (or held for it). Its opening
// may settle a creation left unknown, whose chain it reads (logging in
// first).
void ExpectPairRefusedElsewhere(World& w, const PreGeneratedKeys& keys) {
  const std::size_t sent = w.server.journal().Size();
  auto other = groups::CreateGroup(*w.me, "other", {w.MyId(), w.otherUser.UserId}, {w.MyId()}, keys);
  EXPECT_EQ(CodeOf(other), "NOT_UNIQUE") << "the pair went to another group";
  const std::vector<fake_server::RecordedRequest> all = w.server.journal().All();
  for (std::size_t i = sent; i < all.size(); ++i) {
    const fake_server::RecordedRequest& r = all[i];
    const bool settling = (r.Method == "GET" && r.Path.starts_with("/api/sigchain/")) ||
                          r.Path == "/api/user/create_challenge/" || r.Path == "/api/user/login/";
    EXPECT_TRUE(settling) << "a request was sent: " << r.Method << " " << r.Path;
  }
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

// Sessions on the server owned by me.
int MySessions(World& w) {
  const std::string me = w.MyId();
  return w.server.WithState([&](fake_server::ServerState& s) {
    int n = 0;
    for (const auto& [id, m] : s.Messages) n += m.OwnerId == me ? 1 : 0;
    return n;
  });
}

// Users with a chain, beyond the peer and the other user.
int NewUsers(World& w) {
  return w.server.WithState([](fake_server::ServerState& s) {
    int n = 0;
    for (const auto& [id, u] : s.Users) n += !u.IsGroup && !u.Chain.empty() ? 1 : 0;
    return n - 2;
  });
}

// Keys of `deviceId` in session `id` on the server.
int TokensFor(World& w, const std::string& id, const std::string& deviceId) {
  return w.server.WithState([&](fake_server::ServerState& s) {
    int n = 0;
    for (const auto& t : s.Messages.at(id).Tokens) n += t.DeviceId == deviceId ? 1 : 0;
    return n;
  });
}

int Count(bool b) { return b ? 1 : 0; }

const std::vector<Operation>& Operations() {
  static const std::vector<Operation> rows = {
      // A user whose creation's answer was lost is never found again: the
      // retry makes another.
      {.name = "CreateAccount",
       .withAccount = false,
       .retrySettles = true,
       .afterRetry = 2,
       .run = [](World& w) { return Done(sdk::accounts::CreateAccount(*w.me, {.DisplayName = "me", .SignupJWT = kJWT})); },
       .applied = NewUsers,
       .handedBack = [](World& w) { return w.ChainLength(w.MyId()) == 1; }},
      // A retry renews again, as asked.
      {.name = "RenewKeys",
       .afterRetry = 2,
       .run = [](World& w) { return sdk::accounts::RenewKeys(*w.me, {}); },
       .applied = [](World& w) { return w.BlocksBeyond(w.MyId(), 1); }},
      {.name = "CreateSubIdentity",
       .retriesAfterReopen = true,
       .run = CreatePhone,
       .applied = [](World& w) { return w.BlocksBeyond(w.MyId(), 1); },
       .handedBack = [](World& w) { return PhoneHappened(w, 2); },
       .afterReopen = RetryPhone},
      // The retry of a creation whose outcome was not learnt: it hands back
      // the waiting device, whatever fails on its way. The device was made
      // before the call: a failed write of the hand-back is reported, and the
      // retry after the reopen hands the device back.
      {.name = "CreateSubIdentityRetry",
       .retrySettles = true,
       .retriesAfterReopen = true,
       .setup = PhoneWaiting,
       .run = CreatePhone,
       .applied = [](World& w) { return w.BlocksBeyond(w.MyId(), 3); },
       .handedBack = [](World& w) { return PhoneHappened(w, 4); },
       .afterReopen = RetryPhone},
      // Nothing changes on the server. A failure after the identity is
      // installed keeps it and says so (a retry is refused
      // "REQUIRE_NO_ACCOUNT"): the reopened instance works as that account.
      {.name = "ImportIdentity",
       .withAccount = false,
       .retrySettles = true,
       .retriesAfterReopen = true,
       .run = [](World& w) { return sdk::accounts::ImportIdentity(*w.me, w.otherUser.ExportIdentity().value()); },
       .applied =
           [](World& w) {
             auto info = sdk::accounts::GetCurrentAccountInfo(*w.me);
             return Count(info && info->DeviceId == w.otherUser.DeviceId);
           }},
      // A session whose creation's answer was lost is never found again:
      // the retry makes another.
      {.name = "CreateEncryptionSession",
       .afterRetry = 2,
       .run =
           [](World& w) -> Status {
             std::vector<RecipientWithRights> r = {{w.MyId(), std::nullopt}, {w.peerUser.UserId, std::nullopt}};
             MORVA_ASSIGN_OR_RETURN(auto s, sdk::sessions::CreateEncryptionSession(*w.me, r, true, ""));
             w.sessionId = s->Id();
             return Ok();
           },
       .applied = MySessions,
       .handedBack = [](World& w) { return w.PeerReads(w.sessionId); }},
      {.name = "RetrieveEncryptionSession",
       .setup = Sharing,
       .run = [](World& w) { return Keep(w, sdk::sessions::RetrieveEncryptionSession(*w.me, w.sessionId, true, false, false)); },
       .applied = [](World& w) { return Opened(w, {w.peerSession}); }},
      {.name = "RetrieveMultipleEncryptionSessions",
       .setup = Sharing,
       .run =
           [](World& w) -> Status {
             MORVA_ASSIGN_OR_RETURN(w.opened, sdk::sessions::RetrieveMultipleEncryptionSessions(
                                                   *w.me, {w.sessionId, w.session->Id()}, true, false, false));
             return Ok();
           },
       .applied = [](World& w) { return Opened(w, {w.peerSession, w.session}); }},
      {.name = "AddRecipients",
       .setup = Sharing,
       .run = [](World& w) { return Done(w.session->AddRecipients({{w.peerUser.UserId, std::nullopt}})); },
       .applied = [](World& w) { return Count(HasRights(w, w.session->Id(), w.peerUser.UserId)); },
       .handedBack = [](World& w) { return w.PeerReads(w.session->Id()); }},
      {.name = "AddProxySession",
       .setup =
           [](World& w) {
             Sharing(w);
             w.proxyId = w.Session(*w.me, {w.MyId(), w.peerUser.UserId})->Id();
           },
       .run = [](World& w) { return w.session->AddProxySession(w.proxyId, std::nullopt); },
       .applied =
           [](World& w) {
             return w.server.WithState([&](fake_server::ServerState& s) {
               int n = 0;
               for (const auto& p : s.Messages.at(w.session->Id()).Proxies) n += p.ProxyMessageId == w.proxyId ? 1 : 0;
               return n;
             });
           },
       .handedBack = [](World& w) { return w.PeerReads(w.session->Id()); }},
      {.name = "RevokeRecipients",
       .setup = SharedWithPeer,
       .run = [](World& w) { return Done(w.session->RevokeRecipients({w.peerUser.UserId}, {})); },
       .applied = [](World& w) { return Count(!HasRights(w, w.session->Id(), w.peerUser.UserId)); },
       .handedBack = [](World& w) { return !w.PeerReads(w.session->Id()); }},
      // I revoke myself from a session whose key I cached: the key goes
      // from my cache with my rights, and does not come back on the next
      // open.
      {.name = "RevokeMyCachedKey",
       .setup = SharingCached,
       .run = [](World& w) { return Done(w.cached->RevokeRecipients({w.MyId()}, {})); },
       .applied = [](World& w) { return Count(!HasRights(w, w.sessionId, w.MyId())); },
       .handedBack = [](World& w) { return !InMyCache(w, w.sessionId); },
       .afterReopen =
           [](World& w, const Status& outcome) {
             if (outcome) {
               EXPECT_FALSE(InMyCache(w, w.sessionId)) << "a key I revoked myself from is cached again";
             }
           }},
      {.name = "RevokeAll",
       .setup = SharedWithPeer,
       .run = [](World& w) { return Done(w.session->RevokeAll()); },
       .applied = [](World& w) { return Count(!HasRights(w, w.session->Id(), w.peerUser.UserId)); },
       .handedBack = [](World& w) { return !w.PeerReads(w.session->Id()); }},
      {.name = "RevokeOthers",
       .setup = SharedWithPeer,
       .run = [](World& w) { return Done(w.session->RevokeOthers()); },
       .applied = [](World& w) { return Count(!HasRights(w, w.session->Id(), w.peerUser.UserId)); },
       .handedBack = [](World& w) { return !w.PeerReads(w.session->Id()); }},
      // An access whose answer was lost is never found again (it names no
      // user): the retry adds another.
      {.name = "AddTmrAccess",
       .afterRetry = 2,
       .setup = Sharing,
       .run =
           [](World& w) {
             return Done(w.session->AddTmrAccess(TmrRecipientWithRights{
                 .AuthFactor = {.Type = "EM", .Value = kEmail}, .Rights = std::nullopt, .OverEncryptionKey = w.tmrKey}));
           },
       .applied =
           [](World& w) {
             return w.server.WithState([](fake_server::ServerState& s) { return static_cast<int>(s.TmrAccesses.size()); });
           }},
      {.name = "RetrieveEncryptionSessionByTmr",
       .setup = SharingWithTmrAccess,
       .run =
           [](World& w) {
             return Keep(w, sdk::sessions::RetrieveEncryptionSessionByTmr(*w.me, w.server.MintFactorJWT("EM", kEmail),
                                                                          w.session->Id(), w.tmrKey, std::nullopt,
                                                                          false, true));
           },
       .applied = [](World& w) { return Opened(w, {w.session}); }},
      // Counted on my session: the new device's keys, at most one each.
      {.name = "MassReencrypt",
       .setup = SharingAndANewDevice,
       .run =
           [](World& w) {
             return Done(reencryption::MassReencrypt(*w.me, w.newDeviceId,
                                                     {.RetrieveBatchSize = 1000, .WaitProvisioning = true}));
           },
       .applied = [](World& w) { return TokensFor(w, w.session->Id(), w.newDeviceId); },
       .handedBack = [](World& w) { return TokensFor(w, w.sessionId, w.newDeviceId) == 1; }},
      {.name = "DevicesMissingKeys",
       .setup = SharingAndANewDevice,
       .run =
           [](World& w) -> Status {
             MORVA_ASSIGN_OR_RETURN(auto missing, reencryption::DevicesMissingKeys(*w.me, true));
             for (const auto& d : missing) w.ids.push_back(d.DeviceId);
             return Ok();
           },
       .applied = [](World& w) { return Count(w.ids == std::vector<std::string>{w.newDeviceId}); }},
      {.name = "ConvertTmrAccesses",
       .setup = SharingWithTmrAccess,
       .run =
           [](World& w) {
             return Done(reencryption::ConvertTmrAccesses(*w.me, w.server.MintFactorJWT("EM", kEmail), w.tmrKey,
                                                          std::nullopt, true));
           },
       .applied =
           [](World& w) {
             return Count(w.server.WithState([](fake_server::ServerState& s) { return s.TmrAccesses.empty(); }));
           }},
      // A key whose creation's answer was lost is never found again: the
      // retry makes another.
      {.name = "CreateGroupTMRTemporaryKey",
       .afterRetry = 2,
       .setup =
           [](World& w) {
             auto id = groups::CreateGroup(*w.me, "team", {w.MyId(), w.peerUser.UserId}, {w.MyId()}, std::nullopt);
             ASSERT_TRUE(id) << id.error().Text();
             w.groupId = *id;
           },
       .run =
           [](World& w) {
             return Done(groups::CreateGroupTMRTemporaryKey(*w.me, w.groupId, {.Type = "EM", .Value = kEmail}, true, w.tmrKey));
           },
       .applied =
           [](World& w) {
             return w.server.WithState(
                 [](fake_server::ServerState& s) { return static_cast<int>(s.GroupTemporaryKeys.size()); });
           }},
      {.name = "DeleteGroupTMRTemporaryKey",
       .setup = [](World& w) { GroupWithTemporaryKey(w, *w.me, w.MyId(), {w.peerUser.UserId}); },
       .run = [](World& w) { return groups::DeleteGroupTMRTemporaryKey(*w.me, w.groupId, w.temporaryKeyId); },
       .applied = [](World& w) { return Count(!TemporaryKeysLeft(w)); }},
      {.name = "ConvertGroupTMRTemporaryKey",
       .group = true,
       .setup = [](World& w) { GroupWithTemporaryKey(w, *w.peer, w.peerUser.UserId, {}); },
       .run =
           [](World& w) {
             return groups::ConvertGroupTMRTemporaryKey(*w.me, w.groupId, w.temporaryKeyId,
                                                w.server.MintFactorJWT("EM", kEmail), w.tmrKey, false);
           },
       .applied = [](World& w) { return Count(ServerMember(w, w.MyId())); }},
      // ---- groups
      // Counted: groups whose chain the server started. A creation whose
      // first answer is lost leaves a group without a chain, which nobody
      // can use or find.
      {.name = "CreateGroup",
       .group = true,
       .run =
           [](World& w) -> Status {
             MORVA_ASSIGN_OR_RETURN(w.groupId,
                                    groups::CreateGroup(*w.me, "team", {w.MyId(), w.peerUser.UserId}, {w.MyId()}, std::nullopt));
             return Ok();
           },
       .applied = [](World& w) { return static_cast<int>(MyStartedGroups(w).size()); }},
      // With the caller's pair: whatever fails, the pair is kept for a repeat
      // of this very creation (made again after the reopen, or handed the
      // group), and no other call gets it.
      {.name = "CreateGroupWithKeys",
       .group = true,
       .retriesAfterReopen = true,
       .run = CreateMyGroupWithKeys,
       .applied = [](World& w) { return static_cast<int>(MyStartedGroups(w).size()); },
       .afterReopen =
           [](World& w, const Status& outcome) {
             if (!outcome) {
               const Status again = CreateMyGroupWithKeys(w);
               EXPECT_TRUE(again) << "the repeat fails: " << (again ? "" : again.error().Text());
             }
             ExpectPairRefusedElsewhere(w, GroupKeys());
           }},
      {.name = "AddGroupMembers",
       .group = true,
       .setup = [](World& w) { MyGroup(w, {}); },
       .run = [](World& w) { return groups::AddGroupMembers(*w.me, w.groupId, {w.otherUser.UserId}, std::nullopt); },
       .applied = [](World& w) { return Count(ServerMember(w, w.otherUser.UserId)); }},
      {.name = "RemoveGroupMembers",
       .group = true,
       .setup = [](World& w) { MyGroup(w, {w.otherUser.UserId}); },
       .run = [](World& w) { return groups::RemoveGroupMembers(*w.me, w.groupId, {w.otherUser.UserId}); },
       .applied = [](World& w) { return Count(!ServerMember(w, w.otherUser.UserId)); }},
      {.name = "SetGroupAdmins",
       .group = true,
       .setup = [](World& w) { MyGroup(w, {}); },
       .run = [](World& w) { return groups::SetGroupAdmins(*w.me, w.groupId, {w.peerUser.UserId}, {}); },
       .applied = [](World& w) { return Count(ServerMember(w, w.peerUser.UserId, true)); }},
      // A retry renews again, as asked.
      {.name = "RenewGroupKey",
       .group = true,
       .afterRetry = 2,
       .setup = MyGroupWithTemporaryKey,
       .run = [](World& w) { return groups::RenewGroupKey(*w.me, w.groupId, std::nullopt); },
       .applied = [](World& w) { return static_cast<int>(GroupGenerations(w)) - 1; }},
      // With the caller's pair: a repeat of a renewal the server applied is
      // done and sends nothing (the generic retry); after the reopen, one
      // the server never applied renews; the pair is then the group's.
      {.name = "RenewGroupKeyWithKeys",
       .group = true,
       .setup = MyGroupWithTemporaryKey,
       .run = [](World& w) { return groups::RenewGroupKey(*w.me, w.groupId, RenewalKeys()); },
       .applied = [](World& w) { return static_cast<int>(GroupGenerations(w)) - 1; },
       .afterReopen =
           [](World& w, const Status& outcome) {
             if (!outcome && GroupGenerations(w) == 1) {
               const Status again = groups::RenewGroupKey(*w.me, w.groupId, RenewalKeys());
               EXPECT_TRUE(again) << "the repeat fails: " << (again ? "" : again.error().Text());
             }
             EXPECT_EQ(GroupGenerations(w), 2u);
             ExpectPairRefusedElsewhere(w, RenewalKeys());
           }},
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
       .run =
           [](World& w) -> Status {
             MORVA_ASSIGN_OR_RETURN(w.advice, groups::ShouldRenewGroup(*w.me, w.groupId));
             return Ok();
           },
       // A fresh group of mine needs no renewal.
       .applied = [](World& w) { return Count(w.advice == false); }},
      // The group's keys fetched and stored on the way, into the cache.
      {.name = "RetrieveEncryptionSessionViaGroup",
       .group = true,
       .setup =
           [](World& w) {
             auto id = groups::CreateGroup(*w.peer, "team", {w.peerUser.UserId, w.MyId()}, {w.peerUser.UserId}, std::nullopt);
             ASSERT_TRUE(id) << id.error().Text();
             w.groupId = *id;
             w.peerSession = w.Session(*w.peer, {w.groupId});
             ASSERT_TRUE(w.peerSession);
             w.groupSessionId = w.peerSession->Id();
           },
       .run =
           [](World& w) {
             return Keep(w, sdk::sessions::RetrieveEncryptionSession(*w.me, w.groupSessionId, true, false, true));
           },
       .applied = [](World& w) { return Opened(w, {w.peerSession}); }},
      // ---- connectors
      {.name = "AddConnector",
       .run = [](World& w) { return Done(connectors::AddConnector(*w.me, "me@example.com", "EM", std::nullopt)); },
       .applied = [](World& w) { return static_cast<int>(ServerConnectors(w).size()); }},
      {.name = "ValidateConnector",
       .setup = [](World& w) { EXPECT_TRUE(connectors::AddConnector(*w.me, "me@example.com", "EM", std::nullopt)); },
       .run =
           [](World& w) {
             const auto c = ServerConnectors(w).at(0);
             return Done(connectors::ValidateConnector(*w.me, c.Id, c.Challenge));
           },
       .applied = [](World& w) { return Count(ServerConnectors(w).at(0).State == "VO"); }},
      {.name = "RemoveConnector",
       .setup =
           [](World& w) {
             EXPECT_TRUE(connectors::AddConnector(*w.me, "me@example.com", "EM", std::nullopt));
             w.ids.push_back(ServerConnectors(w).at(0).Id);
           },
       .run = [](World& w) { return Done(connectors::RemoveConnector(*w.me, w.ids.at(0))); },
       .applied = [](World& w) { return Count(ServerConnectors(w).empty()); }},
      {.name = "GetMorvaIdsFromConnectors",
       .setup =
           [](World& w) {
             EXPECT_TRUE(connectors::AddConnector(*w.peer, "peer@example.com", "EM",
                                      fake_server::MintPreValidationToken(w.server, "EM", "peer@example.com")));
           },
       .run =
           [](World& w) -> Status {
             MORVA_ASSIGN_OR_RETURN(w.ids, connectors::GetMorvaIdsFromConnectors(*w.me, {{.Type = "EM", .Value = "peer@example.com"}}));
             return Ok();
           },
       .applied = [](World& w) { return Count(w.ids == std::vector<std::string>{w.peerUser.UserId}); }},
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
  EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*w->peer, w->peerUser.CurrentDevice()));
  w->otherUser = fake_server::SeedUser(w->server, {.DisplayName = "other"}).value();
  if (op.withAccount) {
    auto meUser = fake_server::SeedUser(w->server, {.DisplayName = "me"}).value();
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*w->me, meUser.CurrentDevice()));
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

// After a group operation (the instance reopened): the group works for its
// members: sessions made for it before and after open for me and for the
// peer, and its next renewal goes through and still opens.
void CheckGroup(World& w) {
  // No group was made, or I did not join it (a conversion that failed).
  if (w.groupId.empty() || !ServerMember(w, w.MyId())) return;
  if (!w.groupSessionId.empty()) ExpectOpensViaGroup(*w.me, w.groupSessionId, "a session made for the group before");
  ExpectNewSessionOpens(w, *w.peer, *w.me, "a session made for the group");
  ExpectNewSessionOpens(w, *w.me, *w.peer, "my session for the group, for the peer,");
  // By me when I am an admin, else by the peer (a conversion makes me a
  // plain member).
  State& renewer = ServerMember(w, w.MyId(), true) ? *w.me : *w.peer;
  auto renewed = groups::RenewGroupKey(renewer, w.groupId, CheckKeys());
  EXPECT_TRUE(renewed) << "the next renewal fails: " << (renewed ? "" : renewed.error().Text());
  ExpectNewSessionOpens(w, *w.peer, *w.me, "a session made after the next renewal");
}

// The checks after one run whose outcome was `outcome`. `answerFailed`: the
// server's answer was lost, cut or refused, so a failure of a change the
// server applied is the only possible report, and a retry must settle it;
// after a local write failure, a change the server applied is reported done.
void Check(World& w, const Operation& op, const Status& outcome, const std::string& step, bool answerFailed) {
  SCOPED_TRACE(std::string(op.name) + " " + step + (outcome ? " (reported done)" : " (reported " + outcome.error().Text() + ")"));
  const int applied = op.applied(w);
  EXPECT_LE(applied, 1) << "the server holds the change " << applied << " times";
  if (outcome) {
    EXPECT_EQ(applied, 1) << "reported done but the server holds it " << applied << " times";
    if (op.handedBack) {
      EXPECT_TRUE(op.handedBack(w)) << "reported done, but what it handed back or kept is wrong";
    }
  }
  if (!outcome && applied > 0) {
    if (!answerFailed && !op.retrySettles) ADD_FAILURE() << "the server applied it but the call failed";
    // The retry of the same call, as an application makes it.
    if (!op.retriesAfterReopen) {
      const Status again = op.run(w);
      EXPECT_TRUE(again) << "the server applied it and the call failed; its retry fails too: "
                         << (again ? "" : again.error().Text());
      const int now = op.applied(w);
      EXPECT_EQ(now, op.afterRetry) << "after the retry the server holds the change " << now << " times";
    }
  }

  ASSERT_TRUE(w.me->Close());
  w.db = w.NewDb();
  auto reopened = OpenInstance(w.server, w.db, "me");
  ASSERT_TRUE(reopened) << "the last good store does not open: " << reopened.error().Text();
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
  if (op.retriesAfterReopen) {
    EXPECT_EQ(op.applied(w), 1) << "after the retry the server holds the change again";
  }
  EXPECT_TRUE(sdk::accounts::Heartbeat(*w.me)) << "the server knows keys this device lost";
  auto updated = sdk::accounts::UpdateCurrentDevice(*w.me);
  EXPECT_TRUE(updated) << "the chain's keys are not this device's: " << (updated ? "" : updated.error().Text());
  auto forMe = w.Session(*w.peer, {w.MyId()});
  ASSERT_TRUE(forMe);
  auto opened = sdk::sessions::RetrieveEncryptionSession(*w.me, forMe->Id(), false, false, false);
  EXPECT_TRUE(opened) << "a session made for this device does not open: " << (opened ? "" : opened.error().Text());
  if (op.group) CheckGroup(w);
  EXPECT_TRUE(w.me->Close());
  EXPECT_TRUE(w.peer->Close());
}

// ---------------------------------------------------------------- faults

// Faults the loop finds that are not fixed here. Each (row, fault) pair
// listed must still fail somewhere in its loop, so that an entry whose fault
// is fixed shows (its test then fails: take the entry out). The failures are
// printed, not reported.
struct KnownFault {
  const char* row;
  std::vector<const char*> faults;
  const char* why;
};

constexpr const char* kAnswerLost = "answer lost";
constexpr const char* kCutShort = "answer cut short";
constexpr const char* kClosedUnanswered = "closed unanswered";
constexpr const char* kLostThenDown = "answer lost, then unreachable";
constexpr const char* kClosedThenDown = "closed unanswered, then unreachable";

// Fixed elsewhere and not yet taken out: none.
const std::vector<KnownFault> kAwaitingFixes = {};

// Found here, with no fix yet (see the report of the harness's change).
const std::vector<KnownFault> kOpenFaults = {
    // A membership change whose answer was lost while the server then stays
    // down is reported as not known; the caller's retry, once the server is
    // back, is refused by the local check of the refreshed member list
    // ("GROUPS_ADD_MEMBERS_ALREADY_IN_GROUP", "..._NOT_IN_GROUP").
    {"AddGroupMembers", {kLostThenDown, kClosedThenDown}, "groups: the retry after an unknown outcome is refused"},
    {"RemoveGroupMembers", {kLostThenDown, kClosedThenDown}, "groups: the retry after an unknown outcome is refused"},
    // The retry of a lost addition is refused "CONNECTOR_ALREADY_EXISTS", of
    // a lost validation "VALIDATE_CONNECTOR_INVALID_CHALLENGE", of a lost
    // removal 404: none is settled against the connector listing.
    {"AddConnector", {kAnswerLost, kCutShort, kClosedUnanswered, kLostThenDown, kClosedThenDown},
     "connectors: a retry is refused for the change already made"},
    {"ValidateConnector", {kAnswerLost, kCutShort, kClosedUnanswered, kLostThenDown, kClosedThenDown},
     "connectors: a retry is refused for the change already made"},
    {"RemoveConnector", {kAnswerLost, kCutShort, kClosedUnanswered, kLostThenDown, kClosedThenDown},
     "connectors: a retry is refused for the change already made"},
    // The retry of a lost deletion gets 404 "TMR_KEY_NOT_FOUND".
    {"DeleteGroupTMRTemporaryKey", {kAnswerLost, kCutShort, kClosedUnanswered, kLostThenDown, kClosedThenDown},
     "group temporary keys: a retry is refused for the deletion already made"},
    // Revoking myself takes my revoke right with it: the retry of a lost
    // answer is refused 403 "NO_ACL".
    {"RevokeMyCachedKey", {kAnswerLost, kCutShort, kClosedUnanswered, kLostThenDown, kClosedThenDown},
     "revocation: the retry of a self-revocation is refused"},
    // The cache store's write after the drop failed: the next open reads the
    // key back from the last good store.
    {"RevokeMyCachedKey",
     {"fails", "fails, and every write after it", "stops halfway"},
     "revocation: a dropped key comes back from the database"},
};

const KnownFault* Known(const Operation& op, const std::string& fault) {
  for (const auto* list : {&kAwaitingFixes, &kOpenFaults}) {
    for (const KnownFault& k : *list) {
      if (op.name != std::string_view(k.row)) continue;
      for (const char* f : k.faults) {
        if (fault == f) return &k;
      }
    }
  }
  return nullptr;
}

// One kind of fault of a family, planned at step k of a fresh world.
struct FaultKind {
  const char* name;
  std::function<void(World&, std::size_t k)> plan;
};

// A family of faults: planned at step k, reached or not, taken away.
struct Family {
  const char* step;  // what k counts
  bool answerFailed;
  std::vector<FaultKind> kinds;
  std::function<bool(World&)> reached;
  std::function<void(World&)> clear;
};

FaultKind ExchangeFault(const char* name, ApiServer::Fault fault) {
  return {name, [fault](World& w, std::size_t k) { w.server.FailExchange(k, fault); }};
}
FaultKind LastingFault(const char* name, ApiServer::Fault first) {
  return {name, [first](World& w, std::size_t k) { w.server.FailFrom(k, first, ApiServer::Fault::Unreachable); }};
}
FaultKind WriteFault(const char* name, FaultyDatabase::WriteFault fault) {
  return {name, [fault](World& w, std::size_t k) { w.db->FailWrite(static_cast<int>(k), fault); }};
}

// Faults of server exchanges.
Family ExchangeFamily(std::vector<FaultKind> kinds) {
  return {.step = "exchange",
          .answerFailed = true,
          .kinds = std::move(kinds),
          .reached = [](World& w) { return w.server.FaultReached(); },
          .clear = [](World& w) { w.server.FailExchange(0, ApiServer::Fault::ServerError); }};
}
const Family& Exchanges() {
  static const Family f = ExchangeFamily({ExchangeFault(kAnswerLost, ApiServer::Fault::AnswerLost),
                                          ExchangeFault(kCutShort, ApiServer::Fault::CutShort),
                                          ExchangeFault("500", ApiServer::Fault::ServerError),
                                          ExchangeFault(kClosedUnanswered, ApiServer::Fault::ClosedUnanswered)});
  return f;
}
const Family& Lasting() {
  static const Family f = ExchangeFamily({LastingFault(kLostThenDown, ApiServer::Fault::AnswerLost),
                                          LastingFault(kClosedThenDown, ApiServer::Fault::ClosedUnanswered)});
  return f;
}
const Family& Writes() {
  static const Family f{
      .step = "write",
      .answerFailed = false,
      .kinds = {WriteFault("fails", FaultyDatabase::WriteFault::Fails),
                WriteFault("fails, and every write after it", FaultyDatabase::WriteFault::FailsFromIt),
                WriteFault("stops halfway", FaultyDatabase::WriteFault::HalfWritten)},
      .reached = [](World& w) { return w.db->FaultReached(); },
      .clear = [](World& w) { w.db->FailWrite(0); }};
  return f;
}

// Far above any operation's steps: a loop that gets here never ends.
constexpr std::size_t kMaxSteps = 200;

class FaultHarness : public ::testing::TestWithParam<std::size_t> {
 protected:
  void SetUp() override {
    // MORVA_FAULT_ROW=<name> runs one row only (while working on it).
    const char* only = std::getenv("MORVA_FAULT_ROW");
    if (only != nullptr && Op().name != std::string_view(only)) GTEST_SKIP();
  }
  const Operation& Op() const { return Operations()[GetParam()]; }

  // Every fault of `family` at k = 1, 2, ... until none is reached.
  void Loop(const Family& family) {
    const Operation& op = Op();
    const auto started = std::chrono::steady_clock::now();
    std::map<std::string, bool> knownFailed;  // a known fault -> failed somewhere
    std::size_t k = 1;
    for (;; ++k) {
      ASSERT_LE(k, kMaxSteps) << op.name << ": the faults are still reached";
      bool reachedAny = false;
      for (const FaultKind& kind : family.kinds) {
        auto w = Prepare(op);
        kind.plan(*w, k);
        const Status outcome = op.run(*w);
        const bool reached = family.reached(*w);
        family.clear(*w);
        if (!reached) continue;
        reachedAny = true;
        const std::string step = std::string(family.step) + " " + std::to_string(k) + " " + kind.name;
        const KnownFault* known = Known(op, kind.name);
        if (known == nullptr) {
          Check(*w, op, outcome, step, family.answerFailed);
          continue;
        }
        ::testing::TestPartResultArray failures;
        {
          ::testing::ScopedFakeTestPartResultReporter intercept(
              ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ONLY_CURRENT_THREAD, &failures);
          Check(*w, op, outcome, step, family.answerFailed);
        }
        if (failures.size() > 0) {
          knownFailed[kind.name] = true;
          std::printf("known fault (%s): %s %s: %s\n", known->why, op.name, step.c_str(),
                      failures.GetTestPartResult(0).message());
        } else {
          knownFailed.try_emplace(kind.name, false);
        }
      }
      if (!reachedAny) break;
    }
    for (const auto& [fault, failed] : knownFailed) {
      EXPECT_TRUE(failed) << op.name << " under \"" << fault << "\" passes: take it off its known-fault list";
    }
    std::printf("%s: %zu %ss, %lld ms\n", op.name, k - 1, family.step,
                static_cast<long long>(
                    std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started)
                        .count()));
  }
};

// A clean run, then each fault of one exchange.
TEST_P(FaultHarness, Exchanges) {
  const Operation& op = Op();
  {
    auto w = Prepare(op);
    const std::size_t e0 = w->server.Exchanges();
    const int w0 = w->db->Writes();
    auto clean = op.run(*w);
    ASSERT_TRUE(clean) << op.name << ": " << clean.error().Text();
    EXPECT_GT(w->server.Exchanges() - e0 + static_cast<std::size_t>(w->db->Writes() - w0), 0u) << op.name;
    Check(*w, op, clean, "clean", false);
  }
  Loop(Exchanges());
}

TEST_P(FaultHarness, Lasting) { Loop(Lasting()); }

TEST_P(FaultHarness, Writes) { Loop(Writes()); }

INSTANTIATE_TEST_SUITE_P(Rows, FaultHarness, ::testing::Range<std::size_t>(0, Operations().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& row) {
                           return std::string(Operations()[row.param].name);
                         });

}  // namespace
}  // namespace morva::sdk::testing
