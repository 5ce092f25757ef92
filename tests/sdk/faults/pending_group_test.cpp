// Group creations whose chain start's outcome stayed unknown: kept in the
// current device's record, settled against the group's chain at the next
// group call or open, handed back to a retry of the same creation; and the
// new group's ids, which must be new here when the creation checks them and
// again when it stores the group.
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "group_world.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/groups/groups.hpp"
#include "sdk/storage/file_storage.hpp"
#include "sdk/storage/pending_keys.hpp"
#include "support/forwarding_database.hpp"
#include "support/key_pool.hpp"
#include "support/refusal.hpp"
#include "support/seed_device.hpp"
#include "utils/slices.hpp"

namespace morva::sdk::testing {
namespace {

using fake_server::Answer;
using fake_server::ApiServer;
using json = nlohmann::json;

constexpr const char* kInitPath = "/api/group/[^/]+/init_sigchain/";
constexpr const char* kRenewPath = "/api/group/[^/]+/renew/";

Status Refused() { return Fail(Error::Plain("injected write failure")); }

struct PendingCreation : ::testing::Test {
  World w;
  ScratchDir dir;
  symmetric_key::SymKey dbKey = symmetric_key::Generate().value();
  std::shared_ptr<std::ostringstream> log = std::make_shared<std::ostringstream>();

  PendingCreation() {
    // Me on a file database, so that a close and an open keep what waits.
    EXPECT_TRUE(w.me->Close());
    w.me = OpenInstance(w.server, FileDatabase(), "me", log).value();
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*w.me, w.meUser.CurrentDevice()));
  }
  std::shared_ptr<Database> FileDatabase() const { return std::make_shared<FileStorage>(dbKey, dir.path()); }
  // My file database behind a ForwardingDatabase, for its hooks.
  std::shared_ptr<ForwardingDatabase> Forwarding() const {
    return std::make_shared<ForwardingDatabase>(FileDatabase());
  }
  Result<std::string> Create(const std::string& name = "team",
                             const std::optional<PreGeneratedKeys>& keys = std::nullopt) {
    return groups::CreateGroup(*w.me, name, {w.meUser.UserId, w.peerUser.UserId}, {w.meUser.UserId}, keys);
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
  std::vector<pendingGroup> Pending() const { return w.me->store().currentDevice.get().PendingGroups; }
  // The chain start is applied, its answer lost, and the server then stays
  // out of reach for the rest of the call. The group's id; empty, the
  // failure added, when the creation did not end that way.
  std::string CreateWithUnknownOutcome(const std::optional<PreGeneratedKeys>& keys = std::nullopt) {
    w.server.FailAfterApplying("POST", kInitPath, std::nullopt, true);
    auto made = Create("team", keys);
    w.server.FailExchange(0, ApiServer::Fault::ServerError);
    if (made) {
      ADD_FAILURE() << "created " << *made;
      return {};
    }
    EXPECT_NE(made.error().Text().find("is not known"), std::string::npos) << made.error().Text();
    const auto pending = Pending();
    EXPECT_EQ(StartedGroups().size(), 1u);
    if (pending.size() != 1) {
      ADD_FAILURE() << pending.size() << " pending creations";
      return {};
    }
    return pending.front().Group.Id;
  }
  // Me closed and opened again, on `db` (my file database when null).
  ::testing::AssertionResult Reopen(std::shared_ptr<Database> db = nullptr) {
    if (auto closed = w.me->Close(); !closed) return ::testing::AssertionFailure() << closed.error().Text();
    auto opened = OpenInstance(w.server, db ? std::move(db) : FileDatabase(), "me", log);
    if (!opened) return ::testing::AssertionFailure() << opened.error().Text();
    w.me = std::move(*opened);
    return ::testing::AssertionSuccess();
  }
  // What my database holds of the current device; me closed first.
  Result<currentDevice> DeviceOnDisk() {
    MORVA_TRY(w.me->Close());
    FileStorage db(dbKey, dir.path());
    MORVA_TRY(db.initialize());
    currentDeviceStorage read;
    const Status st = db.readCurrentDevice(read);
    MORVA_TRY(db.close());
    MORVA_TRY(st);
    return read.get();
  }
  // A session the peer makes for the group opens for me, and mine for it
  // opens for the peer.
  ::testing::AssertionResult GroupWorks(const std::string& groupId) {
    for (auto [maker, reader] : {std::pair{w.peer, w.me}, std::pair{w.me, w.peer}}) {
      auto made = sdk::sessions::CreateEncryptionSession(*maker, {{groupId, std::nullopt}}, false, "");
      if (!made) return ::testing::AssertionFailure() << "made: " << made.error().Text();
      auto opened = sdk::sessions::RetrieveEncryptionSession(*reader, (*made)->Id(), false, false, true);
      if (!opened) return ::testing::AssertionFailure() << "opened: " << opened.error().Text();
    }
    return ::testing::AssertionSuccess();
  }
  bool Logged(const std::string& text) const { return log->str().find(text) != std::string::npos; }
  // A creation "second" on another thread whose answer names `groupId` for
  // its group (and `deviceId` for its device, when given), whose chain
  // start the server then answers as applied (it holds no group under that
  // id).
  std::future<Result<std::string>> SecondCreationNaming(const std::string& groupId, const std::string& deviceId = "") {
    w.server.RewriteNext("POST", "/api/group/", [groupId, deviceId](fake_server::Answer& answer) {
      json body = json::parse(answer.Body);
      body["group"]["tovanuser"]["id"] = groupId;
      if (!deviceId.empty()) body["group"]["device_id"] = deviceId;
      answer.Body = body.dump();
    });
    w.server.RewriteNext("POST", "/api/group/" + groupId + "/init_sigchain/", [](fake_server::Answer& answer) {
      answer = fake_server::Answer{.Status = 200, .Body = R"({"status":"ok"})"};
    });
    return std::async(std::launch::async, [this] { return Create("second"); });
  }
  // The server goes out of reach as a POST to `pathPattern` comes: not
  // applied, and whether it was cannot be told. The caller removes the hook.
  void UnreachableFrom(const char* pathPattern) {
    w.server.SetRequestHook([this, pathPattern](const fake_server::RecordedRequest& r) {
      if (r.Method == "POST" && RE2::FullMatch(r.Path, pathPattern)) {
        w.server.FailEveryExchangeFrom(1, ApiServer::Fault::Unreachable);
      }
    });
  }
};

TEST_F(PendingCreation, RetryHandsBackTheGroupMadeOnce) {
  const std::string id = CreateWithUnknownOutcome();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Reopen());  // what waits is on disk
  EXPECT_EQ(Pending().size(), 1u);
  auto again = Create();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, id);
  EXPECT_EQ(StartedGroups(), std::vector<std::string>{id});
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(GroupWorks(id));
  // Handed back once: the next creation makes a new group.
  auto next = Create();
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_NE(*next, id);
}

