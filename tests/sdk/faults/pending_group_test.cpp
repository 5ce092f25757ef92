// Group creations whose chain start's outcome stayed unknown: kept in the
// current device's record, settled against the group's chain at the next
// group call or open, handed back to a retry of the same creation; and the
// new group's ids, which must be new here when the creation checks them and
// again when it stores the group.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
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
  ~PendingCreation() override { w.server.SetRequestHook(nullptr); }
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
  // The chains of the groups `hidden` names stay unreadable (HideChains),
  // so that no call settles their creations, until ShowChains.
  std::mutex hiddenMu;
  std::vector<std::string> hidden;
  void HideChains() {
    w.server.SetRequestHook([this](const fake_server::RecordedRequest& r) {
      std::string id;
      if (r.Method != "GET" || !RE2::PartialMatch(r.Path, "^/api/sigchain/([^/]+)/", &id)) return;
      std::lock_guard lock(hiddenMu);
      if (utils::SliceIncludes(hidden, id)) w.server.AlsoFailExchange(1, ApiServer::Fault::ServerError);
    });
  }
  void ShowChains() {
    std::lock_guard lock(hiddenMu);
    hidden.clear();
  }
  // A creation of `name` whose chain start was applied and its answer lost,
  // the server then out of reach for the rest of the call; its chain hidden.
  // The group's id; empty, the failure added, when it did not end that way.
  std::string HiddenUnknownCreation(const std::string& name) {
    w.server.FailAfterApplying("POST", kInitPath, std::nullopt, true);
    auto made = Create(name);
    w.server.FailExchange(0, ApiServer::Fault::ServerError);
    if (made) {
      ADD_FAILURE() << "created " << *made;
      return {};
    }
    const std::string id = Pending().back().Group.Id;
    std::lock_guard lock(hiddenMu);
    hidden.push_back(id);
    return id;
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
  // Whether a creation for other members with `keys` is refused, with
  // nothing sent, for the creation of `name` whose answer was lost.
  ::testing::AssertionResult HeldForLostCreation(const PreGeneratedKeys& keys, const std::string& name) {
    const std::size_t sent = w.server.journal().Size();
    auto refused = morva::testing::IsRefusal(
        groups::CreateGroup(*w.me, "elsewhere", {w.meUser.UserId, w.otherUser.UserId}, {w.meUser.UserId}, keys),
        "NOT_UNIQUE",
        "the pre-generated encryption key is the encryption key of a creation of the group \"" + name +
            "\" whose answer was lost");
    if (!refused) return refused;
    if (w.server.journal().Size() != sent) return ::testing::AssertionFailure() << "a request was sent";
    return ::testing::AssertionSuccess();
  }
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
  // The repeat of the creation `name` on another thread, held inside its
  // store step (the first to come) while `meanwhile` runs on this one.
  struct HeldRetry {
    Result<std::string> Retry;
    Status Meanwhile;
  };
  HeldRetry RetryHeldInItsStoreStep(const std::string& name, const std::function<Status()>& meanwhile) {
    std::mutex mu;
    std::condition_variable cv;
    bool held = false;
    bool released = false;
    struct HookReset {
      State& me;
      ~HookReset() { me.setGroupStoreHook(nullptr); }
    } reset{*w.me};
    w.me->setGroupStoreHook([&] {
      std::unique_lock lock(mu);
      if (held) return;
      held = true;
      cv.notify_all();
      EXPECT_TRUE(cv.wait_for(lock, kThreadWait, [&] { return released; }));
    });
    auto retry = std::async(std::launch::async, [&] { return Create(name); });
    bool came = false;
    {
      std::unique_lock lock(mu);
      came = cv.wait_for(lock, kThreadWait, [&] { return held; });
    }
    const Status during = came ? meanwhile() : Fail(Error::Plain("the retry's store step never came"));
    {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
    if (!ReadyInTime(retry)) return {Fail(Error::Plain("the retry did not end")), during};
    return {retry.get(), during};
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

// ---- a crash while the chain start is in flight

// The process dies while the chain-start request is in flight, which the
// server applies: what the disk holds then is what the next run has. The
// creation's entry named its group there before the request went, for a
// creation with a caller's pair as for one without, and whatever another
// call settled meanwhile (not the creation in flight: it is that call's
// own). The same creation asked for again is handed the group.
struct CrashRow {
  const char* name;
  bool givenKeys;
  bool settledMeanwhile;  // another call settles the waiting entries while the request is in flight
};
struct CrashAtTheChainStart : PendingCreation, ::testing::WithParamInterface<CrashRow> {
  // The files of one database folder into another, its lock file left out.
  static void CopyFiles(const std::string& from, const std::string& to) {
    namespace fs = std::filesystem;
    for (const auto& e : fs::directory_iterator(from)) {
      if (!e.is_regular_file() || e.path().filename() == "lock") continue;
      fs::copy_file(e.path(), fs::path(to) / e.path().filename(), fs::copy_options::overwrite_existing);
    }
  }
};

TEST_P(CrashAtTheChainStart, TheRepeatIsHandedTheGroup) {
  const CrashRow& row = GetParam();
  const std::optional<PreGeneratedKeys> keys =
      row.givenKeys ? std::optional(PreGeneratedKeys{.EncryptionKey = PoolKey(8), .SigningKey = PoolKey(9)})
                    : std::nullopt;
  ScratchDir crashed;  // what the disk held as the process died
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool released = false;
  w.server.SetRequestHook([&](const fake_server::RecordedRequest& r) {
    if (r.Method != "POST" || !RE2::FullMatch(r.Path, kInitPath)) return;
    std::unique_lock lock(mu);
    if (held) return;
    held = true;
    if (!row.settledMeanwhile) {
      CopyFiles(dir.path(), crashed.path());
      return;
    }
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, kThreadWait, [&] { return released; }));
  });
  auto creation = std::async(std::launch::async, [&] { return Create("team", keys); });
  if (row.settledMeanwhile) {
    bool came = false;
    {
      std::unique_lock lock(mu);
      came = cv.wait_for(lock, kThreadWait, [&] { return held; });
    }
    auto other = came ? groups::CreateGroup(*w.me, "other", {w.meUser.UserId}, {w.meUser.UserId}, std::nullopt)
                      : Result<std::string>(Fail(Error::Plain("the chain start never came")));
    CopyFiles(dir.path(), crashed.path());
    {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
    ASSERT_TRUE(other) << other.error().Text();
  }
  ASSERT_TRUE(ReadyInTime(creation)) << "the creation did not end";
  w.server.SetRequestHook(nullptr);
  const Result<std::string> id = creation.get();
  ASSERT_TRUE(id) << id.error().Text();

  ASSERT_TRUE(w.me->Close());
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    if (e.path().filename() != "lock") std::filesystem::remove_all(e.path());
  }
  CopyFiles(crashed.path(), dir.path());
  ASSERT_TRUE(Reopen());
  const std::size_t creations = w.server.RequestCount("POST", "/api/group/");
  auto again = Create("team", keys);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, *id);
  EXPECT_EQ(w.server.RequestCount("POST", "/api/group/"), creations) << "a second group was asked for";
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(GroupWorks(*id));
}

