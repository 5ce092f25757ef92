// Account operations between instances on the stateful fake API server:
// creation and its failures, renewals, sub-identities, identity import with
// a prepared renewal, device update, JWT push and heartbeat.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "exported_identity/exported_identity.hpp"
#include "fake_server/api_server.hpp"
#include "sdk/accounts/accounts.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/groups/groups.hpp"
#include "sdk/instance/instance_fixture.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "sdk/storage/file_storage.hpp"
#include "sdk/instance/state.hpp"
#include "support/crafted_keys.hpp"
#include "support/forwarding_database.hpp"
#include "support/refusal.hpp"

namespace morva::sdk {
namespace {

using fake_server::Answer;
using fake_server::ApiServer;
using testing::CodeOf;

constexpr const char* kJWT = "eyJhbGciOiJIUzI1NiJ9.eyJ0ZWFtIjoiYWNtZSJ9.c2lnbmF0dXJl";

// A memory database whose writes of one store fail on demand.
struct FlakyDatabase : testing::ForwardingDatabase {
  FlakyDatabase() {
    Before(Op::WriteContacts, [this]() -> Status {
      if (failContacts) return Fail(Error::Plain("disk full (contacts)"));
      return Ok();
    });
    Before(Op::WriteCurrentDevice, [this]() -> Status {
      if (failCurrentDevice) return Fail(Error::Plain("disk full (current device)"));
      return Ok();
    });
  }
  std::atomic<bool> failContacts = false;
  std::atomic<bool> failCurrentDevice = false;
};

class AccountsServer : public ::testing::Test {
 protected:
  std::shared_ptr<State> NewInstance(std::shared_ptr<Database> database = nullptr) {
    InitializeOptions o = testing::TestOptions(server_.BaseURL());
    if (database) o.Database = std::move(database);
    o.AppId = server_.AppId();
    o.LogLevel = 7;
    auto state = Initialize(o);
    if (!state) ADD_FAILURE() << state.error().Text();
    state.value()->setLockRetryWait([] {});
    return *state;
  }
  std::shared_ptr<State> NewAccount(const std::string& name = "user") {
    auto state = NewInstance();
    auto created = sdk::accounts::CreateAccount(*state, {.DisplayName = name, .DeviceName = "laptop", .SignupJWT = kJWT});
    if (!created) ADD_FAILURE() << created.error().Text();
    return state;
  }
  std::size_t Requests(const std::string& method, const std::string& path) {
    return server_.RequestCount(method, path);
  }
  // A prepared renewal of `current`'s keys to `next`, made by hand.
  static Result<SecureBytes> Prepared(const currentDevice& current, const PreGeneratedKeys& next) {
    const exported_identity::ExportedIdentity renewal{.UserId = current.UserId,
                                                      .KeyId = current.DeviceId,
                                                      .EncryptionKey = current.EncryptionPrivateKey,
                                                      .SigningKey = current.SigningPrivateKey,
                                                      .NewEncryptionKey = next.EncryptionKey,
                                                      .NewSigningKey = next.SigningKey};
    return renewal.MarshalBSON();
  }
  static exported_identity::ExportedIdentity Decode(ByteView document) {
    exported_identity::ExportedIdentity id;
    if (auto st = id.UnmarshalBSON(document); !st) ADD_FAILURE() << st.error().Text();
    return id;
  }

  ApiServer server_;
};

TEST_F(AccountsServer, CreateAccountInstallsDeviceChainAndContact) {
  testing::TempDir dir;
  auto key = symmetric_key::Generate();
  ASSERT_TRUE(key);
  auto fileDatabase = [&] {
    InitializeOptions o = testing::TestOptions(server_.BaseURL());
    o.AppId = server_.AppId();
    auto db = FileStorage::New(key->Encode(), dir.path());
    EXPECT_TRUE(db);
    o.Database = std::shared_ptr<FileStorage>(std::move(*db));
    return o;
  };
  InitializeOptions options = fileDatabase();
  auto opened = Initialize(options);
  ASSERT_TRUE(opened);
  auto state = *opened;
  auto info = sdk::accounts::CreateAccount(*state, {.DisplayName = "Alice", .DeviceName = "laptop", .SignupJWT = kJWT});
  ASSERT_TRUE(info) << info.error().Text();

  const currentDevice device = state->store().currentDevice.get();
  EXPECT_EQ(device.UserId, info->UserId);
  EXPECT_EQ(device.DeviceId, info->DeviceId);
  EXPECT_TRUE(device.OldEncryptionPrivateKeys.empty() && device.OldSigningPrivateKeys.empty());
  EXPECT_EQ(device.EncryptionPrivateKey.Bits(), 1024);

  auto own = state->store().contacts.get(info->UserId);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->Sigchain.Blocks.size(), 1u);
  EXPECT_EQ(own->Sigchain.Blocks[0].Transaction.Position, 0);
  ASSERT_EQ(own->Devices.size(), 1u);
  EXPECT_EQ(own->Devices[0].Id, info->DeviceId);
  ASSERT_TRUE(info->DeviceExpires);
  EXPECT_EQ(info->DeviceExpires->Unix(), own->Sigchain.Blocks[0].Transaction.ExpireAt);
  // The challenge came with the creation answer.
  EXPECT_EQ(Requests("POST", "/api/user/create_challenge/"), 0u);