TEST_F(PendingCreation, NextGroupCallStoresTheStartedGroup) {
  const std::string id = CreateWithUnknownOutcome();
  ASSERT_FALSE(id.empty());
  EXPECT_FALSE(w.me->store().groups.get(id));
  // Any group call settles it, here a listing of its temporary keys.
  EXPECT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false));
  auto pending = Pending();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_TRUE(pending.front().Started);
  EXPECT_TRUE(w.me->store().groups.get(id));
  EXPECT_TRUE(GroupWorks(id));
  // A retry asking for another group does not take it.
  auto other = groups::CreateGroup(*w.me, "other team", {w.meUser.UserId}, {w.meUser.UserId}, std::nullopt);
  ASSERT_TRUE(other) << other.error().Text();
  EXPECT_NE(*other, id);
  EXPECT_EQ(Pending().size(), 1u);
}

TEST_F(PendingCreation, ChainNeverStartedIsDroppedAndTheRetryMakesAGroup) {
  // The server goes out of reach as the chain start comes: not applied, and
  // whether it was is not known.
  UnreachableFrom(kInitPath);
  auto made = Create();
  w.server.SetRequestHook(nullptr);
  w.server.FailExchange(0, ApiServer::Fault::ServerError);
  ASSERT_FALSE(made);
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_TRUE(StartedGroups().empty());
  auto again = Create();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(StartedGroups(), std::vector<std::string>{*again});
  EXPECT_TRUE(Pending().empty());
}

TEST_F(PendingCreation, RefusedChainStartKeepsTheServersError) {
  w.server.Queue("POST", kInitPath, ApiServer::Error(500, "INTERNAL_ERROR", "not applied"));
  auto made = Create();
  ASSERT_FALSE(made);
  EXPECT_EQ(CodeOf(made.error()), "INTERNAL_ERROR");
  EXPECT_TRUE(Pending().empty());
}

// A retry names the same members and admins in another order: it is the
// same creation, handed back rather than made a second time.
TEST_F(PendingCreation, RetryInAnotherOrderHandsBackTheGroup) {
  const std::string id = CreateWithUnknownOutcome();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Reopen());
  auto again = groups::CreateGroup(*w.me, "team", {w.peerUser.UserId, w.meUser.UserId},
                                   {w.meUser.UserId, w.meUser.UserId}, std::nullopt);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, id);
  EXPECT_EQ(StartedGroups(), std::vector<std::string>{id});
  EXPECT_TRUE(Pending().empty());
}

// ---- a started creation whose group is on disk waits without its keys

// The later group call that settles it started writes its group, and the
// entry then drops its private keys: on disk it keeps what a retry is
// matched by and what proves the stored group is its own. It stays across a
// reopen until the retry claims it, and the retry gets the group made once.
TEST_F(PendingCreation, StartedCreationWaitsWithoutItsKeysAcrossAReopen) {
  const std::string id = CreateWithUnknownOutcome();
  ASSERT_FALSE(id.empty());
  const pendingGroup before = Pending().front();
  ASSERT_TRUE(holdsGroupKeys(before));
  ASSERT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false));

  auto onDisk = DeviceOnDisk();
  ASSERT_TRUE(onDisk) << onDisk.error().Text();
  ASSERT_EQ(onDisk->PendingGroups.size(), 1u);
  const pendingGroup& waiting = onDisk->PendingGroups.front();
  EXPECT_TRUE(waiting.Started);
  EXPECT_FALSE(holdsGroupKeys(waiting));
  EXPECT_EQ(waiting.Name, before.Name);
  EXPECT_EQ(waiting.Group.Members, before.Group.Members);
  EXPECT_EQ(waiting.Contact, before.Contact);  // ids, blocks, public keys

  ASSERT_TRUE(Reopen());
  ASSERT_EQ(Pending().size(), 1u);
  auto again = Create();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, id);
  EXPECT_EQ(StartedGroups(), std::vector<std::string>{id});
  EXPECT_EQ(w.server.RequestCount("POST", "/api/group/"), 1u);
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(GroupWorks(id));
}

// A creation made with given keys is matched by their public halves, which
// the entry keeps: a retry with other keys makes its own group, a retry with
// the same ones gets the group, after a reopen as before it.
TEST_F(PendingCreation, StartedCreationWithGivenKeysIsClaimedByThoseKeysOnly) {
  const PreGeneratedKeys keys{PoolKey(4), PoolKey(5)};
  const std::string id = CreateWithUnknownOutcome(keys);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false));
  ASSERT_TRUE(Reopen());
  ASSERT_EQ(Pending().size(), 1u);
  ASSERT_FALSE(holdsGroupKeys(Pending().front()));

  auto otherKeys = Create("team", PreGeneratedKeys{PoolKey(6), PoolKey(7)});
  ASSERT_TRUE(otherKeys) << otherKeys.error().Text();
  EXPECT_NE(*otherKeys, id);
  EXPECT_EQ(Pending().size(), 1u);
  auto sameKeys = Create("team", keys);
  ASSERT_TRUE(sameKeys) << sameKeys.error().Text();
  EXPECT_EQ(*sameKeys, id);
  EXPECT_TRUE(Pending().empty());
}

// A started creation keeps its keys until its group is on disk: a group call
// whose groups write fails keeps them, and so does an open whose groups or
// contacts write fails; the next open that writes both drops them.
struct UnwrittenGroup : PendingCreation, ::testing::WithParamInterface<ForwardingDatabase::Op> {};

TEST_P(UnwrittenGroup, KeysStayUntilTheGroupIsOnDisk) {
  const std::string id = CreateWithUnknownOutcome();
  ASSERT_FALSE(id.empty());
  auto db = Forwarding();
  ASSERT_TRUE(Reopen(db));
  db->Before(ForwardingDatabase::Op::WriteGroups, Refused);
  (void)groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false);  // settles it started, the write fails
  db->Before(ForwardingDatabase::Op::WriteGroups, nullptr);
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_TRUE(Pending().front().Started);
  EXPECT_TRUE(holdsGroupKeys(Pending().front()));

  auto failing = Forwarding();
  failing->Before(GetParam(), Refused);
  ASSERT_TRUE(Reopen(failing));
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_TRUE(holdsGroupKeys(Pending().front()));
  auto onDisk = DeviceOnDisk();
  ASSERT_TRUE(onDisk) << onDisk.error().Text();
  ASSERT_EQ(onDisk->PendingGroups.size(), 1u);
  EXPECT_TRUE(holdsGroupKeys(onDisk->PendingGroups.front()));

  ASSERT_TRUE(Reopen());
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_FALSE(holdsGroupKeys(Pending().front()));
  ASSERT_TRUE(Reopen());  // the group on disk
  EXPECT_TRUE(w.me->store().groups.get(id));
  auto again = Create();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, id);
}

