// A renewal whose outcome this device never learnt (answer lost, then the
// process ended): its keys were stored as pending, and the server decides.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "faults_fixture.hpp"
#include "group_world.hpp"
#include "sdk/groups/groups.hpp"
#include "sdk/storage/pending_keys.hpp"
#include "support/forwarding_database.hpp"
#include "support/key_pool.hpp"
#include "support/refusal.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk::testing {
namespace {

using fake_server::ApiServer;

struct Renewal : ::testing::Test {
  ApiServer server;
  fake_server::SeededUser user = fake_server::SeedUser(server, {}).value();
  asymkey::PrivateKey newEncryption = asymkey::Generate(1024).value();
  asymkey::PrivateKey newSigning = asymkey::Generate(1024).value();

  std::shared_ptr<State> Open(const currentDevice& device,
                              std::shared_ptr<Database> db = std::make_shared<MemoryStorage>()) {
    auto s = OpenInstance(server, std::move(db), "me").value();
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*s, device));
    return s;
  }
  // The server applies the renewal to the new keys (sent by another
  // instance of the same device).
  void ApplyOnServer() {
    auto other = Open(user.CurrentDevice());
    ASSERT_TRUE(sdk::accounts::RenewKeys(*other, {.PreGeneratedKeys = PreGeneratedKeys{newEncryption, newSigning}}));
    ASSERT_TRUE(other->Close());
  }
  currentDevice WithPending() const {
    currentDevice d = user.CurrentDevice();
    d.PendingEncryptionPrivateKey = newEncryption;
    d.PendingSigningPrivateKey = newSigning;
    return d;
  }
  // A renewal of `me` to `keys`, given as pre-generated keys or as a renewal
  // `me` prepared.
  static Result<RenewKeysOptions> Asking(State& me, const PreGeneratedKeys& keys, bool prepared) {
    if (!prepared) return RenewKeysOptions{.PreGeneratedKeys = keys};
    MORVA_ASSIGN_OR_RETURN(SecureBytes document, sdk::accounts::PrepareRenew(me, keys));
    return RenewKeysOptions{.PreparedRenewal = std::move(document)};
  }
  // Whether `now` is `before` renewed once, to `keys`: those are its keys,
  // the keys it had are its only old ones, and nothing is pending.
  static ::testing::AssertionResult RenewedTo(const currentDevice& now, const currentDevice& before,
                                              const PreGeneratedKeys& keys) {
    if (now.SigningPrivateKey != keys.SigningKey || now.EncryptionPrivateKey != keys.EncryptionKey) {
      return ::testing::AssertionFailure() << "the keys are not the ones asked for";
    }
    if (now.OldSigningPrivateKeys != std::vector{before.SigningPrivateKey} ||
        now.OldEncryptionPrivateKeys != std::vector{before.EncryptionPrivateKey}) {
      return ::testing::AssertionFailure() << "the old keys are not the keys it had";
    }
    if (!now.PendingSigningPrivateKey.IsEmpty() || !now.PendingEncryptionPrivateKey.IsEmpty()) {
      return ::testing::AssertionFailure() << "keys are still pending";
    }
    return ::testing::AssertionSuccess();
  }
};

// Whether `r` is one of the reads of a contacts refresh: the users check,
// a chain read, the search.
bool ReadsContacts(const fake_server::RecordedRequest& r) {
  return r.Method == "POST" ? r.Path == "/api/sigchain/check_users/" || r.Path == "/api/user/search/"
                            : r.Method == "GET" && r.Path.starts_with("/api/sigchain/");
}

TEST_F(Renewal, PendingKeysTheServerHoldsBecomeCurrentAtLogin) {
  ApplyOnServer();
  auto me = Open(WithPending());
  ASSERT_TRUE(sdk::accounts::Heartbeat(*me));
  const currentDevice now = me->store().currentDevice.get();
  EXPECT_EQ(now.SigningPrivateKey, newSigning);
  EXPECT_EQ(now.EncryptionPrivateKey, newEncryption);
  EXPECT_EQ(now.OldSigningPrivateKeys, std::vector{user.SigningKey});
  EXPECT_TRUE(now.PendingSigningPrivateKey.IsEmpty());
  EXPECT_TRUE(sdk::accounts::UpdateCurrentDevice(*me));
  // The next renewal chains on from the keys the server holds.
  EXPECT_TRUE(sdk::accounts::RenewKeys(*me, {}));
  EXPECT_TRUE(me->Close());
}