  // The account was written: a second instance on the same database has it.
  ASSERT_TRUE(state->Close());
  InitializeOptions again = fileDatabase();
  auto reopened = Initialize(again);
  ASSERT_TRUE(reopened) << reopened.error().Text();
  EXPECT_EQ((*reopened)->store().currentDevice.get(), device);
  EXPECT_TRUE((*reopened)->store().contacts.get(info->UserId));

  EXPECT_EQ(CodeOf(sdk::accounts::CreateAccount(*NewAccount(), {.SignupJWT = kJWT})), "REQUIRE_NO_ACCOUNT");
}

TEST_F(AccountsServer, CreateAccountFailuresLeaveNoAccount) {
  auto state = NewInstance();
  server_.SetJWTCheck([](const std::string&) { return false; });
  auto refused = sdk::accounts::CreateAccount(*state, {.SignupJWT = kJWT});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().AsMorva(), nullptr);
  EXPECT_EQ(refused.error().Text(), "JWT error code INVALID_JWT with detail sign-up JWT refused");
  EXPECT_FALSE(sdk::accounts::GetCurrentAccountInfo(*state));
  server_.SetJWTCheck([](const std::string&) { return true; });

  server_.Queue("POST", "/api/user/",
                Answer{.Status = 201, .Body = R"({"status":"ok","additional_jwt_status":{"status":"success"}})"});
  EXPECT_EQ(CodeOf(sdk::accounts::CreateAccount(*state, {.SignupJWT = kJWT})), "CREATE_ACCOUNT_NO_TEAM");
  EXPECT_FALSE(sdk::accounts::GetCurrentAccountInfo(*state));

  // A login refused after the account exists on the server: undone, and a
  // later creation on the same instance starts clean.
  server_.Queue("POST", "/api/user/login/", ApiServer::Error(403, "AUTHENTICATION_FAILED"));
  EXPECT_EQ(CodeOf(sdk::accounts::CreateAccount(*state, {.SignupJWT = kJWT})), "AUTHENTICATION_FAILED");
  EXPECT_FALSE(sdk::accounts::GetCurrentAccountInfo(*state));
  // So is a first block the server refuses.
  server_.Queue("POST", "/api/sigchain/add_transaction/", ApiServer::Error(400, "INVALID_TRANSACTION"));
  EXPECT_EQ(CodeOf(sdk::accounts::CreateAccount(*state, {.SignupJWT = kJWT})), "INVALID_TRANSACTION");
  EXPECT_FALSE(sdk::accounts::GetCurrentAccountInfo(*state));
  EXPECT_FALSE(state->hasSession());

  auto info = sdk::accounts::CreateAccount(*state, {.SignupJWT = kJWT});
  ASSERT_TRUE(info) << info.error().Text();
  EXPECT_TRUE(sdk::accounts::Heartbeat(*state));
}

TEST_F(AccountsServer, RenewalsKeepOldKeysInOrderAndExtendTheChain) {
  auto state = NewAccount();
  const currentDevice first = state->store().currentDevice.get();

  auto stale = sdk::accounts::PrepareRenew(*state, std::nullopt);
  ASSERT_TRUE(stale);
  ASSERT_TRUE(sdk::accounts::RenewKeys(*state, {}));
  const currentDevice second = state->store().currentDevice.get();

  const std::size_t sent = server_.journal().Size();
  EXPECT_EQ(CodeOf(sdk::accounts::RenewKeys(*state, {.PreparedRenewal = *stale})), "PRE_RENEWAL_WRONG_CURRENT_KEY");
  EXPECT_EQ(server_.journal().Size(), sent);

  // A prepared renewal wins over pre-generated keys passed alongside.
  auto prepared = sdk::accounts::PrepareRenew(*state, std::nullopt);
  ASSERT_TRUE(prepared);
  const auto preparedKeys = Decode(*prepared);
  const PreGeneratedKeys ignored{.EncryptionKey = first.EncryptionPrivateKey, .SigningKey = first.SigningPrivateKey};
  ASSERT_TRUE(sdk::accounts::RenewKeys(*state,
      {.ExpireAfter = std::chrono::hours(24), .PreGeneratedKeys = ignored, .PreparedRenewal = *prepared}));

  const currentDevice third = state->store().currentDevice.get();
  EXPECT_EQ(third.EncryptionPrivateKey, *preparedKeys.NewEncryptionKey);
  EXPECT_EQ(third.SigningPrivateKey, *preparedKeys.NewSigningKey);
  EXPECT_EQ(third.OldEncryptionPrivateKeys,
            (std::vector{first.EncryptionPrivateKey, second.EncryptionPrivateKey}));
  EXPECT_EQ(third.OldSigningPrivateKeys, (std::vector{first.SigningPrivateKey, second.SigningPrivateKey}));
  ASSERT_TRUE(third.DeviceExpires);
  EXPECT_NEAR(static_cast<double>(third.DeviceExpires->Unix() - Time::Now().Unix()), 86400.0, 60.0);

  auto own = state->store().contacts.get(third.UserId);
  ASSERT_TRUE(own);
  ASSERT_EQ(own->Sigchain.Blocks.size(), 3u);
  EXPECT_EQ(own->Devices.at(0).SigningKey, third.SigningPrivateKey.Public());
  EXPECT_TRUE(sigchain::CheckSigchainTransactions(own->Sigchain.Blocks, true));

  // Another user sees the renewed keys.
  auto other = NewAccount("other");
  utils::MutexGroupGuard guard(other->locks().contactsLockGroup, {third.UserId});
  auto seen = sdk::contacts::searchUnlocked(*other, third.UserId, true, true);
  ASSERT_TRUE(seen && *seen) << (seen ? "" : seen.error().Text());
  EXPECT_EQ((*seen)->Sigchain.Blocks.size(), 3u);
  EXPECT_EQ((*seen)->Devices.at(0).EncryptionKey, third.EncryptionPrivateKey.Public());

  // An empty prepared renewal is present and refused before any request.
  const std::size_t beforeEmpty = server_.journal().Size();
  EXPECT_FALSE(sdk::accounts::RenewKeys(*state, {.PreparedRenewal = SecureBytes{}}));
  EXPECT_EQ(server_.journal().Size(), beforeEmpty);
}