INSTANTIATE_TEST_SUITE_P(Rows, UnwrittenGroup,
                         ::testing::Values(ForwardingDatabase::Op::WriteGroups, ForwardingDatabase::Op::WriteContacts),
                         [](const ::testing::TestParamInfo<ForwardingDatabase::Op>& row) {
                           return std::string(row.param == ForwardingDatabase::Op::WriteGroups ? "GroupsWriteFails"
                                                                                                : "ContactsWriteFails");
                         });

// This device left the group since its creation was settled (removed from
// it, its team disabled): the entry has nothing to hand back. The next group
// call lets it go, and a retry makes a group; so does an open.
TEST_F(PendingCreation, StartedGroupNoLongerStoredIsNotHandedBack) {
  const std::string id = CreateWithUnknownOutcome();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false));
  w.me->store().groups.del(id);
  auto again = Create();
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_NE(*again, id);
  EXPECT_TRUE(Pending().empty());
  EXPECT_FALSE(w.me->store().groups.get(id));
  EXPECT_TRUE(Logged("no longer stored here")) << log->str();
}

TEST_F(PendingCreation, StartedGroupNoLongerStoredLeavesAtOpen) {
  const std::string id = CreateWithUnknownOutcome();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false));
  w.me->store().groups.del(id);
  ASSERT_TRUE(w.me->saveGroups());
  ASSERT_TRUE(Reopen());
  EXPECT_TRUE(Pending().empty());
  EXPECT_FALSE(w.me->store().groups.get(id));
  EXPECT_TRUE(Logged("no longer stored here")) << log->str();
}

// ---- a settlement that may log in

// A renewal that reached the server from another instance of my device,
// its keys pending here (its outcome unknown on this instance).
struct UnknownRenewal {
  asymkey::PrivateKey encryption = asymkey::Generate(1024).value();
  asymkey::PrivateKey signing = asymkey::Generate(1024).value();

  ::testing::AssertionResult Apply(PendingCreation& t) const {
    auto other = OpenInstance(t.w.server, std::make_shared<MemoryStorage>(), "other");
    if (!other) return ::testing::AssertionFailure() << other.error().Text();
    if (auto seeded = sdk::testing::SeedCurrentDevice(**other, t.w.meUser.CurrentDevice()); !seeded) {
      return ::testing::AssertionFailure() << seeded.error().Text();
    }
    if (auto renewed = sdk::accounts::RenewKeys(**other, {.PreGeneratedKeys = PreGeneratedKeys{encryption, signing}});
        !renewed) {
      return ::testing::AssertionFailure() << "renewal: " << renewed.error().Text();
    }
    if (auto closed = (*other)->Close(); !closed) return ::testing::AssertionFailure() << closed.error().Text();
    currentDevice withPending = t.w.me->store().currentDevice.get();
    withPending.PendingEncryptionPrivateKey = encryption;
    withPending.PendingSigningPrivateKey = signing;
    if (auto seeded = sdk::testing::SeedCurrentDevice(*t.w.me, withPending); !seeded) {
      return ::testing::AssertionFailure() << seeded.error().Text();
    }
    return ::testing::AssertionSuccess();
  }
  // The renewal's keys are current, the old ones kept.
  ::testing::AssertionResult Renewed(const currentDevice& now, const fake_server::SeededUser& me) const {
    if (now.SigningPrivateKey != signing || now.EncryptionPrivateKey != encryption) {
      return ::testing::AssertionFailure() << "the renewal's keys are not current";
    }
    if (!now.PendingSigningPrivateKey.IsEmpty()) return ::testing::AssertionFailure() << "a key is still pending";
    if (now.OldSigningPrivateKeys != std::vector{me.SigningKey}) {
      return ::testing::AssertionFailure() << "the old signing keys are not the one replaced";
    }
    return ::testing::AssertionSuccess();
  }
  // The login made them current, in memory and on disk; the pending group
  // was settled as started.
  ::testing::AssertionResult Adopted(PendingCreation& t, const std::string& groupId) const {
    const currentDevice now = t.w.me->store().currentDevice.get();
    if (auto renewed = Renewed(now, t.w.meUser); !renewed) return renewed << " (in memory)";
    if (now.PendingGroups.size() != 1 || !now.PendingGroups.front().Started) {
      return ::testing::AssertionFailure() << "the group is not waiting as started";
    }
    if (auto reopened = t.Reopen(); !reopened) return reopened;
    if (auto renewed = Renewed(t.w.me->store().currentDevice.get(), t.w.meUser); !renewed) {
      return renewed << " (on disk)";
    }
    if (!t.w.me->store().groups.get(groupId)) return ::testing::AssertionFailure() << "the group is not stored";
    return ::testing::AssertionSuccess();
  }
};

// Settling a pending creation asks the server, and that request may log in.
// A login that meets the keys of a renewal the server applied makes them
// current and writes the device: the settlement must not write back the
// device as it read it before its request.
TEST_F(PendingCreation, SettlementKeepsTheRenewalItsOwnLoginSettled) {
  const std::string id = CreateWithUnknownOutcome();
  ASSERT_FALSE(id.empty());
  const UnknownRenewal renewal;
  ASSERT_TRUE(renewal.Apply(*this));
  ASSERT_TRUE(Reopen());  // no session: the settlement's first request logs in
  ASSERT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false));
  EXPECT_TRUE(renewal.Adopted(*this, id));
}

// The same with the login on another thread, while the settlement is held
// at its write of the groups store (between its chain request and its
// change of the pending list).
TEST_F(PendingCreation, SettlementKeepsTheRenewalAnotherThreadsLoginSettled) {
  const std::string id = CreateWithUnknownOutcome();
  ASSERT_FALSE(id.empty());
  const UnknownRenewal renewal;
  auto db = Forwarding();
  ASSERT_TRUE(Reopen(db));
  ASSERT_TRUE(sdk::accounts::Heartbeat(*w.me));  // a session with the keys the server still holds
  ASSERT_TRUE(renewal.Apply(*this));

  std::promise<void> parked;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::once_flag once;
  db->Before(ForwardingDatabase::Op::WriteGroups, [&]() -> Status {
    std::call_once(once, [&] {
      parked.set_value();
      EXPECT_TRUE(ReadyInTime(released)) << "the settlement was never released";
    });
    return Ok();
  });
  auto settling =
      std::async(std::launch::async, [&] { return Done(groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false)); });
  const bool settlementParked = ReadyInTime(parked.get_future());
  // The session ends; the next call logs in, and the server refuses the
  // current keys but takes the pending ones.
  w.server.ExpireSessions();
  const Status heartbeat = sdk::accounts::Heartbeat(*w.me);
  release.set_value();
  ASSERT_TRUE(ReadyInTime(settling)) << "the settlement did not end";
  db->Before(ForwardingDatabase::Op::WriteGroups, nullptr);
  ASSERT_TRUE(settlementParked) << "the settlement never wrote the groups store";
  EXPECT_TRUE(heartbeat) << heartbeat.error().Text();
  const Status settled = settling.get();
  EXPECT_TRUE(settled) << settled.error().Text();
  EXPECT_TRUE(renewal.Adopted(*this, id));
}