INSTANTIATE_TEST_SUITE_P(Rows, CrashAtTheChainStart,
                         ::testing::Values(CrashRow{"NoPair", false, false}, CrashRow{"CallersPair", true, false},
                                           CrashRow{"AnotherCallSettlesMeanwhile", false, true},
                                           CrashRow{"CallersPairAnotherCallSettlesMeanwhile", true, true}),
                         [](const ::testing::TestParamInfo<CrashRow>& row) { return std::string(row.param.name); });

// Once the server named the group, the creation's entry is written before
// the chain start. When that write fails the call fails and starts no
// chain: a caller's pair stays held for the repeat (the server's record
// holds it sealed for the members), across a reopen; without one nothing is
// kept.
TEST_F(PendingCreation, AFailedWriteOfTheNamedEntryStartsNoChain) {
  for (const bool givenKeys : {false, true}) {
    SCOPED_TRACE(givenKeys ? "with a caller's pair" : "without a pair");
    const std::optional<PreGeneratedKeys> keys =
        givenKeys ? std::optional(PreGeneratedKeys{.EncryptionKey = PoolKey(8), .SigningKey = PoolKey(9)})
                  : std::nullopt;
    auto db = Forwarding();
    ASSERT_TRUE(Reopen(db));
    std::atomic<bool> answered{false};
    w.server.SetRequestHook([&](const fake_server::RecordedRequest& r) {
      if (r.Method == "POST" && r.Path == "/api/group/") answered = true;
    });
    db->Before(ForwardingDatabase::Op::WriteCurrentDevice, [&]() -> Status { return answered ? Refused() : Ok(); });
    const std::size_t starts = w.server.RequestCount("POST", kInitPath);
    auto made = Create("team", keys);
    db->Before(ForwardingDatabase::Op::WriteCurrentDevice, nullptr);
    w.server.SetRequestHook(nullptr);
    ASSERT_TRUE(answered);
    ASSERT_FALSE(made) << "created " << *made;
    EXPECT_NE(made.error().Text().find("injected write failure"), std::string::npos) << made.error().Text();
    EXPECT_EQ(w.server.RequestCount("POST", kInitPath), starts) << "a chain start was sent";
    ASSERT_TRUE(Reopen());
    if (!givenKeys) {
      EXPECT_TRUE(Pending().empty());
      continue;
    }
    ASSERT_EQ(Pending().size(), 1u);
    EXPECT_TRUE(unansweredCreation(Pending().front()));
    EXPECT_TRUE(HeldForLostCreation(*keys, "team"));
    auto again = Create("team", keys);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE(Pending().empty());
    EXPECT_TRUE(GroupWorks(*again));
  }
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
// group device id as its group id, or with both of its ids crosswise. The
// first's entry names its ids from before its chain start until its group is
// on disk: held at its chain start or inside its store step, the first is
// stored, and the second is refused "NOT_UNIQUE" at its own check of the
// ids, before its chain start, and stores nothing.
TEST_F(PendingCreation, ACreationNamingTheIdsOfOneInFlightIsRefusedBeforeItsChainStart) {
  struct Row {
    const char* name;
    bool atStoreStep;  // else at its chain start
    bool crosswise;    // else the first's device id as the second's group id
  } rows[] = {{"the first at its chain start", false, false},
              {"the first inside its store step, the ids crosswise", true, true}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::mutex mu;
    std::condition_variable cv;
    std::string firstGroup;
    bool held = false;
    bool released = false;
    // The first to come is held there until the second has ended.
    auto holdFirst = [&] {
      std::unique_lock lock(mu);
      if (held) return;
      held = true;
      cv.notify_all();
      EXPECT_TRUE(cv.wait_for(lock, kThreadWait, [&] { return released; }));
    };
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
      {
        std::lock_guard lock(mu);
        if (!firstGroup.empty()) return;
        firstGroup = id;
      }
      if (!row.atStoreStep) holdFirst();
    });
    if (row.atStoreStep) w.me->setGroupStoreHook(holdFirst);
    auto first = std::async(std::launch::async, [&] { return Create("first"); });
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, kThreadWait, [&] { return held; })) << "the first never came";
    }
    const std::string firstDevice =
        w.server.WithState([&](fake_server::ServerState& s) { return s.Groups.at(firstGroup).DeviceId; });
    auto second = SecondCreationNaming(firstDevice, row.crosswise ? firstGroup : "");
    const bool secondEnded = ReadyInTime(second);
    {
      std::lock_guard lock(mu);
      released = true;
      cv.notify_all();
    }
    ASSERT_TRUE(secondEnded) << "the second creation did not end";
    ASSERT_TRUE(ReadyInTime(first)) << "the first creation did not end";
    const Result<std::string> one = first.get();
    const Result<std::string> two = second.get();
    ASSERT_TRUE(one) << one.error().Text();
    EXPECT_EQ(*one, firstGroup);
    ASSERT_FALSE(two) << "stored " << *two;
    EXPECT_EQ(CodeOf(two.error()), "NOT_UNIQUE") << two.error().Text();
    EXPECT_NE(two.error().Text().find(", whose creation is pending"), std::string::npos) << two.error().Text();
    EXPECT_EQ(w.server.RequestCount("POST", "/api/group/" + firstDevice + "/init_sigchain/"), 0u);
    ASSERT_TRUE(w.me->store().groups.get(firstGroup));
    EXPECT_EQ(w.me->store().groups.get(firstGroup)->DeviceId, firstDevice);
    EXPECT_FALSE(w.me->store().contacts.get(firstDevice));
    EXPECT_TRUE(Pending().empty());
  }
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
  // The creation took its entry: the same creation asked for again is a new
  // group, not the same id handed out twice.
  EXPECT_TRUE(Pending().empty());
  auto next = Create();
  ASSERT_TRUE(next) << next.error().Text();
  EXPECT_NE(*next, *made);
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