TEST_F(AccountsServer, ConcurrentRenewalsEachStartFromTheKeysTheOtherLeft) {
  auto state = NewAccount();
  std::vector<Status> results(3);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back([&] { r = sdk::accounts::RenewKeys(*state, {}); });
  for (auto& t : threads) t.join();
  for (const auto& r : results) EXPECT_TRUE(r) << r.error().Text();
  const currentDevice device = state->store().currentDevice.get();
  EXPECT_EQ(device.OldSigningPrivateKeys.size(), 3u);
  auto own = state->store().contacts.get(device.UserId);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Sigchain.Blocks.size(), 4u);
  EXPECT_TRUE(sigchain::CheckSigchainTransactions(own->Sigchain.Blocks, true));
}

TEST_F(AccountsServer, SubIdentityIsHandedBackAndImportable) {
  auto state = NewAccount();
  const currentDevice device = state->store().currentDevice.get();
  auto sub = sdk::accounts::CreateSubIdentity(*state, {.DeviceName = "phone"});
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_NE(sub->DeviceId, device.DeviceId);
  EXPECT_EQ(state->store().currentDevice.get(), device);

  const auto backup = Decode(sub->BackupKey);
  EXPECT_EQ(backup.UserId, device.UserId);
  EXPECT_EQ(backup.KeyId, sub->DeviceId);
  EXPECT_FALSE(backup.NewEncryptionKey || backup.NewSigningKey);
  EXPECT_TRUE(backup.SerializedOldEncryptionKeys.empty() && backup.SerializedOldSigningKeys.empty());
  auto own = state->store().contacts.get(device.UserId);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->Devices.size(), 2u);
  EXPECT_EQ(own->Sigchain.Blocks.size(), 2u);

  auto phone = NewInstance();
  ASSERT_TRUE(sdk::accounts::ImportIdentity(*phone, sub->BackupKey));
  auto info = sdk::accounts::GetCurrentAccountInfo(*phone);
  ASSERT_TRUE(info && info->DeviceExpires);
  EXPECT_EQ(info->DeviceId, sub->DeviceId);
  EXPECT_EQ(info->DeviceExpires->Unix(), own->Sigchain.Blocks[1].Transaction.ExpireAt);
  EXPECT_TRUE(sdk::accounts::Heartbeat(*phone));
}

TEST_F(AccountsServer, LocalWriteFailuresAfterTheServerAccepted) {
  auto db = std::make_shared<FlakyDatabase>();
  auto state = NewInstance(db);

  // Creation: a device that cannot be written is undone.
  db->failCurrentDevice = true;
  auto created = sdk::accounts::CreateAccount(*state, {.SignupJWT = kJWT});
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().Text(), "disk full (current device)");
  EXPECT_FALSE(sdk::accounts::GetCurrentAccountInfo(*state));
  db->failCurrentDevice = false;
  ASSERT_TRUE(sdk::accounts::CreateAccount(*state, {.SignupJWT = kJWT}));
  const currentDevice before = state->store().currentDevice.get();

  // Renewal: the new keys are written (as pending) before the server hears
  // of them; when that write fails nothing is sent and nothing changes.
  db->failCurrentDevice = true;
  const std::size_t renewalsBefore = Requests("POST", "/api/device/.*/renew/");
  auto renewed = sdk::accounts::RenewKeys(*state, {});
  ASSERT_FALSE(renewed);
  EXPECT_EQ(renewed.error().Text(), "disk full (current device)");
  EXPECT_EQ(Requests("POST", "/api/device/.*/renew/"), renewalsBefore);
  EXPECT_EQ(state->store().currentDevice.get(), before);
  db->failCurrentDevice = false;
  ASSERT_TRUE(sdk::accounts::RenewKeys(*state, {})) << "the next renewal starts from the keys in use";
  EXPECT_EQ(state->store().currentDevice.get().OldSigningPrivateKeys, std::vector{before.SigningPrivateKey});

  // Sub-identity: once the device is in the chain its keys are handed back
  // even when the contacts cannot be written.
  db->failContacts = true;
  auto sub = sdk::accounts::CreateSubIdentity(*state, {.DeviceName = "phone"});
  ASSERT_TRUE(sub) << sub.error().Text();
  EXPECT_EQ(state->store().contacts.get(before.UserId)->Devices.size(), 2u);
  db->failContacts = false;
  auto phone = NewInstance();
  EXPECT_TRUE(sdk::accounts::ImportIdentity(*phone, sub->BackupKey));
}