// ---- a creation answer that names an id this device already holds

struct HeldIdRow {
  const char* name;
  const char* member;  // where the creation answer names it
  // Makes the id held here and returns it (empty, the failure added, when
  // it could not).
  std::function<std::string(PendingCreation&)> hold;
};

// A session for `user` makes me learn its contact.
::testing::AssertionResult Learn(PendingCreation& t, const std::string& user) {
  auto made = sdk::sessions::CreateEncryptionSession(*t.w.me, {{user, std::nullopt}}, false, "");
  if (!made) return ::testing::AssertionFailure() << "learning " << user << ": " << made.error().Text();
  return ::testing::AssertionSuccess();
}

// `id` once `learnt` holds, empty with the failure added otherwise.
std::string Held(const ::testing::AssertionResult& learnt, const std::string& id) {
  if (learnt) return id;
  ADD_FAILURE() << learnt.message();
  return {};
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
       [](PendingCreation& t) { return Held(Learn(t, t.w.otherUser.UserId), t.w.otherUser.UserId); }},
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
       [](PendingCreation& t) { return Held(Learn(t, t.w.otherUser.UserId), t.w.otherUser.DeviceId); }},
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
  const std::vector<pendingGroup> pendingBefore = Pending();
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
  EXPECT_EQ(Pending(), pendingBefore);
}

INSTANTIATE_TEST_SUITE_P(Rows, HeldIds, ::testing::Range<std::size_t>(0, HeldIdRows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& row) {
                           return std::string(HeldIdRows()[row.param].name);
                         });

// Two creations on two threads, the second answered with the first one's
// group device id as its group id. Each checks its ids before its chain
// start, when neither group is stored yet: the chain starts are held until
// both came. The store step checks the ids again under both ids' locks: one
// group is stored, and the other creation fails "NOT_UNIQUE" and stores
// nothing.
TEST_F(PendingCreation, OfTwoCreationsNamingOneIdOneIsStored) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> starting;  // the group ids of the chain starts come, in order
  bool heldTooLong = false;
  // The hook goes before what it reads, the calls' threads are waited for
  // before it goes.
  struct HookReset {
    ApiServer& server;
    ~HookReset() { server.SetRequestHook(nullptr); }
  } hookReset{w.server};
  w.server.SetRequestHook([&](const fake_server::RecordedRequest& r) {
    std::string id;
    if (r.Method != "POST" || !RE2::FullMatch(r.Path, "/api/group/([^/]+)/init_sigchain/", &id)) return;
    std::unique_lock lock(mu);
    starting.push_back(id);
    cv.notify_all();
    if (!cv.wait_for(lock, kThreadWait, [&] { return starting.size() >= 2; })) heldTooLong = true;
  });
  auto first = std::async(std::launch::async, [&] { return Create("first"); });
  std::string firstGroup;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kThreadWait, [&] { return !starting.empty(); })) << "no chain start came";
    firstGroup = starting.front();
  }
  const std::string firstDevice =
      w.server.WithState([&](fake_server::ServerState& s) { return s.Groups.at(firstGroup).DeviceId; });
  auto second = SecondCreationNaming(firstDevice);
  ASSERT_TRUE(ReadyInTime(first)) << "the first creation did not end";
  ASSERT_TRUE(ReadyInTime(second)) << "the second creation did not end";
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(heldTooLong);
    EXPECT_EQ(starting, (std::vector<std::string>{firstGroup, firstDevice}));
  }

  const Result<std::string> one = first.get();
  const Result<std::string> two = second.get();
  ASSERT_NE(one.has_value(), two.has_value()) << (one ? *one : one.error().Text()) << " / "
                                              << (two ? *two : two.error().Text());
  const bool firstWon = one.has_value();
  const Result<std::string>& lost = firstWon ? two : one;
  EXPECT_EQ(CodeOf(lost.error()), "NOT_UNIQUE") << lost.error().Text();
  const std::string winner = firstWon ? firstGroup : firstDevice;
  const std::string loser = firstWon ? firstDevice : firstGroup;
  EXPECT_EQ(firstWon ? *one : *two, winner);
  const std::optional<group> stored = w.me->store().groups.get(winner);
  ASSERT_TRUE(stored);
  if (firstWon) {
    EXPECT_EQ(stored->DeviceId, firstDevice);
  }
  EXPECT_EQ(w.me->store().groups.size(), 1u);
  const std::optional<contact> storedContact = w.me->store().contacts.get(winner);
  ASSERT_TRUE(storedContact);
  EXPECT_TRUE(storedContact->IsGroup);
  EXPECT_FALSE(w.me->store().contacts.get(loser));
  EXPECT_TRUE(Pending().empty());
}

// ---- settlements that meet something else under the id

// A group stored under a started creation's id that is not the group the
// creation made (another chain, other keys) is never handed back as it. The
// refused entry leaves: the next creation makes a group.
TEST_F(PendingCreation, HandBackRefusesAnotherGroupStoredUnderTheId) {
  const std::string id = CreateWithUnknownOutcome();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false));  // started and stored
  group stranger = w.me->store().groups.get(id).value();
  stranger.CurrentKey.EncryptionPrivateKey = PoolKey(0);
  stranger.CurrentKey.SigningPrivateKey = PoolKey(1);
  w.me->store().groups.set(stranger);
  auto again = Create();
  ASSERT_FALSE(again) << "handed back " << *again;
  EXPECT_EQ(CodeOf(again.error()), "NOT_UNIQUE") << again.error().Text();
  EXPECT_EQ(w.me->store().groups.get(id), stranger);
  EXPECT_TRUE(Pending().empty());
  auto next = Create();
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_NE(*next, id);
}

// What a settlement meets under a started creation's id.
struct ElsewhereRow {
  const char* name;
  bool atOpen;      // settled at open; at a group call otherwise
  bool userContact;  // a user's contact under the id; a group with other keys otherwise
};