// A repeat while the first creation's outcome still cannot be told (its
// chain cannot be read, with or without a caller's pair): that creation may
// have made its group, and a group made now would be the second of one call.
// The repeat fails with the read's error, saying so, and sends no creation;
// once the chain can be read, the repeat is handed the group.
struct UntoldOutcome : PendingCreation, ::testing::WithParamInterface<bool> {};

TEST_P(UntoldOutcome, TheRepeatFailsWithTheReadsErrorAndSendsNothing) {
  const std::optional<PreGeneratedKeys> keys =
      GetParam() ? std::optional(PreGeneratedKeys{.EncryptionKey = PoolKey(2), .SigningKey = PoolKey(3)})
                 : std::nullopt;
  const std::string id = CreateWithUnknownOutcome(keys);
  ASSERT_FALSE(id.empty());
  HideChains();
  {
    std::lock_guard lock(hiddenMu);
    hidden.push_back(id);
  }
  const std::size_t creations = w.server.RequestCount("POST", "/api/group/");
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto refused = Create("team", keys);
    ASSERT_FALSE(refused) << "created " << *refused;
    EXPECT_TRUE(morva::testing::IsRefusal(refused, "INTERNAL_ERROR",
                                          "the outcome of the earlier creation of the group " + id +
                                              " is not known yet (its chain could not be read); a CreateGroup asking "
                                              "for the same group hands it back once it can be told"));
  }
  EXPECT_EQ(w.server.RequestCount("POST", "/api/group/"), creations) << "a second group was asked for";
  EXPECT_EQ(w.server.RequestCount("POST", kInitPath), 1u);
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_TRUE(holdsGroupKeys(Pending().front()));

  ShowChains();
  auto again = Create("team", keys);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, id);
  EXPECT_EQ(w.server.RequestCount("POST", "/api/group/"), creations) << "a second group was asked for";
  EXPECT_EQ(StartedGroups(), std::vector<std::string>{id});
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(GroupWorks(id));
}