TEST_F(AccountsServer, SubIdentityRefusesADeviceIdThatIsNotAUUID) {
  auto state = NewAccount();
  server_.Queue("POST", "/api/device/add_device/",
                Answer{.Status = 200, .Body = R"({"status":"ok","device_id":"../../user/x"})"});
  EXPECT_EQ(CodeOf(sdk::accounts::CreateSubIdentity(*state, {.DeviceName = "phone"})), "INVALID_UUID");
  EXPECT_EQ(Requests("POST", "/api/device/.*/validate_pending_device/"), 0u);
}

TEST_F(AccountsServer, ImportOfAPreparedRenewal) {
  auto state = NewAccount();
  const currentDevice before = state->store().currentDevice.get();

  // Never applied: the server refuses the new keys, the current ones are installed.
  auto unapplied = sdk::accounts::PrepareRenew(*state, std::nullopt);
  ASSERT_TRUE(unapplied);
  auto copy = NewInstance();
  ASSERT_TRUE(sdk::accounts::ImportIdentity(*copy, *unapplied));
  currentDevice got = copy->store().currentDevice.get();
  EXPECT_EQ(got.SigningPrivateKey, before.SigningPrivateKey);
  EXPECT_TRUE(got.OldSigningPrivateKeys.empty());
  EXPECT_TRUE(got.DeviceExpires);

  // Applied: the new keys are current and the retired ones end the lists.
  auto applied = sdk::accounts::PrepareRenew(*state, std::nullopt);
  ASSERT_TRUE(applied);
  ASSERT_TRUE(sdk::accounts::RenewKeys(*state, {.PreparedRenewal = *applied}));
  auto renewed = NewInstance();
  ASSERT_TRUE(sdk::accounts::ImportIdentity(*renewed, *applied));
  got = renewed->store().currentDevice.get();
  const currentDevice now = state->store().currentDevice.get();
  EXPECT_EQ(got.SigningPrivateKey, now.SigningPrivateKey);
  EXPECT_EQ(got.OldSigningPrivateKeys, std::vector{before.SigningPrivateKey});
  EXPECT_EQ(got.OldEncryptionPrivateKeys, std::vector{before.EncryptionPrivateKey});
  EXPECT_EQ(got.DeviceExpires, now.DeviceExpires);
  EXPECT_EQ(CodeOf(sdk::accounts::ImportIdentity(*renewed, *applied)), "REQUIRE_NO_ACCOUNT");
}

TEST_F(AccountsServer, ImportWhoseCheckFailsKeepsTheIdentityAndSaysSo) {
  auto state = NewAccount();
  auto document = sdk::accounts::ExportIdentity(*state);
  ASSERT_TRUE(document);
  auto copy = NewInstance();
  server_.Queue("POST", "/api/user/search/", ApiServer::Error(500, "SERVER_ERROR"));
  auto st = sdk::accounts::ImportIdentity(*copy, *document);
  ASSERT_FALSE(st);
  EXPECT_EQ(CodeOf(st), "SERVER_ERROR");
  EXPECT_NE(st.error().AsAPI()->Details.find("installed"), std::string::npos);
  EXPECT_TRUE(sdk::accounts::GetCurrentAccountInfo(*copy));
  // The device update then succeeds and fills the expiry in.
  ASSERT_TRUE(sdk::accounts::UpdateCurrentDevice(*copy));
  EXPECT_TRUE(sdk::accounts::GetCurrentAccountInfo(*copy)->DeviceExpires);
}

TEST_F(AccountsServer, PushJWTAndHeartbeat) {
  auto state = NewAccount();
  server_.ExpireSessions();
  const std::size_t logins = server_.LoginsAccepted();
  ASSERT_TRUE(sdk::accounts::Heartbeat(*state));
  EXPECT_EQ(server_.LoginsAccepted(), logins + 1);

  ASSERT_TRUE(sdk::accounts::PushJWT(*state, kJWT));
  const std::size_t sent = server_.journal().Size();
  EXPECT_EQ(CodeOf(sdk::accounts::PushJWT(*state, "a.b")), "INVALID_JWT");
  EXPECT_EQ(server_.journal().Size(), sent);

  const std::string owner = state->currentUserId();
  const std::string connector = R"({"type":"EM","value":"Alice@Example.com","id":"33333333-3333-4333-8333-333333333333","state":"VO","tovanuser":")" + owner + R"("})";
  server_.Queue("POST", "/api/user/push_jwt/",
                Answer{.Body = R"({"status":"ok","team_joined":"t1","connector_added":)" + connector + "}"});
  EXPECT_EQ(CodeOf(sdk::accounts::PushJWT(*state, kJWT)), "PUSH_JWT_UNEXPECTED_JOIN_TEAM");
  EXPECT_TRUE(state->store().connectors.getFromMorvaId(owner).empty());

  server_.Queue("POST", "/api/user/push_jwt/",
                Answer{.Body = R"({"status":"ok","team_joined":"","connector_added":)" + connector + "}"});
  ASSERT_TRUE(sdk::accounts::PushJWT(*state, kJWT));
  auto stored = state->store().connectors.getFromMorvaId(owner);
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Value, "Alice@Example.com");
}

}  // namespace
}  // namespace morva::sdk