struct SomethingElseUnderTheId : PendingCreation, ::testing::WithParamInterface<ElsewhereRow> {
  // A group under the id, with a device and keys of its own.
  group Stranger(const std::string& id) const {
    group g;
    g.Id = id;
    g.DeviceId = "33333333-3333-4333-8333-333333333333";
    g.CurrentKey = {.MessageId = "m", .SigningPrivateKey = PoolKey(1), .EncryptionPrivateKey = PoolKey(0)};
    g.Members = {{.Id = w.meUser.UserId, .IsAdmin = true}};
    return g;
  }
};

// The settlement at open, or at a group call, finds the creation started
// but its id naming something else here: the entry leaves with a warning,
// and the record under the id stays as it was.
TEST_P(SomethingElseUnderTheId, SettlementLetsTheCreationGo) {
  const ElsewhereRow& row = GetParam();
  const std::string id = CreateWithUnknownOutcome();
  ASSERT_FALSE(id.empty());
  if (row.atOpen) {
    // Started at a group call whose groups write failed: at open the entry
    // is stored and written again.
    auto db = Forwarding();
    ASSERT_TRUE(Reopen(db));
    db->Before(ForwardingDatabase::Op::WriteGroups, Refused);
    (void)groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false);
    db->Before(ForwardingDatabase::Op::WriteGroups, nullptr);
    ASSERT_EQ(Pending().size(), 1u);
    ASSERT_TRUE(Pending().front().Started);
  }
  std::optional<contact> contactThere;
  std::optional<group> groupThere;
  if (row.userContact) {
    ASSERT_TRUE(Learn(*this, w.peerUser.UserId));
    contact planted = w.me->store().contacts.get(w.peerUser.UserId).value();
    planted.Id = id;
    w.me->store().contacts.set(planted);
    contactThere = planted;
    if (row.atOpen) w.me->store().groups.del(id);
  } else {
    groupThere = Stranger(id);
    w.me->store().groups.set(*groupThere);
  }
  ASSERT_TRUE(w.me->saveGroups());
  ASSERT_TRUE(w.me->saveContacts());

  if (row.atOpen) {
    ASSERT_TRUE(Reopen());
  } else {
    auto other = groups::CreateGroup(*w.me, "other team", {w.meUser.UserId}, {w.meUser.UserId}, std::nullopt);
    ASSERT_TRUE(other) << other.error().Text();
  }
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(Logged("its id names something else here")) << log->str();
  if (contactThere) {
    EXPECT_EQ(w.me->store().contacts.get(id), contactThere);
  }
  EXPECT_EQ(w.me->store().groups.get(id), groupThere);
}

INSTANTIATE_TEST_SUITE_P(Rows, SomethingElseUnderTheId,
                         ::testing::Values(ElsewhereRow{"AnotherGroupAtAGroupCall", false, false},
                                           ElsewhereRow{"AUsersContactAtAGroupCall", false, true},
                                           ElsewhereRow{"AnotherGroupAtOpen", true, false},
                                           ElsewhereRow{"AUsersContactAtOpen", true, true}),
                         [](const ::testing::TestParamInfo<ElsewhereRow>& row) { return std::string(row.param.name); });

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
    // The refresh owns what it uses: a refresh that hangs fails the test
    // rather than holding it.
    auto found = std::make_shared<std::promise<Status>>();
    std::future<Status> done = found->get_future();
    std::thread([me = w.me, id, found] { found->set_value(Done(sdk::contacts::search(*me, id, true))); }).detach();
    if (!ReadyInTime(done)) {
      ADD_FAILURE() << "the refresh did not end";
      return;
    }
    const Status st = done.get();
    EXPECT_TRUE(st) << st.error().Text();
  });
  auto made = Create();
  w.server.SetRequestHook(nullptr);
  ASSERT_TRUE(made) << made.error().Text();
  std::lock_guard lock(mu);
  ASSERT_TRUE(refreshed);
  EXPECT_EQ(*made, groupId);
  EXPECT_TRUE(w.me->store().groups.get(*made));
  EXPECT_TRUE(GroupWorks(*made));
}

// A creation made with pre-generated keys whose outcome was not known: its
// retry with the same keys gets the group made with them, after a restart
// too. Until then the keys are that creation's: another creation asking for
// them is refused before any request ("NOT_UNIQUE"); once handed back they
// are the stored group's.
TEST_F(PendingCreation, RetryWithTheSameKeysHandsBackTheGroupWhoseKeysTheyStay) {
  const PreGeneratedKeys keys{.EncryptionKey = PoolKey(2), .SigningKey = PoolKey(3)};
  using morva::testing::IsRefusal;
  const std::string id = CreateWithUnknownOutcome(keys);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(Reopen());
  ASSERT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false));  // settled as started

  const std::size_t sent = w.server.journal().Size();
  EXPECT_TRUE(IsRefusal(Create("other team", keys), "NOT_UNIQUE",
                        "the pre-generated encryption key is the encryption key of the group " + id +
                            ", whose creation is pending"));
  EXPECT_EQ(w.server.journal().Size(), sent) << "a request was sent";
  auto again = Create("team", keys);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, id);
  EXPECT_EQ(StartedGroups(), std::vector<std::string>{id});
  EXPECT_TRUE(GroupWorks(id));
  EXPECT_TRUE(IsRefusal(Create("team", keys), "NOT_UNIQUE",
                        "the pre-generated encryption key is the current encryption key of the group " + id));
  EXPECT_EQ(StartedGroups(), std::vector<std::string>{id});
}

// The same retry while the first creation's outcome is still not known (its
// chain cannot be read): a second group would get the first one's keys, so
// the retry is refused before any creation request; once the chain can be
// read, the retry is handed the group.
TEST_F(PendingCreation, RetryWithTheSameKeysWaitsForTheFirstOutcome) {
  const PreGeneratedKeys keys{.EncryptionKey = PoolKey(2), .SigningKey = PoolKey(3)};
  const std::string id = CreateWithUnknownOutcome(keys);
  ASSERT_FALSE(id.empty());
  const std::size_t creations = w.server.RequestCount("POST", "/api/group/");
  w.server.FailEveryExchangeFrom(1, ApiServer::Fault::Unreachable);
  auto refused = Create("team", keys);
  w.server.FailExchange(0, ApiServer::Fault::ServerError);
  EXPECT_TRUE(morva::testing::IsRefusal(refused, "NOT_UNIQUE",
                                        "the pre-generated encryption key is the encryption key of the group " + id +
                                            ", whose creation is pending"));
  EXPECT_EQ(w.server.RequestCount("POST", "/api/group/"), creations) << "a second group was asked for";
  ASSERT_EQ(Pending().size(), 1u);

  auto again = Create("team", keys);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, id);
  EXPECT_EQ(StartedGroups(), std::vector<std::string>{id});
}


// ---- a caller's pair held from the request that carries it