// The login read the record with the renewal's keys pending, met the
// server's refusal of the current keys and logs in with the pending ones.
// Meanwhile another call settles those keys and begins the next renewal,
// whose keys the server has not applied: what is pending when the login
// writes is not what it logged in with, and stays pending.
TEST_F(Renewal, LoginKeepsTheNextRenewalPendingWhenAnotherCallSettledItsKeysMeanwhile) {
  ApplyOnServer();
  auto me = Open(WithPending());
  const asymkey::PrivateKey nextEncryption = PoolKey(0);
  const asymkey::PrivateKey nextSigning = PoolKey(1);
  auto logins = std::make_shared<std::atomic<int>>(0);
  auto meanwhile = std::make_shared<std::atomic<bool>>(false);
  server.SetRequestHook([&, logins, meanwhile](const fake_server::RecordedRequest& r) {
    // The first login request carries the current keys, the second the
    // pending ones.
    if (r.Method != "POST" || r.Path != "/api/user/login/" || ++*logins != 2) return;
    me->keepCurrentDevice("RenewKeys", "the renewal settled", [&](currentDevice& d) {
      if (d.PendingSigningPrivateKey != newSigning) return false;
      promotePendingKeys(d, 0);
      return true;
    });
    auto begun = me->storeCurrentDevice([&](currentDevice& d) {
      d.PendingEncryptionPrivateKey = nextEncryption;
      d.PendingSigningPrivateKey = nextSigning;
      return true;
    });
    *meanwhile = static_cast<bool>(begun);
  });
  auto beat = sdk::accounts::Heartbeat(*me);
  server.SetRequestHook(nullptr);
  ASSERT_TRUE(beat) << beat.error().Text();
  ASSERT_TRUE(*meanwhile) << "the other call did not run while the login was under way";
  const currentDevice now = me->store().currentDevice.get();
  EXPECT_EQ(now.SigningPrivateKey, newSigning);
  EXPECT_EQ(now.EncryptionPrivateKey, newEncryption);
  EXPECT_EQ(now.PendingSigningPrivateKey, nextSigning);
  EXPECT_EQ(now.PendingEncryptionPrivateKey, nextEncryption);
  EXPECT_EQ(now.OldSigningPrivateKeys, std::vector{user.SigningKey});
  EXPECT_EQ(now.OldEncryptionPrivateKeys, std::vector{user.EncryptionKey});
  EXPECT_TRUE(me->Close());
}

TEST_F(Renewal, PendingKeysTheServerNeverGotAreDroppedByTheNextAccountCall) {
  auto me = Open(WithPending());
  ASSERT_TRUE(sdk::accounts::UpdateCurrentDevice(*me));
  const currentDevice now = me->store().currentDevice.get();
  EXPECT_EQ(now.SigningPrivateKey, user.SigningKey);
  EXPECT_TRUE(now.PendingSigningPrivateKey.IsEmpty());
  EXPECT_TRUE(now.OldSigningPrivateKeys.empty());
  EXPECT_TRUE(me->Close());
}

TEST_F(Renewal, DeviceUpdateFailsWhileTheChainHoldsOtherKeys) {
  auto me = Open(user.CurrentDevice());
  ASSERT_TRUE(sdk::accounts::Heartbeat(*me));  // a live session: the chain is read, not the login refused
  ApplyOnServer();
  auto updated = sdk::accounts::UpdateCurrentDevice(*me);
  ASSERT_FALSE(updated);
  EXPECT_EQ(CodeOf(updated.error()), "CURRENT_DEVICE_SIGCHAIN_NOT_FOUND");
  EXPECT_TRUE(me->Close());
}