namespace morva::sdk {
namespace {

// Pre-generated keys that are not a usable pair (exponent 1, halves that do
// not match, an unsupported size, public operations OpenSSL refuses) are
// refused by every account operation before anything is sent or stored,
// whichever of the two keys is bad, for the reason of the key's row; so are
// the new keys of a prepared renewal. A 4096-bit pair with a public exponent
// over 64 bits would otherwise be accepted by the server as a renewal and
// lock the account out: nobody could seal for it or verify its logins.
TEST_F(AccountsServer, UnusablePreGeneratedKeysAreRefusedBeforeAnyRequest) {
  using asymkey::KeyRole;
  using morva::testing::IsRefusalOf;
  auto state = NewAccount();
  const currentDevice before = state->store().currentDevice.get();
  // Two keys: one key as both halves is refused for that alone.
  const asymkey::PrivateKey good = *asymkey::Generate(1024);
  const asymkey::PrivateKey goodSigning = *asymkey::Generate(1024);
  for (const morva::testing::CraftedKey& crafted : morva::testing::CraftedBadKeys()) {
    if (!crafted.Decodes) continue;
    SCOPED_TRACE(crafted.Name);
    const asymkey::PrivateKey bad = *asymkey::PrivateKeyDecode(crafted.Pkcs8);
    const std::size_t sent = server_.journal().Size();
    for (const KeyRole role : {KeyRole::Encryption, KeyRole::Signing}) {
      SCOPED_TRACE(role == KeyRole::Encryption ? "bad encryption key" : "bad signing key");
      PreGeneratedKeys keys{.EncryptionKey = good, .SigningKey = goodSigning};
      (role == KeyRole::Encryption ? keys.EncryptionKey : keys.SigningKey) = bad;
      auto fresh = NewInstance();
      EXPECT_TRUE(IsRefusalOf(sdk::accounts::CreateAccount(*fresh, {.DisplayName = "x",
                                                                     .DeviceName = "d",
                                                                     .SignupJWT = kJWT,
                                                                     .PreGeneratedKeys = keys}),
                              crafted, role));
      EXPECT_FALSE(sdk::accounts::GetCurrentAccountInfo(*fresh));
      EXPECT_TRUE(IsRefusalOf(sdk::accounts::CreateSubIdentity(*state, {.DeviceName = "sub", .PreGeneratedKeys = keys}),
                              crafted, role));
      EXPECT_TRUE(IsRefusalOf(sdk::accounts::RenewKeys(*state, {.PreGeneratedKeys = keys}), crafted, role));
      EXPECT_TRUE(IsRefusalOf(sdk::accounts::PrepareRenew(*state, keys), crafted, role));

      auto prepared = Prepared(before, keys);
      ASSERT_TRUE(prepared) << prepared.error().Text();
      auto st = sdk::accounts::RenewKeys(*state, {.PreparedRenewal = *prepared});
      ASSERT_FALSE(st);
      EXPECT_EQ(CodeOf(st), "PRE_RENEWAL_WRONG_CURRENT_KEY");
      EXPECT_NE(st.error().Text().find(crafted.ReasonFor(role)), std::string::npos) << st.error().Text();
    }
    EXPECT_EQ(server_.journal().Size(), sent) << "a request was sent";
  }
  const currentDevice after = state->store().currentDevice.get();
  EXPECT_EQ(after.EncryptionPrivateKey, before.EncryptionPrivateKey);
  EXPECT_TRUE(after.OldEncryptionPrivateKeys.empty());
  // A sound pair with exponent 3 is taken.
  const PreGeneratedKeys three{.EncryptionKey = morva::testing::KeyWithExponent3(), .SigningKey = good};
  auto renewed = sdk::accounts::RenewKeys(*state, {.PreGeneratedKeys = three});
  ASSERT_TRUE(renewed) << renewed.error().Text();
  EXPECT_EQ(state->store().currentDevice.get().EncryptionPrivateKey, three.EncryptionKey);
}

// A pair this device already holds is refused by every account operation
// that takes one, before anything is sent or changed here, whichever half
// the held key is given as: "NOT_UNIQUE" naming the key and its holder, and
// for a prepared renewal "PRE_RENEWAL_WRONG_CURRENT_KEY" with the same
// reason. Renewing to the keys in use would renew nothing and report
// success; a sub-identity or a new account with the keys of this device, of
// a group or of another device of the account would give its holder those
// keys' secrets.
TEST_F(AccountsServer, KeysThisDeviceHoldsAreRefusedBeforeAnyRequest) {
  auto state = NewAccount();
  const std::string me = state->currentUserId();
  const currentDevice first = state->store().currentDevice.get();
  ASSERT_TRUE(sdk::accounts::RenewKeys(*state, {}));
  auto sub = sdk::accounts::CreateSubIdentity(*state, {.DeviceName = "phone"});
  ASSERT_TRUE(sub) << sub.error().Text();
  const exported_identity::ExportedIdentity phone = Decode(sub->BackupKey);
  auto groupId = groups::CreateGroup(*state, "team", {me}, {me}, std::nullopt);
  ASSERT_TRUE(groupId) << groupId.error().Text();
  ASSERT_TRUE(groups::RenewGroupKey(*state, *groupId, std::nullopt));
  const group team = *state->store().groups.get(*groupId);
  const currentDevice before = state->store().currentDevice.get();
  const contact ownBefore = *state->store().contacts.get(me);
  const asymkey::PrivateKey fresh = *asymkey::Generate(1024);

  const std::vector<morva::testing::HeldKey> holders = {
      {"current encryption key", before.EncryptionPrivateKey, "this device's current encryption key"},
      {"current signing key", before.SigningPrivateKey, "this device's current signing key"},
      {"old encryption key", first.EncryptionPrivateKey, "an old encryption key of this device"},
      {"old signing key", first.SigningPrivateKey, "an old signing key of this device"},
      {"a sub-identity made earlier", phone.EncryptionKey,
       "the encryption key of the device " + sub->DeviceId + " of this account"},
      {"a group's current key", team.CurrentKey.SigningPrivateKey, "the current signing key of the group " + *groupId},
      {"a group's old key", team.OldKeys.at(0).EncryptionPrivateKey,
       "an old encryption key of the group " + *groupId},
      // A key is its modulus: another exponent on a held modulus is that key.
      {"the current encryption key's modulus, another exponent",
       morva::testing::WithOtherExponent(before.EncryptionPrivateKey), "this device's current encryption key"},
  };
  // The operation given the pair: its code and the label of the pair.
  using Run = std::function<Status(const PreGeneratedKeys&)>;
  auto done = [](auto result) -> Status {
    if (!result) return Status(Forward(result.error()));
    return Status(Ok());
  };
  const std::vector<std::tuple<const char*, const char*, const char*, Run>> operations = {
      {"PrepareRenew", "NOT_UNIQUE", "pre-generated",
       [&](const PreGeneratedKeys& k) { return done(sdk::accounts::PrepareRenew(*state, k)); }},
      {"RenewKeys", "NOT_UNIQUE", "pre-generated",
       [&](const PreGeneratedKeys& k) { return sdk::accounts::RenewKeys(*state, {.PreGeneratedKeys = k}); }},
      {"CreateSubIdentity", "NOT_UNIQUE", "pre-generated",
       [&](const PreGeneratedKeys& k) {
         return done(sdk::accounts::CreateSubIdentity(*state, {.DeviceName = "tablet", .PreGeneratedKeys = k}));
       }},
      {"RenewKeys with a prepared renewal", "PRE_RENEWAL_WRONG_CURRENT_KEY", "new",
       [&](const PreGeneratedKeys& k) {
         auto prepared = Prepared(before, k);
         if (!prepared) return Status(Forward(prepared.error()));
         return sdk::accounts::RenewKeys(*state, {.PreparedRenewal = *prepared});
       }},
  };
  const std::size_t sent = server_.journal().Size();
  for (const auto& [operation, code, label, run] : operations) {
    EXPECT_TRUE(morva::testing::RefusesHeldKeys(run, holders, fresh, code, label)) << operation;
  }
  // Without an account, only one key given as both halves is held.
  auto other = NewInstance();
  EXPECT_TRUE(morva::testing::IsRefusal(sdk::accounts::CreateAccount(*other, {.DisplayName = "x",
                                                             .SignupJWT = kJWT,
                                                             .PreGeneratedKeys = PreGeneratedKeys{fresh, fresh}}),
                        "NOT_UNIQUE", "the pre-generated encryption and signing keys are one key"));
  EXPECT_FALSE(sdk::accounts::GetCurrentAccountInfo(*other));

  EXPECT_EQ(server_.journal().Size(), sent) << "a request was sent";
  EXPECT_EQ(state->store().currentDevice.get(), before);
  EXPECT_EQ(*state->store().contacts.get(me), ownBefore);
  EXPECT_EQ(state->store().groups.get(*groupId), team);
  // The control: two keys new here renew.
  const asymkey::PrivateKey second = *asymkey::Generate(1024);
  ASSERT_TRUE(sdk::accounts::RenewKeys(*state, {.PreGeneratedKeys = PreGeneratedKeys{fresh, second}}));
  EXPECT_EQ(state->store().currentDevice.get().SigningPrivateKey, second);
}

// An identity holding a key that is not a usable pair, wherever it sits
// (current, prepared renewal, earlier generations), is refused before
// anything is installed or sent, for the reason of the key's row and of
// what its place says it is for.
TEST_F(AccountsServer, ImportRefusesUnusableKeysBeforeInstallingAnything) {
  using asymkey::KeyRole;
  using exported_identity::ExportedIdentity;
  auto state = NewAccount();
  auto exported = sdk::accounts::ExportIdentity(*state);
  ASSERT_TRUE(exported) << exported.error().Text();
  const ExportedIdentity whole = Decode(*exported);
  const asymkey::PrivateKey good = *asymkey::Generate(1024);
  using Put = std::function<void(ExportedIdentity&, const asymkey::PrivateKey&)>;
  const std::vector<std::tuple<const char*, KeyRole, Put>> places = {
      {"encryption key", KeyRole::Encryption, [](ExportedIdentity& id, const auto& k) { id.EncryptionKey = k; }},
      {"signing key", KeyRole::Signing, [](ExportedIdentity& id, const auto& k) { id.SigningKey = k; }},
      {"new encryption key", KeyRole::Encryption,
       [&good](ExportedIdentity& id, const auto& k) {
         id.NewEncryptionKey = k;
         id.NewSigningKey = good;
       }},
      {"old signing key", KeyRole::Signing,
       [](ExportedIdentity& id, const auto& k) { id.SerializedOldSigningKeys = {k}; }},
  };
  auto copy = NewInstance();
  const std::size_t sent = server_.journal().Size();
  for (const morva::testing::CraftedKey& crafted : morva::testing::CraftedBadKeys()) {
    if (!crafted.Decodes) continue;
    SCOPED_TRACE(crafted.Name);
    const asymkey::PrivateKey bad = *asymkey::PrivateKeyDecode(crafted.Pkcs8);
    for (const auto& [place, role, put] : places) {
      SCOPED_TRACE(place);
      ExportedIdentity id = whole;
      put(id, bad);
      auto document = id.MarshalBSON();
      ASSERT_TRUE(document) << document.error().Text();
      EXPECT_TRUE(morva::testing::IsRefusalOf(sdk::accounts::ImportIdentity(*copy, *document), crafted, role));
      EXPECT_FALSE(sdk::accounts::GetCurrentAccountInfo(*copy));
    }
  }
  EXPECT_EQ(server_.journal().Size(), sent) << "a request was sent";
  // The control: the identity as exported imports.
  ASSERT_TRUE(sdk::accounts::ImportIdentity(*copy, *exported));
}

// A document may repeat a key in its lists, in one role or in both, and
// each copy reads as a key object of its own. The import makes the copies
// the one key object first read, which remembers the proofs it passed: a
// key is proved once for each role it holds however often it is repeated
// (at 4096 bits a proof costs most of a second), and the installed record
// holds one key object per distinct key.
TEST_F(AccountsServer, ImportProvesARepeatedKeyOnceThroughOneKeyObject) {
  auto state = NewAccount();
  auto exported = sdk::accounts::ExportIdentity(*state);
  ASSERT_TRUE(exported) << exported.error().Text();
  exported_identity::ExportedIdentity id = Decode(*exported);
  const asymkey::PrivateKey older = *asymkey::Generate(1024);
  const asymkey::PrivateKey e = id.EncryptionKey;
  const asymkey::PrivateKey s = id.SigningKey;
  id.SerializedOldEncryptionKeys = {older, older, e, older, s};
  id.SerializedOldSigningKeys = {older, s, s};
  auto document = id.MarshalBSON();
  ASSERT_TRUE(document) << document.error().Text();
  auto copy = NewInstance();
  ASSERT_TRUE(sdk::accounts::ImportIdentity(*copy, *document));

  const currentDevice got = copy->store().currentDevice.get();
  EXPECT_EQ(got.OldEncryptionPrivateKeys, id.SerializedOldEncryptionKeys);
  EXPECT_EQ(got.OldSigningPrivateKeys, id.SerializedOldSigningKeys);
  // Each key is one object, wherever it stands.
  std::map<std::string, std::set<const EVP_PKEY*>> objects;
  auto add = [&](const asymkey::PrivateKey& k) { objects[k.Public().GetHash()].insert(k.Native()); };
  add(got.EncryptionPrivateKey);
  add(got.SigningPrivateKey);
  for (const auto& k : got.OldEncryptionPrivateKeys) add(k);
  for (const auto& k : got.OldSigningPrivateKeys) add(k);
  ASSERT_EQ(objects.size(), 3u);
  for (const auto& [hash, held] : objects) EXPECT_EQ(held.size(), 1u) << hash;
}

// A copy with a key's public half and a damaged private half is another
// key: proved on its own and refused, wherever it stands among good copies
// of the key, before anything is installed or sent.
TEST_F(AccountsServer, ImportRefusesADamagedCopyAmongGoodCopiesOfAKey) {
  using exported_identity::ExportedIdentity;
  auto state = NewAccount();
  auto exported = sdk::accounts::ExportIdentity(*state);
  ASSERT_TRUE(exported) << exported.error().Text();
  const ExportedIdentity whole = Decode(*exported);
  const asymkey::PrivateKey e = whole.EncryptionKey;
  const morva::testing::CraftedKey damaged = morva::testing::WithDamagedPrivateHalf(e);
  const asymkey::PrivateKey bad = *asymkey::PrivateKeyDecode(damaged.Pkcs8);
  ASSERT_EQ(bad.Public(), e.Public());
  const std::vector<std::pair<const char*, std::function<void(ExportedIdentity&)>>> places = {
      {"current key, good copies after it",
       [&](ExportedIdentity& id) {
         id.EncryptionKey = bad;
         id.SerializedOldEncryptionKeys = {e, e};
       }},
      {"first old key", [&](ExportedIdentity& id) { id.SerializedOldEncryptionKeys = {bad, e, e}; }},
      {"between good copies", [&](ExportedIdentity& id) { id.SerializedOldEncryptionKeys = {e, bad, e}; }},
      {"last old key", [&](ExportedIdentity& id) { id.SerializedOldEncryptionKeys = {e, e, bad}; }},
  };
  auto copy = NewInstance();
  const std::size_t sent = server_.journal().Size();
  for (const auto& [place, put] : places) {
    SCOPED_TRACE(place);
    ExportedIdentity id = whole;
    put(id);
    auto document = id.MarshalBSON();
    ASSERT_TRUE(document) << document.error().Text();
    EXPECT_TRUE(morva::testing::IsRefusalOf(sdk::accounts::ImportIdentity(*copy, *document), damaged,
                                            asymkey::KeyRole::Encryption));
    EXPECT_FALSE(sdk::accounts::GetCurrentAccountInfo(*copy));
  }
  EXPECT_EQ(server_.journal().Size(), sent) << "a request was sent";
}

// A key lifetime the chain's own validation would refuse is refused before
// anything is signed or sent: a block carrying it could never be undone and
// would leave the chain unusable for everyone. The longest accepted lifetime
// still works.
TEST_F(AccountsServer, KeyLifetimeOutOfRangeIsRefusedBeforeAnyRequest) {
  using std::chrono::nanoseconds;
  constexpr std::int64_t kMaxNs = sigchain::MaxKeyLifetimeSeconds * 1'000'000'000;
  constexpr std::int64_t kLongMin = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kLongMax = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* name;
    std::int64_t ns;
    const char* tooEarly;  // "BEFORE" or "TOO_LATE"
  } cases[] = {
      {"-5000 ms", -5'000'000'000, "BEFORE"},
      {"-1 ns", -1, "BEFORE"},
      {"lowest", kLongMin, "BEFORE"},
      {"1825 days and 1 ms", kMaxNs + 1'000'000, "TOO_LATE"},
      {"highest", kLongMax, "TOO_LATE"},
  };
  auto state = NewAccount();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t sent = server_.journal().Size();
    const std::string creation = std::string("INVALID_SIGCHAIN_TRANSACTION_EXPIRE_") + c.tooEarly + "_CREATE";
    const std::string renewal = std::string("INVALID_SIGCHAIN_TRANSACTION_EXPIRE_") + c.tooEarly + "_RENEW";
    EXPECT_EQ(CodeOf(sdk::accounts::CreateAccount(*NewInstance(), 
                  {.DisplayName = "x", .DeviceName = "d", .SignupJWT = kJWT, .ExpireAfter = nanoseconds(c.ns)})),
              creation);
    EXPECT_EQ(CodeOf(sdk::accounts::CreateSubIdentity(*state, {.DeviceName = "sub", .ExpireAfter = nanoseconds(c.ns)})), creation);
    EXPECT_EQ(CodeOf(sdk::accounts::RenewKeys(*state, {.ExpireAfter = nanoseconds(c.ns)})), renewal);
    EXPECT_EQ(server_.journal().Size(), sent) << "a request was sent";
  }
  // The bounds themselves are accepted, and the chain still validates.
  ASSERT_TRUE(sdk::accounts::RenewKeys(*state, {.ExpireAfter = nanoseconds(kMaxNs)}));
  ASSERT_TRUE(sdk::accounts::CreateSubIdentity(*state, {.DeviceName = "sub", .ExpireAfter = nanoseconds(1)}));
  auto other = NewAccount("other");
  utils::MutexGroupGuard guard(other->locks().contactsLockGroup, {state->currentUserId()});
  auto seen = sdk::contacts::searchUnlocked(*other, state->currentUserId(), true, false);
  ASSERT_TRUE(seen) << seen.error().Text();
  EXPECT_TRUE(seen->has_value());
}

}  // namespace
}  // namespace morva::sdk