// The answer to the creation request is lost: the server may hold the group
// record with the pair sealed for the members asked, and its id is not
// known. The pair was written down before the request; until a repeat of
// that very creation takes it, it is refused for anything else (another
// group would hand its members' secrets to the first one's members), also
// after a reopen. The repeat makes the group, and the pair is then its.
TEST_F(PendingCreation, PairOfACreationWhoseAnswerWasLostIsKeptForItsRepeatAlone) {
  using morva::testing::IsRefusal;
  const PreGeneratedKeys keys{.EncryptionKey = PoolKey(8), .SigningKey = PoolKey(9)};
  w.server.FailAfterApplying("POST", "/api/group/", std::nullopt, true);
  auto lost = Create("first", keys);
  w.server.FailExchange(0, ApiServer::Fault::ServerError);
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().Text().find("whether the server made the group is not known"), std::string::npos)
      << lost.error().Text();
  ASSERT_TRUE(Reopen());
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_TRUE(unansweredCreation(Pending().front()));

  const std::string held =
      "the pre-generated encryption key is the encryption key of a creation of the group \"first\" whose answer was lost";
  const std::size_t sent = w.server.journal().Size();
  EXPECT_TRUE(IsRefusal(groups::CreateGroup(*w.me, "second", {w.meUser.UserId, w.otherUser.UserId},
                                            {w.meUser.UserId}, keys),
                        "NOT_UNIQUE", held));
  EXPECT_TRUE(IsRefusal(Create("first", PreGeneratedKeys{keys.EncryptionKey, PoolKey(10)}), "NOT_UNIQUE", held));
  EXPECT_TRUE(IsRefusal(sdk::accounts::RenewKeys(*w.me, {.PreGeneratedKeys = keys}), "NOT_UNIQUE", held));
  EXPECT_EQ(w.server.journal().Size(), sent) << "a request was sent";

  auto again = Create("first", keys);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(GroupWorks(*again));
  EXPECT_TRUE(IsRefusal(Create("first", keys), "NOT_UNIQUE",
                        "the pre-generated encryption key is the current encryption key of the group " + *again));
}

// A creation the server refuses (a 4xx answer) made nothing: its pair is
// free again at once. A refused repeat of a creation whose first answer was
// lost says nothing of that first request: the pair stays kept.
TEST_F(PendingCreation, PairOfACreationTheServerRefusedIsFreeAgain) {
  const PreGeneratedKeys keys{.EncryptionKey = PoolKey(8), .SigningKey = PoolKey(9)};
  w.server.Queue("POST", "/api/group/", ApiServer::Error(400, "INVALID_MEMBERS", "refused"));
  auto refused = Create("first", keys);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "INVALID_MEMBERS");
  EXPECT_TRUE(Pending().empty());
  auto other = groups::CreateGroup(*w.me, "second", {w.meUser.UserId, w.otherUser.UserId}, {w.meUser.UserId}, keys);
  ASSERT_TRUE(other) << other.error().Text();

  const PreGeneratedKeys lostKeys{.EncryptionKey = PoolKey(10), .SigningKey = PoolKey(11)};
  w.server.FailAfterApplying("POST", "/api/group/", std::nullopt, true);
  ASSERT_FALSE(Create("lost", lostKeys));
  w.server.FailExchange(0, ApiServer::Fault::ServerError);
  w.server.Queue("POST", "/api/group/", ApiServer::Error(400, "INVALID_MEMBERS", "refused"));
  auto repeat = Create("lost", lostKeys);
  ASSERT_FALSE(repeat);
  EXPECT_EQ(CodeOf(repeat.error()), "INVALID_MEMBERS");
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_TRUE(unansweredCreation(Pending().front()));
}

// The server made the group record (with the caller's pair sealed for the
// members) but never started its chain, and this was learnt only later: the
// settlement does not free the pair, which waits for a repeat of the
// creation as when the first answer was lost. A creation without given keys
// just leaves (ChainNeverStartedIsDroppedAndTheRetryMakesAGroup).
TEST_F(PendingCreation, PairOfACreationWhoseChainNeverStartedIsKeptForItsRepeat) {
  const PreGeneratedKeys keys{.EncryptionKey = PoolKey(8), .SigningKey = PoolKey(9)};
  UnreachableFrom(kInitPath);
  auto made = Create("team", keys);
  w.server.SetRequestHook(nullptr);
  w.server.FailExchange(0, ApiServer::Fault::ServerError);
  ASSERT_FALSE(made);
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_FALSE(unansweredCreation(Pending().front()));

  // A group call settles it: never started.
  auto other = groups::CreateGroup(*w.me, "other", {w.meUser.UserId, w.otherUser.UserId}, {w.meUser.UserId},
                                   std::nullopt);
  ASSERT_TRUE(other) << other.error().Text();
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_TRUE(unansweredCreation(Pending().front()));
  EXPECT_TRUE(morva::testing::IsRefusal(
      groups::CreateGroup(*w.me, "other", {w.meUser.UserId, w.otherUser.UserId}, {w.meUser.UserId}, keys),
      "NOT_UNIQUE",
      "the pre-generated encryption key is the encryption key of a creation of the group \"team\" whose answer was "
      "lost"));
  auto again = Create("team", keys);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(GroupWorks(*again));
}

// Ten creations whose outcome stayed unknown, a reopen, then the repeat of
// the oldest as the first call: its own settlement stores all ten, and the
// bound of kept entries lets the oldest go beyond eight, but never the one
// this call repeats. It gets its group; no second one is made.
TEST_F(PendingCreation, TheRepeatIsMatchedBeforeTheBoundDropsAnything) {
  std::mutex mu;
  std::vector<std::string> ids;
  // While they are made, the chains of the groups made stay unreadable: no
  // creation settles the ones before it.
  w.server.SetRequestHook([&](const fake_server::RecordedRequest& r) {
    std::string id;
    if (r.Method != "GET" || !RE2::PartialMatch(r.Path, "^/api/sigchain/([^/]+)/", &id)) return;
    std::lock_guard lock(mu);
    if (utils::SliceIncludes(ids, id)) w.server.AlsoFailExchange(1, ApiServer::Fault::ServerError);
  });
  for (int i = 0; i < 10; ++i) {
    w.server.FailAfterApplying("POST", kInitPath, std::nullopt, true);
    auto made = Create("team " + std::to_string(i));
    w.server.FailExchange(0, ApiServer::Fault::ServerError);
    ASSERT_FALSE(made);
    std::lock_guard lock(mu);
    ids.push_back(Pending().back().Group.Id);
  }
  w.server.SetRequestHook(nullptr);
  ASSERT_TRUE(Reopen());
  ASSERT_EQ(Pending().size(), 10u);
  auto again = Create("team 0");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, ids[0]);
  EXPECT_EQ(StartedGroups().size(), 10u);
  // The two next oldest left for the bound, and the seven newest wait.
  std::vector<std::string> waiting;
  for (const pendingGroup& p : Pending()) waiting.push_back(p.Group.Id);
  EXPECT_EQ(waiting, std::vector<std::string>(ids.begin() + 3, ids.end()));
}