// A renewal to given keys whose answer was lost, the server then out of
// reach: its keys wait as pending. The retry asks for the same keys, as
// pre-generated keys or as the same prepared renewal, and the settlement
// finds that the server applied the first: that renewal is the one asked
// for, done. No second renewal is sent (it would renew the keys to
// themselves and put the current keys among the old ones).
TEST_F(Renewal, RetryOfARenewalTheServerAppliedIsDone) {
  const std::string renewPath = "/api/device/[^/]+/renew/";
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "a prepared renewal" : "pre-generated keys");
    const PreGeneratedKeys keys{.EncryptionKey = asymkey::Generate(1024).value(),
                                .SigningKey = asymkey::Generate(1024).value()};
    const fake_server::SeededUser seeded = fake_server::SeedUser(server, {}).value();
    auto me = Open(seeded.CurrentDevice());
    const currentDevice before = me->store().currentDevice.get();
    auto asking = Asking(*me, keys, prepared);
    ASSERT_TRUE(asking) << asking.error().Text();
    const RenewKeysOptions options = *asking;
    ASSERT_TRUE(sdk::accounts::Heartbeat(*me));  // a live session
    const std::size_t blocks = server.User(seeded.UserId)->Chain.size();
    const std::size_t renewals = server.RequestCount("POST", renewPath);
    server.FailAfterApplying("POST", renewPath, std::nullopt, true);
    auto lost = sdk::accounts::RenewKeys(*me, options);
    server.FailExchange(0, ApiServer::Fault::ServerError);
    ASSERT_FALSE(lost);
    ASSERT_EQ(me->store().currentDevice.get().PendingSigningPrivateKey, keys.SigningKey);

    auto again = sdk::accounts::RenewKeys(*me, options);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(server.RequestCount("POST", renewPath), renewals + 1) << "a second renewal was sent";
    EXPECT_EQ(server.User(seeded.UserId)->Chain.size(), blocks + 1);
    EXPECT_TRUE(RenewedTo(me->store().currentDevice.get(), before, keys));
    // Done once: asking for the keys in use again renews nothing.
    EXPECT_TRUE(morva::testing::IsRefusal(sdk::accounts::RenewKeys(*me, {.PreGeneratedKeys = keys}), "NOT_UNIQUE",
                                          "the pre-generated encryption key is this device's current encryption key"));
    EXPECT_TRUE(me->Close());
  }
}

// A renewal to given keys that never reached the server, the server then
// out of reach: its keys wait as pending. With the server back, the retry
// asks for the same keys; the settlement finds the chain still holding the
// current keys and drops the pending ones. That renewal is not done: the
// retry makes it, once.
TEST_F(Renewal, RetryOfARenewalTheServerNeverGotRenews) {
  for (const bool prepared : {false, true}) {
    SCOPED_TRACE(prepared ? "a prepared renewal" : "pre-generated keys");
    const PreGeneratedKeys keys{.EncryptionKey = PoolKey(prepared ? 2 : 0), .SigningKey = PoolKey(prepared ? 3 : 1)};
    const fake_server::SeededUser seeded = fake_server::SeedUser(server, {}).value();
    auto me = Open(seeded.CurrentDevice());
    const currentDevice before = me->store().currentDevice.get();
    auto options = Asking(*me, keys, prepared);
    ASSERT_TRUE(options) << options.error().Text();
    ASSERT_TRUE(sdk::accounts::Heartbeat(*me));  // a live session
    const std::size_t blocks = server.User(seeded.UserId)->Chain.size();
    // From the renewal request on, the server is out of reach: the request
    // is not applied, and the chain read after it fails too.
    const std::string renewPath = "/api/device/" + seeded.DeviceId + "/renew/";
    server.SetRequestHook([&](const fake_server::RecordedRequest& r) {
      if (r.Method == "POST" && r.Path == renewPath) server.FailEveryExchangeFrom(1, ApiServer::Fault::Unreachable);
    });
    auto lost = sdk::accounts::RenewKeys(*me, *options);
    server.SetRequestHook(nullptr);
    server.FailExchange(0, ApiServer::Fault::ServerError);
    ASSERT_FALSE(lost);
    ASSERT_EQ(server.User(seeded.UserId)->Chain.size(), blocks) << "the renewal was applied";
    ASSERT_EQ(me->store().currentDevice.get().PendingSigningPrivateKey, keys.SigningKey);

    auto again = sdk::accounts::RenewKeys(*me, *options);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(server.User(seeded.UserId)->Chain.size(), blocks + 1);
    const auto named = ChainDevices(server, seeded.UserId);
    ASSERT_TRUE(named.contains(seeded.DeviceId));
    EXPECT_EQ(named.at(seeded.DeviceId).SigningKeyHash, keys.SigningKey.Public().GetHash());
    EXPECT_EQ(named.at(seeded.DeviceId).EncryptionKeyHash, keys.EncryptionKey.Public().GetHash());
    EXPECT_TRUE(RenewedTo(me->store().currentDevice.get(), before, keys));
    EXPECT_TRUE(me->Close());
  }
}

