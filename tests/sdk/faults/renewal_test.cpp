// A renewal whose outcome this device never learnt (answer lost, then the
// process ended): its keys were stored as pending, and the server decides.
#include "faults_fixture.hpp"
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

  std::shared_ptr<State> Open(const currentDevice& device) {
    auto s = OpenInstance(server, std::make_shared<MemoryStorage>(), "me").value();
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

}  // namespace
}  // namespace morva::sdk::testing