INSTANTIATE_TEST_SUITE_P(Rows, UntoldOutcome, ::testing::Bool(), [](const ::testing::TestParamInfo<bool>& row) {
  return std::string(row.param ? "CallersPair" : "NoPair");
});

// A creation given a pair is repeated only by a call giving that pair: the
// same call without one makes a group of its own, and the repeat with the
// pair is then handed the first group.
TEST_F(PendingCreation, ACallWithoutAPairRepeatsNoCreationMadeWithOne) {
  const PreGeneratedKeys keys{.EncryptionKey = PoolKey(2), .SigningKey = PoolKey(3)};
  const std::string id = CreateWithUnknownOutcome(keys);
  ASSERT_FALSE(id.empty());
  auto without = Create();
  ASSERT_TRUE(without) << without.error().Text();
  EXPECT_NE(*without, id);
  auto with = Create("team", keys);
  ASSERT_TRUE(with) << with.error().Text();
  EXPECT_EQ(*with, id);
  EXPECT_TRUE(Pending().empty());
  EXPECT_TRUE(GroupWorks(id));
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
// members) but never started its chain, learnt later or by the creation
// itself: the pair is not freed, and waits for a repeat of the creation as
// when the first answer was lost. A creation without given keys
// just leaves (ChainNeverStartedIsDroppedAndTheRetryMakesAGroup).
TEST_F(PendingCreation, PairOfACreationWhoseChainNeverStartedIsKeptForItsRepeat) {
  // Learnt by a later group call, or by the creation itself: the chain read
  // after its chain start's error shows the start was not applied.
  for (const bool laterCall : {true, false}) {
    SCOPED_TRACE(laterCall ? "learnt by a later group call" : "learnt by the creation");
    const PreGeneratedKeys keys{.EncryptionKey = PoolKey(laterCall ? 8 : 10), .SigningKey = PoolKey(laterCall ? 9 : 11)};
    if (laterCall) {
      UnreachableFrom(kInitPath);
    } else {
      w.server.Queue("POST", kInitPath, ApiServer::Error(500, "INTERNAL_ERROR", "not applied"));
    }
    auto made = Create("team", keys);
    w.server.SetRequestHook(nullptr);
    w.server.FailExchange(0, ApiServer::Fault::ServerError);
    ASSERT_FALSE(made);
    ASSERT_EQ(Pending().size(), 1u);
    if (laterCall) {
      EXPECT_FALSE(unansweredCreation(Pending().front()));
      auto other = groups::CreateGroup(*w.me, "other", {w.meUser.UserId, w.otherUser.UserId}, {w.meUser.UserId},
                                       std::nullopt);
      ASSERT_TRUE(other) << other.error().Text();
      ASSERT_EQ(Pending().size(), 1u);
    } else {
      EXPECT_EQ(CodeOf(made.error()), "INTERNAL_ERROR");
    }
    EXPECT_TRUE(unansweredCreation(Pending().front()));
    EXPECT_TRUE(HeldForLostCreation(keys, "team"));
    auto again = Create("team", keys);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_TRUE(Pending().empty());
    EXPECT_TRUE(GroupWorks(*again));
  }
}

// Ten creations whose outcome stayed unknown, a reopen, then the repeat of
// the oldest as the first call: its own settlement stores all ten, and the
// bound of kept entries lets the oldest go beyond eight, but never the one
// this call repeats, which it does not count either. It gets its group; no
// second one is made.
TEST_F(PendingCreation, TheRepeatIsMatchedBeforeTheBoundDropsAnything) {
  // While they are made, no creation settles the ones before it.
  HideChains();
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) ids.push_back(HiddenUnknownCreation("team " + std::to_string(i)));
  ShowChains();
  ASSERT_TRUE(Reopen());
  ASSERT_EQ(Pending().size(), 10u);
  auto again = Create("team 0");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, ids[0]);
  EXPECT_EQ(StartedGroups().size(), 10u);
  // The next oldest left for the bound, and the eight newest wait.
  std::vector<std::string> waiting;
  for (const pendingGroup& p : Pending()) waiting.push_back(p.Group.Id);
  EXPECT_EQ(waiting, std::vector<std::string>(ids.begin() + 2, ids.end()));
}