// A kept creation is handed back only to a call asking for that very group:
// another member list or another set of admins is another group.
TEST_F(PendingCreation, KeptCreationIsNotHandedToACallAskingForOtherMembersOrAdmins) {
  const std::string id = CreateWithUnknownOutcome();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, id, 1, false));  // started, kept without its keys
  const std::string me = w.meUser.UserId;
  const std::string peer = w.peerUser.UserId;
  struct Row {
    const char* name;
    std::vector<std::string> members, admins;
  } rows[] = {
      {"one member more", {me, peer, w.otherUser.UserId}, {me}},
      {"one member less", {me}, {me}},
      {"another member", {me, w.otherUser.UserId}, {me}},
      {"one admin more", {me, peer}, {me, peer}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto made = groups::CreateGroup(*w.me, "team", row.members, row.admins, std::nullopt);
    ASSERT_TRUE(made) << made.error().Text();
    EXPECT_NE(*made, id);
    ASSERT_EQ(Pending().size(), 1u);
    EXPECT_EQ(Pending().front().Group.Id, id);
  }
  auto asked = Create();
  ASSERT_TRUE(asked) << asked.error().Text();
  EXPECT_EQ(*asked, id);
}

// Two creations on two threads whose answers name each other's ids (the
// group id of one is the group device id of the other). Each store step
// holds the contact locks of both its ids: the step of the second cannot
// enter while the first is inside, between its check of the ids and its
// storing of the records. The hook of the step holds the first there until
// the second is about to take its locks, and a little longer: with a step
// holding only its group id's lock the second would come in, find neither
// group stored yet, and both would be stored.
TEST_F(PendingCreation, TwoCreationsNamingEachOthersIdsAreSerialisedAtTheStoreStep) {
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool overlapped = false;
  bool secondAtItsLocks = false;
  std::string firstGroup, firstDevice;
  w.me->setGroupStoreHook([&] {
    std::unique_lock lock(mu);
    ++inside;
    overlapped = overlapped || inside > 1;
    cv.notify_all();
    // The first in waits for the second to reach its store step's locks,
    // then gives it a moment to come in (it cannot, unless the locks let
    // it).
    if (!secondAtItsLocks) {
      EXPECT_TRUE(cv.wait_for(lock, kThreadWait, [&] { return secondAtItsLocks; }));
      cv.wait_for(lock, std::chrono::milliseconds(200), [&] { return inside > 1; });
      overlapped = overlapped || inside > 1;
    }
    --inside;
  });
  // The second creation's chain start is answered once the first is inside
  // its store step; its answer names the first group's device as its group
  // and the first group as its device.
  struct HookReset {
    ApiServer& server;
    State& me;
    ~HookReset() {
      server.SetRequestHook(nullptr);
      me.setGroupStoreHook(nullptr);
    }
  } reset{w.server, *w.me};
  w.server.SetRequestHook([&](const fake_server::RecordedRequest& r) {
    std::string id;
    if (r.Method != "POST" || !RE2::FullMatch(r.Path, "/api/group/([^/]+)/init_sigchain/", &id)) return;
    std::lock_guard lock(mu);
    if (firstGroup.empty()) {
      firstGroup = id;
    } else {
      secondAtItsLocks = true;  // its answer comes, and its store step next
      cv.notify_all();
    }
  });
  auto first = std::async(std::launch::async, [&] { return Create("first"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kThreadWait, [&] { return inside > 0; })) << "the first store step never came";
  }
  firstDevice = w.server.WithState([&](fake_server::ServerState& s) { return s.Groups.at(firstGroup).DeviceId; });
  auto second = SecondCreationNaming(firstDevice, firstGroup);
  ASSERT_TRUE(ReadyInTime(first)) << "the first creation did not end";
  ASSERT_TRUE(ReadyInTime(second)) << "the second creation did not end";
  const Result<std::string> one = first.get();
  const Result<std::string> two = second.get();
  {
    std::lock_guard lock(mu);
    EXPECT_TRUE(secondAtItsLocks);
    EXPECT_FALSE(overlapped) << "both store steps were inside at once";
  }
  ASSERT_TRUE(one) << one.error().Text();
  ASSERT_FALSE(two) << "stored " << *two;
  EXPECT_EQ(CodeOf(two.error()), "NOT_UNIQUE") << two.error().Text();
  EXPECT_EQ(w.me->store().groups.size(), 1u);
  EXPECT_FALSE(w.me->store().contacts.get(firstDevice));
}

// ---- a group renewal to a caller's pair, held until its outcome is known

// The renewal to P applied, its answer lost and the server then out of
// reach: the pair was written down before the request, and is refused to
// anything but a repeat of that renewal (a second group with P would hand
// its secrets to the first group's members), also after a reopen. The
// repeat is handed the result and sends nothing.
TEST_F(PendingCreation, PairOfARenewalOfUnknownOutcomeIsKeptForItsRepeat) {
  using morva::testing::IsRefusal;
  auto id = Create();
  ASSERT_TRUE(id) << id.error().Text();
  auto another = Create("another");
  ASSERT_TRUE(another) << another.error().Text();
  const PreGeneratedKeys keys{.EncryptionKey = PoolKey(8), .SigningKey = PoolKey(9)};
  w.server.FailAfterApplying("POST", kRenewPath, std::nullopt, true);
  const Status lost = groups::RenewGroupKey(*w.me, *id, keys);
  w.server.FailExchange(0, ApiServer::Fault::ServerError);
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().Text().find("is not known"), std::string::npos) << lost.error().Text();
  ASSERT_TRUE(Reopen());
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_TRUE(pendingRenewal(Pending().front()));

  const std::string held = "the pre-generated encryption key is the encryption key of a renewal of the group " + *id +
                           " whose outcome is not known yet";
  const std::size_t sent = w.server.journal().Size();
  EXPECT_TRUE(IsRefusal(groups::CreateGroup(*w.me, "second", {w.meUser.UserId, w.otherUser.UserId},
                                            {w.meUser.UserId}, keys),
                        "NOT_UNIQUE", held));
  EXPECT_EQ(w.server.journal().Size(), sent) << "a request was sent";
  // A renewal of another group to P is no repeat of it.
  EXPECT_TRUE(IsRefusal(groups::RenewGroupKey(*w.me, *another, keys), "NOT_UNIQUE", held));
  EXPECT_EQ(w.server.journal().Size(), sent) << "a request was sent";

  const std::size_t renewals = w.server.RequestCount("POST", kRenewPath);
  const Status again = groups::RenewGroupKey(*w.me, *id, keys);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(w.server.RequestCount("POST", kRenewPath), renewals) << "a second renewal was sent";
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(w.me->store().groups.get(*id)->CurrentKey.SigningPrivateKey, keys.SigningKey);
  EXPECT_TRUE(GroupWorks(*id));
}