// A pair another device of the account renewed to after this device cached
// the own contact: the check before the own chain's refresh finds it new,
// the one after finds it held by that device. Each call is refused as that
// first check refuses a held pair, having sent nothing but the refresh's
// reads: no renewal, no device.
TEST_F(Renewal, APairAnotherDeviceRenewedToMeanwhileIsRefusedOnceTheOwnChainIsRead) {
  const fake_server::SeededUser second = fake_server::AddSeededDevice(server, user).value();
  auto me = Open(user.CurrentDevice());
  auto other = Open(second.CurrentDevice());
  auto groupId = groups::CreateGroup(*me, "mine", {user.UserId}, {user.UserId}, std::nullopt);
  ASSERT_TRUE(groupId) << groupId.error().Text();
  ASSERT_TRUE(sdk::accounts::UpdateCurrentDevice(*me));  // the own contact cached
  const std::string held = "encryption key is the encryption key of the device " + second.DeviceId + " of this account";
  struct Row {
    const char* name;
    const char* code;
    std::string reason;
    std::function<Status(const PreGeneratedKeys&)> run;
  };
  const Row rows[] = {
      {"RenewKeys", "NOT_UNIQUE", "the pre-generated " + held,
       [&](const PreGeneratedKeys& k) { return sdk::accounts::RenewKeys(*me, {.PreGeneratedKeys = k}); }},
      {"CreateSubIdentity", "NOT_UNIQUE", "the pre-generated " + held,
       [&](const PreGeneratedKeys& k) {
         return Done(sdk::accounts::CreateSubIdentity(*me, {.DeviceName = "tablet", .PreGeneratedKeys = k}));
       }},
      {"RenewKeys with a prepared renewal", "PRE_RENEWAL_WRONG_CURRENT_KEY",
       "its new key pair is refused: the new " + held,
       [&](const PreGeneratedKeys& k) -> Status {
         MORVA_ASSIGN_OR_RETURN(RenewKeysOptions prepared, Asking(*me, k, true));
         return sdk::accounts::RenewKeys(*me, prepared);
       }},
      // The group's members are refreshed before its creation is sent, the
      // own user among them: its members would get the other device's keys.
      {"CreateGroup", "NOT_UNIQUE", "the pre-generated " + held,
       [&](const PreGeneratedKeys& k) {
         return Done(groups::CreateGroup(*me, "team", {user.UserId}, {user.UserId}, k));
       }},
      // So are a renewal's.
      {"RenewGroupKey", "NOT_UNIQUE", "the pre-generated " + held,
       [&](const PreGeneratedKeys& k) { return groups::RenewGroupKey(*me, *groupId, k); }},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const PreGeneratedKeys pair{.EncryptionKey = PoolKey(2 * i), .SigningKey = PoolKey(2 * i + 1)};
    ASSERT_TRUE(sdk::accounts::RenewKeys(*other, {.PreGeneratedKeys = pair}));
    const currentDevice before = me->store().currentDevice.get();
    const std::size_t from = server.journal().Size();
    EXPECT_TRUE(morva::testing::IsRefusal(row.run(pair), row.code, row.reason));
    const std::vector<fake_server::RecordedRequest> sent = server.journal().All();
    bool chainRead = false;
    for (std::size_t j = from; j < sent.size(); ++j) {
      EXPECT_TRUE(ReadsContacts(sent[j])) << "sent " << sent[j].Method << " " << sent[j].Path;
      chainRead = chainRead || sent[j].Path == "/api/sigchain/" + user.UserId + "/";
    }
    EXPECT_TRUE(chainRead) << "the own chain was not read";
    EXPECT_EQ(me->store().currentDevice.get(), before);
  }
  EXPECT_EQ(server.RequestCount("POST", "/api/device/add_device/"), 0u);
  EXPECT_EQ(server.RequestCount("POST", "/api/device/" + user.DeviceId + "/renew/"), 0u);
  EXPECT_EQ(server.RequestCount("POST", "/api/group/"), 1u);  // the group of the last row
  EXPECT_EQ(server.RequestCount("POST", "/api/group/[^/]+/renew/"), 0u);
  EXPECT_TRUE(me->Close());
  EXPECT_TRUE(other->Close());
}