// Eight creations of unknown outcome wait without their keys, a ninth is
// still unknown. The retry of the oldest is inside its store step when
// another thread's creation settles the ninth: the bound that call applies
// passes over the entry the retry holds (nor counts it), and the retry is
// handed its group.
TEST_F(PendingCreation, NoBoundDropsTheEntryARunningRetryHolds) {
  HideChains();
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(HiddenUnknownCreation("team " + std::to_string(i)));
  ShowChains();
  ASSERT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, ids[0], 1, false));  // all eight stored
  ASSERT_EQ(Pending().size(), 8u);
  const std::string ninth = HiddenUnknownCreation("team 8");
  ASSERT_FALSE(ninth.empty());

  const HeldRetry held = RetryHeldInItsStoreStep("team 0", [&] {
    ShowChains();
    return Done(groups::CreateGroup(*w.me, "other", {w.meUser.UserId, w.otherUser.UserId}, {w.meUser.UserId},
                                    std::nullopt));
  });
  ASSERT_TRUE(held.Meanwhile) << held.Meanwhile.error().Text();
  ASSERT_TRUE(held.Retry) << held.Retry.error().Text();
  EXPECT_EQ(*held.Retry, ids[0]);
  EXPECT_EQ(StartedGroups().size(), 10u);  // the nine, and the other
  std::vector<std::string> waiting;
  for (const pendingGroup& p : Pending()) waiting.push_back(p.Group.Id);
  std::vector<std::string> expected(ids.begin() + 1, ids.end());
  expected.push_back(ninth);
  EXPECT_EQ(waiting, expected);
}

// The same with the bound a renewal's settlement applies. Eight creations
// wait without their keys, then a renewal's answer is lost. The retry of the
// oldest creation is inside its store step when another thread's change of
// the renewed group settles the renewal as applied: its entry drops its keys
// and joins the count, and the bound passes over the entry the retry holds.
TEST_F(PendingCreation, NoBoundARenewalsSettlementAppliesDropsTheEntryARunningRetryHolds) {
  auto renewed = Create("renewed");
  ASSERT_TRUE(renewed) << renewed.error().Text();
  HideChains();
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(HiddenUnknownCreation("team " + std::to_string(i)));
  ShowChains();
  ASSERT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, ids[0], 1, false));  // all eight stored
  const PreGeneratedKeys keys{.EncryptionKey = PoolKey(8), .SigningKey = PoolKey(9)};
  w.server.FailAfterApplying("POST", kRenewPath, std::nullopt, true);
  ASSERT_FALSE(groups::RenewGroupKey(*w.me, *renewed, keys));
  w.server.FailExchange(0, ApiServer::Fault::ServerError);
  ASSERT_EQ(Pending().size(), 9u);
  ASSERT_TRUE(pendingRenewal(Pending().back()) && holdsGroupKeys(Pending().back()));

  const HeldRetry held = RetryHeldInItsStoreStep(
      "team 0", [&] { return groups::SetGroupAdmins(*w.me, *renewed, {w.peerUser.UserId}, {}); });
  ASSERT_TRUE(held.Meanwhile) << held.Meanwhile.error().Text();
  ASSERT_TRUE(held.Retry) << held.Retry.error().Text();
  EXPECT_EQ(*held.Retry, ids[0]);
  EXPECT_EQ(w.me->store().groups.get(*renewed)->CurrentKey.SigningPrivateKey, keys.SigningKey);
  const std::vector<pendingGroup> waiting = Pending();
  ASSERT_EQ(waiting.size(), 8u);
  EXPECT_TRUE(std::ranges::none_of(waiting, holdsGroupKeys));
  EXPECT_TRUE(pendingRenewal(waiting.back()));
}