// The repeat of a renewal the server applied is done, but the pair is the
// group's only once the group is on disk: while the groups write fails, the
// entry keeps holding the pair (across a reopen), and the group's next
// change that writes it lets the entry go.
TEST_F(PendingCreation, RepeatOfAnAppliedRenewalHoldsThePairUntilTheGroupIsOnDisk) {
  using morva::testing::IsRefusal;
  auto id = Create();
  ASSERT_TRUE(id) << id.error().Text();
  const PreGeneratedKeys keys{.EncryptionKey = PoolKey(8), .SigningKey = PoolKey(9)};
  w.server.FailAfterApplying("POST", kRenewPath, std::nullopt, true);
  ASSERT_FALSE(groups::RenewGroupKey(*w.me, *id, keys));
  w.server.FailExchange(0, ApiServer::Fault::ServerError);
  auto db = Forwarding();
  ASSERT_TRUE(Reopen(db));

  // The repeat's refresh stores the new generation, but not on disk.
  db->Before(ForwardingDatabase::Op::WriteGroups, Refused);
  const std::size_t renewals = w.server.RequestCount("POST", kRenewPath);
  EXPECT_FALSE(groups::RenewGroupKey(*w.me, *id, keys));
  EXPECT_EQ(w.server.RequestCount("POST", kRenewPath), renewals) << "a second renewal was sent";
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_TRUE(holdsGroupKeys(Pending().front()));
  // Nor on this repeat, which finds the generation in memory and is done.
  const Status again = groups::RenewGroupKey(*w.me, *id, keys);
  db->Before(ForwardingDatabase::Op::WriteGroups, nullptr);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(w.server.RequestCount("POST", kRenewPath), renewals) << "a second renewal was sent";
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_TRUE(holdsGroupKeys(Pending().front()));

  ASSERT_TRUE(Reopen());
  EXPECT_NE(w.me->store().groups.get(*id)->CurrentKey.SigningPrivateKey, keys.SigningKey);
  const std::string held = "the pre-generated encryption key is the encryption key of a renewal of the group " + *id +
                           " whose outcome is not known yet";
  EXPECT_TRUE(IsRefusal(groups::CreateGroup(*w.me, "second", {w.meUser.UserId, w.otherUser.UserId},
                                            {w.meUser.UserId}, keys),
                        "NOT_UNIQUE", held));
  ASSERT_TRUE(groups::SetGroupAdmins(*w.me, *id, {w.peerUser.UserId}, {}));
  ASSERT_TRUE(Reopen());
  EXPECT_EQ(w.me->store().groups.get(*id)->CurrentKey.SigningPrivateKey, keys.SigningKey);
  ASSERT_TRUE(groups::RenewGroupKey(*w.me, *id, keys));
  EXPECT_EQ(w.server.RequestCount("POST", kRenewPath), renewals) << "a second renewal was sent";
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(GroupWorks(*id));
}

// What settles such a renewal when the next call to read the group is not
// its repeat: the group's next change refreshes it. Applied, the pair is
// the group's and its entry waits, without its keys, for the repeat (which
// gets "done"); never applied, the pair is free again.
TEST_F(PendingCreation, RenewalOfUnknownOutcomeIsSettledByTheGroupsNextChange) {
  for (const bool applied : {true, false}) {
    SCOPED_TRACE(applied ? "applied" : "never applied");
    auto id = Create(applied ? "applied" : "never applied");
    ASSERT_TRUE(id) << id.error().Text();
    const PreGeneratedKeys keys{.EncryptionKey = PoolKey(applied ? 10 : 12), .SigningKey = PoolKey(applied ? 11 : 13)};
    if (applied) {
      w.server.FailAfterApplying("POST", kRenewPath, std::nullopt, true);
    } else {
      // Out of reach as the renewal comes: not applied, not known.
      UnreachableFrom(kRenewPath);
    }
    const Status lost = groups::RenewGroupKey(*w.me, *id, keys);
    w.server.SetRequestHook(nullptr);
    w.server.FailExchange(0, ApiServer::Fault::ServerError);
    ASSERT_FALSE(lost);
    ASSERT_EQ(Pending().size(), 1u);

    ASSERT_TRUE(groups::SetGroupAdmins(*w.me, *id, {w.peerUser.UserId}, {}));
    const std::size_t renewals = w.server.RequestCount("POST", kRenewPath);
    if (applied) {
      ASSERT_EQ(Pending().size(), 1u);
      EXPECT_FALSE(holdsGroupKeys(Pending().front()));
      EXPECT_EQ(w.me->store().groups.get(*id)->CurrentKey.SigningPrivateKey, keys.SigningKey);
      const Status again = groups::RenewGroupKey(*w.me, *id, keys);
      EXPECT_TRUE(again) << again.error().Text();
      EXPECT_EQ(w.server.RequestCount("POST", kRenewPath), renewals) << "a second renewal was sent";
    } else {
      EXPECT_TRUE(Pending().empty());
      auto other = groups::CreateGroup(*w.me, "other", {w.meUser.UserId, w.otherUser.UserId}, {w.meUser.UserId}, keys);
      ASSERT_TRUE(other) << other.error().Text();
    }
    EXPECT_TRUE(Pending().empty());
  }
}

// The repeat of a renewal the server never applied renews, once.
TEST_F(PendingCreation, RepeatOfARenewalNeverAppliedRenews) {
  auto id = Create();
  ASSERT_TRUE(id) << id.error().Text();
  w.groupId = *id;
  const PreGeneratedKeys keys{.EncryptionKey = PoolKey(8), .SigningKey = PoolKey(9)};
  UnreachableFrom(kRenewPath);
  const Status lost = groups::RenewGroupKey(*w.me, *id, keys);
  w.server.SetRequestHook(nullptr);
  w.server.FailExchange(0, ApiServer::Fault::ServerError);
  ASSERT_FALSE(lost);
  ASSERT_TRUE(Reopen());
  const Status again = groups::RenewGroupKey(*w.me, *id, keys);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(w.ServerGenerations().size(), 2u);
  EXPECT_TRUE(Pending().empty());
  EXPECT_EQ(w.me->store().groups.get(*id)->CurrentKey.SigningPrivateKey, keys.SigningKey);
  EXPECT_TRUE(GroupWorks(*id));
}

}  // namespace
}  // namespace morva::sdk::testing
