// A renewal whose outcome this device never learnt (answer lost, then the
// process ended): its keys were stored as pending, and the server decides.
#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <vector>

#include "faults_fixture.hpp"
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
};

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
    RenewKeysOptions options{.PreGeneratedKeys = keys};
    if (prepared) {
      auto document = sdk::accounts::PrepareRenew(*me, keys);
      ASSERT_TRUE(document) << document.error().Text();
      options = {.PreparedRenewal = *document};
    }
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
    const currentDevice now = me->store().currentDevice.get();
    EXPECT_EQ(now.SigningPrivateKey, keys.SigningKey);
    EXPECT_EQ(now.EncryptionPrivateKey, keys.EncryptionKey);
    EXPECT_EQ(now.OldSigningPrivateKeys, std::vector{before.SigningPrivateKey});
    EXPECT_EQ(now.OldEncryptionPrivateKeys, std::vector{before.EncryptionPrivateKey});
    EXPECT_TRUE(now.PendingSigningPrivateKey.IsEmpty());
    // Done once: asking for the keys in use again renews nothing.
    EXPECT_TRUE(morva::testing::IsRefusal(sdk::accounts::RenewKeys(*me, {.PreGeneratedKeys = keys}), "NOT_UNIQUE",
                                          "the pre-generated encryption key is this device's current encryption key"));
    EXPECT_TRUE(me->Close());
  }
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