// Nine pairs made once for this program (the pool holds eight).
const std::vector<PreGeneratedKeys>& FreshPairs() {
  static const std::vector<PreGeneratedKeys> pairs = [] {
    std::vector<PreGeneratedKeys> out;
    for (int i = 0; i < 9; ++i) out.push_back({*asymkey::Generate(1024), *asymkey::Generate(1024)});
    return out;
  }();
  return pairs;
}

// A caller's pair whose creation request is in flight (a first attempt, or
// the repeat of one whose answer was lost) while eight other creations lose
// their answers: the bound of kept pairs neither drops nor counts its entry,
// and when its own answer is lost too, its pair is held. Eight lost, then
// one that succeeds: its entry was never counted, and the eight stay held.
struct InFlightRow {
  const char* name;
  bool repeat;    // the call in flight repeats a creation whose answer was lost
  bool inFlight;  // the eight are lost while its request is held; else before it
};
struct LostCreations : PendingCreation {
  ::testing::AssertionResult Lose(const std::string& name, const PreGeneratedKeys& keys) {
    w.server.FailAfterApplying("POST", "/api/group/", std::nullopt);
    auto made = Create(name, keys);
    if (made) return ::testing::AssertionFailure() << name << " created " << *made;
    return ::testing::AssertionSuccess();
  }
  ::testing::AssertionResult LoseEight() {
    for (std::size_t i = 0; i < 8; ++i) {
      if (auto lost = Lose("lost " + std::to_string(i), FreshPairs()[i]); !lost) return lost;
    }
    return ::testing::AssertionSuccess();
  }
};
struct PairInFlight : LostCreations, ::testing::WithParamInterface<InFlightRow> {};

// Nine creations with their own pairs lose their answers one after another:
// the bound runs as each answer is known lost, so the oldest pair is free
// again and the eight most recent stay held.
TEST_F(LostCreations, OfNineTheOldestPairIsFreeAndEightStayHeld) {
  ASSERT_TRUE(LoseEight());
  ASSERT_TRUE(Lose("lost 8", FreshPairs()[8]));
  EXPECT_EQ(std::ranges::count_if(Pending(), unansweredCreation), 8);
  for (std::size_t i = 1; i < 9; ++i) EXPECT_TRUE(HeldForLostCreation(FreshPairs()[i], "lost " + std::to_string(i)));
  EXPECT_TRUE(Logged("a group key pair that no retry claimed is no longer kept for one")) << log->str();
  auto freed = groups::CreateGroup(*w.me, "elsewhere", {w.meUser.UserId, w.otherUser.UserId}, {w.meUser.UserId},
                                   FreshPairs()[0]);
  ASSERT_TRUE(freed) << freed.error().Text();
  EXPECT_EQ(w.me->store().groups.get(*freed)->CurrentKey.SigningPrivateKey, FreshPairs()[0].SigningKey);
}

TEST_P(PairInFlight, IsNeitherDroppedNorCountedByTheBound) {
  const InFlightRow& row = GetParam();
  const PreGeneratedKeys& mine = FreshPairs()[8];
  if (row.repeat) {
    ASSERT_TRUE(Lose("mine", mine));
  }
  if (!row.inFlight) {
    ASSERT_TRUE(LoseEight());
    auto made = Create("mine", mine);
    ASSERT_TRUE(made) << made.error().Text();
    const auto pending = Pending();
    EXPECT_EQ(std::ranges::count_if(pending, unansweredCreation), 8);
    EXPECT_TRUE(HeldForLostCreation(FreshPairs()[0], "lost 0"));
    return;
  }
  std::mutex mu;
  std::condition_variable cv;
  bool held = false;
  bool released = false;
  w.server.SetRequestHook([&](const fake_server::RecordedRequest& r) {
    if (r.Method != "POST" || r.Path != "/api/group/") return;
    std::unique_lock lock(mu);
    if (held) return;
    held = true;
    cv.notify_all();
    EXPECT_TRUE(cv.wait_for(lock, kThreadWait, [&] { return released; }));
  });
  auto call = std::async(std::launch::async, [&] { return Create("mine", mine); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, kThreadWait, [&] { return held; })) << "the creation request never came";
  }
  const ::testing::AssertionResult eight = LoseEight();
  // Its own answer is lost too.
  w.server.FailAfterApplying("POST", "/api/group/", std::nullopt);
  {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  }
  ASSERT_TRUE(ReadyInTime(call)) << "the creation did not end";
  w.server.SetRequestHook(nullptr);
  ASSERT_TRUE(eight);
  const Result<std::string> lost = call.get();
  ASSERT_FALSE(lost) << "created " << *lost;
  EXPECT_NE(lost.error().Text().find("its key pair is kept"), std::string::npos) << lost.error().Text();
  EXPECT_TRUE(HeldForLostCreation(mine, "mine"));
  // And its repeat makes the group with it.
  auto again = Create("mine", mine);
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_TRUE(GroupWorks(*again));
}