// A caller's pair stays reserved for the account operation it was given to
// until that operation ends. A group creation handed the same pair while the
// operation refreshes the own contact, after its check of the pair (run on
// another thread from the server's hook, the operation waiting inside), is
// refused before any request of its own; the operation then succeeds as it
// would alone.
TEST_F(Renewal, APairAnAccountOperationBringsInIsRefusedToAGroupCreationMeanwhile) {
  struct First {
    const char* name;
    std::function<Status(State&, const PreGeneratedKeys&)> run;
  };
  const First firsts[] = {
      {"RenewKeys",
       [](State& s, const PreGeneratedKeys& k) { return sdk::accounts::RenewKeys(s, {.PreGeneratedKeys = k}); }},
      {"CreateSubIdentity",
       [](State& s, const PreGeneratedKeys& k) {
         return Done(sdk::accounts::CreateSubIdentity(s, {.DeviceName = "tablet", .PreGeneratedKeys = k}));
       }},
  };
  auto me = Open(user.CurrentDevice());
  for (std::size_t i = 0; i < std::size(firsts); ++i) {
    const First& first = firsts[i];
    SCOPED_TRACE(first.name);
    const PreGeneratedKeys pair{.EncryptionKey = PoolKey(2 * i), .SigningKey = PoolKey(2 * i + 1)};
    std::atomic<bool> entered{false};
    std::mutex mu;
    std::future<Status> creation;
    bool inTime = false;
    server.SetRequestHook([&](const fake_server::RecordedRequest& r) {
      if (!ReadsContacts(r) || entered.exchange(true)) return;
      auto made = std::async(std::launch::async, [&] {
        return Done(groups::CreateGroup(*me, "team", {user.UserId}, {user.UserId}, pair));
      });
      const bool ready = ReadyInTime(made);
      std::lock_guard lock(mu);
      inTime = ready;
      creation = std::move(made);
    });
    const std::size_t groupRequests = server.RequestCount("*", "/api/group/.*");
    const Status outcome = first.run(*me, pair);
    server.SetRequestHook(nullptr);
    std::lock_guard lock(mu);
    ASSERT_TRUE(creation.valid()) << "the own contact was not refreshed";
    ASSERT_TRUE(inTime) << "the group creation did not end while the first call waited";
    EXPECT_TRUE(morva::testing::IsRefusal(creation.get(), "NOT_UNIQUE",
                                          "the pre-generated encryption key is brought in by another call running on "
                                          "this instance"));
    EXPECT_EQ(server.RequestCount("*", "/api/group/.*"), groupRequests) << "a group request was sent";
    EXPECT_TRUE(outcome) << outcome.error().Text();
  }
  EXPECT_TRUE(me->Close());
}

// A stored device without the pending members (older data) reads as before;
// one with them keeps them.
TEST_F(Renewal, StoredDeviceKeepsPendingKeysAndReadsOlderData) {
  ScratchDir dir;
  const symmetric_key::SymKey key = symmetric_key::Generate().value();
  for (const currentDevice& device : {user.CurrentDevice(), WithPending()}) {
    {
      auto db = std::make_shared<FileStorage>(key, dir.path());
      auto s = OpenInstance(server, db, "me").value();
      EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*s, device));
      ASSERT_TRUE(s->Close());
    }
    auto s = OpenInstance(server, std::make_shared<FileStorage>(key, dir.path()), "me").value();
    EXPECT_EQ(s->store().currentDevice.get(), device);
    ASSERT_TRUE(s->Close());
  }
}

// A device update whose write fails changes nothing: the record in memory
// stays the one on disk (pending keys pending, the expiry as it was), and the
// error is the caller's. The next update settles the same renewal.
TEST_F(Renewal, DeviceUpdateWhoseWriteFailsLeavesTheRecordAsItWas) {
  auto db = std::make_shared<ForwardingDatabase>();
  auto me = Open(WithPending(), db);
  ASSERT_TRUE(sdk::accounts::Heartbeat(*me));  // logged in with the keys the server holds now
  ApplyOnServer();
  const currentDevice before = me->store().currentDevice.get();
  db->Before(ForwardingDatabase::Op::WriteCurrentDevice, [] { return Fail(Error::Plain("disk full")); });
  auto updated = sdk::accounts::UpdateCurrentDevice(*me);
  ASSERT_FALSE(updated);
  EXPECT_NE(updated.error().Text().find("disk full"), std::string::npos) << updated.error().Text();
  EXPECT_EQ(me->store().currentDevice.get(), before);

  db->Before(ForwardingDatabase::Op::WriteCurrentDevice, nullptr);
  ASSERT_TRUE(sdk::accounts::UpdateCurrentDevice(*me));
  const currentDevice now = me->store().currentDevice.get();
  EXPECT_EQ(now.SigningPrivateKey, newSigning);
  EXPECT_TRUE(now.PendingSigningPrivateKey.IsEmpty());
  EXPECT_TRUE(me->Close());
}