namespace morva::sdk {
namespace {

// An exported identity with one bit flipped either imports as a working
// identity (its keys open what the original's open) or is refused. A sample
// of flips: spread over the whole document, and dense over the encryption
// key, where a damaged modulus or private half still reads as a key.
TEST_F(AccountsServer, DamagedIdentityIsRefusedOrWorks) {
  auto state = NewAccount();
  auto exported = sdk::accounts::ExportIdentity(*state);
  ASSERT_TRUE(exported) << exported.error().Text();
  const SecureBytes document = *exported;
  const currentDevice original = state->store().currentDevice.get();
  auto probe = original.EncryptionPrivateKey.Public().Encrypt(AsBytes("session key"));
  ASSERT_TRUE(probe);

  const std::string field = "encryptionKey";
  auto at = std::search(document.begin(), document.end(), field.begin(), field.end());
  ASSERT_NE(at, document.end());
  const std::size_t keyStart = static_cast<std::size_t>(at - document.begin()) + field.size() + 5;
  std::vector<std::size_t> bits;
  for (std::size_t i = 0; i < 40; ++i) bits.push_back(i * document.size() * 8 / 40 + i % 8);
  for (std::size_t i = 0; i < 40; ++i) bits.push_back((keyStart + i * 16) * 8 + i % 8);

  // The document as exported imports (the loop's control), then each flip.
  bits.insert(bits.begin(), document.size() * 8);
  for (std::size_t bit : bits) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    SecureBytes damaged = document;
    if (bit / 8 < document.size()) damaged[bit / 8] ^= static_cast<std::uint8_t>(1u << (bit % 8));
    auto copy = NewInstance();
    auto st = sdk::accounts::ImportIdentity(*copy, damaged);
    EXPECT_TRUE(st || bit != document.size() * 8) << st.error().Text();
    if (!sdk::accounts::GetCurrentAccountInfo(*copy)) continue;
    // Installed, successfully or with an error saying so: the keys are whole.
    const currentDevice got = copy->store().currentDevice.get();
    EXPECT_TRUE(got.EncryptionPrivateKey.CheckPair(asymkey::KeyRole::Encryption));
    EXPECT_TRUE(got.SigningPrivateKey.CheckPair(asymkey::KeyRole::Signing));
    if (!st) {
      EXPECT_NE(st.error().Text().find("installed"), std::string::npos) << st.error().Text();
      continue;
    }
    EXPECT_EQ(got.EncryptionPrivateKey.Public(), original.EncryptionPrivateKey.Public());
    EXPECT_EQ(got.SigningPrivateKey.Public(), original.SigningPrivateKey.Public());
    auto opened = got.EncryptionPrivateKey.Decrypt(*probe);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(std::string(opened->begin(), opened->end()), "session key");
  }
}

}  // namespace
}  // namespace morva::sdk