INSTANTIATE_TEST_SUITE_P(Rows, PairInFlight,
                         ::testing::Values(InFlightRow{"FirstAttemptInFlight", false, true},
                                           InFlightRow{"RepeatInFlight", true, true},
                                           InFlightRow{"EightLostThenOneThatSucceeds", false, false}),
                         [](const ::testing::TestParamInfo<InFlightRow>& row) { return std::string(row.param.name); });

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

// The entry of an applied renewal waits without its keys for its repeat,
// and eight creations of unknown outcome settled after it take the bound's
// places: the entry leaves. The repeat is still told it is done, with
// nothing sent: a renewal made the pair the group's current keys. A renewal
// of another group with the pair is still refused.
TEST_F(PendingCreation, RepeatOfAnAppliedRenewalIsDoneWhateverBoundRanSince) {
  using morva::testing::IsRefusal;
  auto id = Create();
  ASSERT_TRUE(id) << id.error().Text();
  auto another = Create("another");
  ASSERT_TRUE(another) << another.error().Text();
  // The keys the group was made with are no renewal's: refused, nothing sent.
  const groupKey first = w.me->store().groups.get(*id)->CurrentKey;
  const std::size_t before = w.server.journal().Size();
  EXPECT_TRUE(IsRefusal(groups::RenewGroupKey(*w.me, *id, PreGeneratedKeys{first.EncryptionPrivateKey,
                                                                          first.SigningPrivateKey}),
                        "NOT_UNIQUE", "the pre-generated encryption key is the current encryption key of the group " + *id));
  EXPECT_EQ(w.server.journal().Size(), before) << "a request was sent";
  const PreGeneratedKeys keys{.EncryptionKey = PoolKey(8), .SigningKey = PoolKey(9)};
  w.server.FailAfterApplying("POST", kRenewPath, std::nullopt, true);
  ASSERT_FALSE(groups::RenewGroupKey(*w.me, *id, keys));
  w.server.FailExchange(0, ApiServer::Fault::ServerError);
  ASSERT_TRUE(groups::SetGroupAdmins(*w.me, *id, {w.peerUser.UserId}, {}));  // settles it: applied
  ASSERT_EQ(Pending().size(), 1u);
  ASSERT_FALSE(holdsGroupKeys(Pending().front()));

  HideChains();
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(HiddenUnknownCreation("team " + std::to_string(i)));
  ShowChains();
  ASSERT_TRUE(groups::ListGroupTMRTemporaryKeys(*w.me, ids[0], 1, false));  // the eight stored
  ASSERT_TRUE(std::ranges::none_of(Pending(), pendingRenewal)) << "the renewal's entry is still kept";
  ASSERT_TRUE(Reopen());

  const std::size_t renewals = w.server.RequestCount("POST", kRenewPath);
  const Status again = groups::RenewGroupKey(*w.me, *id, keys);
  EXPECT_TRUE(again) << again.error().Text();
  EXPECT_EQ(w.server.RequestCount("POST", kRenewPath), renewals) << "a second renewal was sent";
  EXPECT_EQ(w.me->store().groups.get(*id)->CurrentKey.SigningPrivateKey, keys.SigningKey);
  EXPECT_TRUE(IsRefusal(groups::RenewGroupKey(*w.me, *another, keys), "NOT_UNIQUE",
                        "the pre-generated encryption key is the current encryption key of the group " + *id));
  EXPECT_EQ(w.server.RequestCount("POST", kRenewPath), renewals) << "a renewal was sent";
}