// The device update changes the record as it is once its requests are
// made: what another thread changed meanwhile (here a group creation kept
// while the update reads the own chain) stays, in memory and on disk.
TEST_F(Renewal, DeviceUpdateKeepsWhatAnotherThreadChangedDuringItsRequests) {
  ScratchDir dir;
  const symmetric_key::SymKey key = symmetric_key::Generate().value();
  auto me = Open(user.CurrentDevice(), std::make_shared<FileStorage>(key, dir.path()));
  pendingGroup marker{.Name = "team", .Started = true};
  marker.Group.Id = "5d0bd2f4-5a0c-4d39-8d53-6a3c9a1e2b7f";
  marker.Contact.Id = marker.Group.Id;
  marker.Contact.IsGroup = true;
  marker.Contact.Sigchain.Blocks.resize(2);
  marker.Contact.Sigchain.Blocks[0].Signature.Hash = "h0";
  marker.Contact.Sigchain.Blocks[1].Signature.Hash = "h1";
  std::atomic<bool> kept{false};
  server.SetRequestHook([&](const fake_server::RecordedRequest& r) {
    if (r.Method != "GET" || r.Path != "/api/sigchain/" + user.UserId + "/" || kept.exchange(true)) return;
    me->keepCurrentDevice("Test", "the kept group", [&](currentDevice& d) {
      d.PendingGroups.push_back(marker);
      return true;
    });
  });
  auto updated = sdk::accounts::UpdateCurrentDevice(*me);
  server.SetRequestHook(nullptr);
  ASSERT_TRUE(updated) << updated.error().Text();
  ASSERT_TRUE(kept) << "the own chain was not read";
  EXPECT_EQ(me->store().currentDevice.get().PendingGroups, std::vector{marker});

  ASSERT_TRUE(me->Close());
  FileStorage db(key, dir.path());
  ASSERT_TRUE(db.initialize());
  currentDeviceStorage read;
  ASSERT_TRUE(db.readCurrentDevice(read));
  ASSERT_TRUE(db.close());
  EXPECT_EQ(read.get().PendingGroups, std::vector{marker});
}

// Every way of changing the current-device record holds the change lock from
// its read of the record to the end of its write: a change made in between
// by another thread (a group creation kept, a login that settled a renewal)
// would otherwise be overwritten by the copy it read. Each way is held at its
// write through the database's hook, and the lock is asked for there without
// a wait.
TEST_F(Renewal, EveryChangeOfTheDeviceHoldsTheChangeLockUntilWritten) {
  struct Way {
    const char* name;
    std::function<Status(State&)> change;
  };
  const Way ways[] = {
      {"keepCurrentDevice",
       [](State& s) {
         s.keepCurrentDevice("Test", "the device", [](currentDevice& d) {
           d.DeviceExpires = Time::FromUnixLocal(1);
           return true;
         });
         return Ok();
       }},
      {"storeCurrentDevice",
       [](State& s) {
         return s.storeCurrentDevice([](currentDevice& d) {
           d.DeviceExpires = Time::FromUnixLocal(2);
           return true;
         });
       }},
      {"UpdateCurrentDevice", [](State& s) { return sdk::accounts::UpdateCurrentDevice(s); }},
      {"SeedCurrentDevice",
       [this](State& s) { return sdk::testing::SeedCurrentDevice(s, user.CurrentDevice()); }},
  };
  for (const Way& way : ways) {
    SCOPED_TRACE(way.name);
    auto db = std::make_shared<ForwardingDatabase>();
    auto me = Open(user.CurrentDevice(), db);
    int writes = 0;
    bool freeAtWrite = false;
    db->Before(ForwardingDatabase::Op::WriteCurrentDevice, [&]() -> Status {
      // Asked from another thread: the writing one may hold it.
      std::mutex& lock = me->locks().currentDeviceChangeLock;
      const bool free = std::async(std::launch::async, [&lock] {
                          const bool got = lock.try_lock();
                          if (got) lock.unlock();
                          return got;
                        }).get();
      ++writes;
      freeAtWrite = freeAtWrite || free;
      return Ok();
    });
    const Status outcome = way.change(*me);
    db->Before(ForwardingDatabase::Op::WriteCurrentDevice, nullptr);
    EXPECT_TRUE(outcome) << outcome.error().Text();
    EXPECT_EQ(writes, 1);
    EXPECT_FALSE(freeAtWrite) << "the change lock is free while the record is written";
    EXPECT_TRUE(me->Close());
  }
}

}  // namespace
}  // namespace morva::sdk::testing