// The answer to a renewal is lost, the group's chain shows it applied, and
// the refresh adopts the new generation, but the groups store is not
// written: the entry keeps holding the pair, so that after a reopen, with
// the old generation on disk, no other call gets it.
TEST_F(PendingCreation, AnAppliedRenewalWhoseGroupIsNotWrittenKeepsItsPairAcrossAReopen) {
  auto id = Create();
  ASSERT_TRUE(id) << id.error().Text();
  auto db = Forwarding();
  ASSERT_TRUE(Reopen(db));
  const PreGeneratedKeys keys{.EncryptionKey = PoolKey(8), .SigningKey = PoolKey(9)};
  std::atomic<bool> sent{false};
  w.server.SetRequestHook([&](const fake_server::RecordedRequest& r) {
    if (r.Method == "POST" && RE2::FullMatch(r.Path, kRenewPath)) sent = true;
  });
  db->Before(ForwardingDatabase::Op::WriteGroups, [&]() -> Status { return sent ? Refused() : Ok(); });
  w.server.FailAfterApplying("POST", kRenewPath, std::nullopt);
  const Status renewed = groups::RenewGroupKey(*w.me, *id, keys);
  db->Before(ForwardingDatabase::Op::WriteGroups, nullptr);
  w.server.SetRequestHook(nullptr);
  ASSERT_TRUE(sent);
  EXPECT_TRUE(renewed) << renewed.error().Text();  // the server applied it
  ASSERT_EQ(Pending().size(), 1u);
  EXPECT_TRUE(holdsGroupKeys(Pending().front()));

  ASSERT_TRUE(Reopen());
  EXPECT_NE(w.me->store().groups.get(*id)->CurrentKey.SigningPrivateKey, keys.SigningKey);
  EXPECT_TRUE(morva::testing::IsRefusal(
      groups::CreateGroup(*w.me, "second", {w.meUser.UserId, w.otherUser.UserId}, {w.meUser.UserId}, keys),
      "NOT_UNIQUE",
      "the pre-generated encryption key is the encryption key of a renewal of the group " + *id +
          " whose outcome is not known yet"));
}

// A pair that is not a renewal done is refused "NOT_UNIQUE" with no renewal
// sent: one renewed away since by this device (refused before anything is
// asked), or by another admin while the group stored here still shows it
// current (refused once the refresh shows it old), and a pair with one half
// of the group's current keys.
TEST_F(PendingCreation, APairThatIsNotTheGroupsRenewedKeysIsRefused) {
  using morva::testing::IsRefusal;
  auto id = groups::CreateGroup(*w.me, "team", {w.meUser.UserId, w.peerUser.UserId},
                                {w.meUser.UserId, w.peerUser.UserId}, std::nullopt);
  ASSERT_TRUE(id) << id.error().Text();
  w.groupId = *id;
  const PreGeneratedKeys renewedAway{.EncryptionKey = PoolKey(8), .SigningKey = PoolKey(9)};
  const PreGeneratedKeys current{.EncryptionKey = PoolKey(10), .SigningKey = PoolKey(11)};
  const std::string old = "the pre-generated encryption key is an old encryption key of the group " + *id;
  ASSERT_TRUE(groups::RenewGroupKey(*w.me, *id, renewedAway));
  ASSERT_TRUE(groups::RenewGroupKey(*w.me, *id, current));
  const std::size_t sent = w.server.journal().Size();
  EXPECT_TRUE(IsRefusal(groups::RenewGroupKey(*w.me, *id, renewedAway), "NOT_UNIQUE", old));
  for (const bool encryptionHalf : {true, false}) {
    const PreGeneratedKeys half{.EncryptionKey = encryptionHalf ? current.EncryptionKey : PoolKey(12),
                                .SigningKey = encryptionHalf ? PoolKey(13) : current.SigningKey};
    EXPECT_TRUE(IsRefusal(groups::RenewGroupKey(*w.me, *id, half), "NOT_UNIQUE",
                          std::string("the pre-generated ") + (encryptionHalf ? "encryption" : "signing") +
                              " key is the current " + (encryptionHalf ? "encryption" : "signing") +
                              " key of the group " + *id));
  }
  EXPECT_EQ(w.server.journal().Size(), sent) << "a request was sent";

  // The peer renews; here the group still shows `current` as its keys.
  ASSERT_TRUE(groups::RenewGroupKey(*w.peer, *id, std::nullopt));
  ASSERT_EQ(w.me->store().groups.get(*id)->CurrentKey.SigningPrivateKey, current.SigningKey);
  const std::size_t renewals = w.server.RequestCount("POST", kRenewPath);
  EXPECT_TRUE(IsRefusal(groups::RenewGroupKey(*w.me, *id, current), "NOT_UNIQUE",
                        "the pre-generated encryption key is an old encryption key of the group " + *id));
  EXPECT_EQ(w.server.RequestCount("POST", kRenewPath), renewals) << "a renewal was sent";
  EXPECT_EQ(w.ServerGenerations().size(), 4u);
  EXPECT_TRUE(Pending().empty());
}

}  // namespace
}  // namespace morva::sdk::testing
