// Account operations that need no server: the state checks, the account
// description, the exported identity and the prepared renewal, and the
// redaction of the "Create options" log line.
#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "exported_identity/exported_identity.hpp"
#include "sdk/accounts/accounts.hpp"
#include "sdk/instance/instance_fixture.hpp"
#include "sdk/instance/state.hpp"
#include "support/key_pool.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk {
namespace {

using testing::CodeOf;
using testing::kDeviceId;
using testing::kUserId;
using testing::SetTestAccount;
using testing::TestOptions;

// A syntactically valid JWT (three base64url segments).
constexpr const char* kSignupJWT =
    "eyJhbGciOiJIUzI1NiJ9.eyJ0ZWFtIjoic2VjcmV0LXRlYW0ifQ.c2lnbmF0dXJlLW9mLXRoZS1zaWdudXAtand0";

const asymkey::PrivateKey& OtherKey() {
  static const asymkey::PrivateKey key = [] {
    auto k = asymkey::Generate(1024);
    if (!k) std::abort();
    return *k;
  }();
  return key;
}

std::shared_ptr<State> NewState(std::shared_ptr<std::ostringstream> log = nullptr) {
  InitializeOptions o = TestOptions("http://127.0.0.1:1", std::move(log));
  auto state = Initialize(o);
  if (!state) std::abort();
  return *state;
}

TEST(AccountsLocal, NoAccountDescribesNothingAndRefusesAccountOperations) {
  auto state = NewState();
  EXPECT_FALSE(sdk::accounts::GetCurrentAccountInfo(*state).has_value());
  EXPECT_EQ(CodeOf(sdk::accounts::ExportIdentity(*state)), "REQUIRE_ACCOUNT");
  EXPECT_EQ(CodeOf(sdk::accounts::PrepareRenew(*state, std::nullopt)), "REQUIRE_ACCOUNT");
  EXPECT_EQ(CodeOf(sdk::accounts::PushJWT(*state, kSignupJWT)), "REQUIRE_ACCOUNT");
  EXPECT_EQ(CodeOf(sdk::accounts::Heartbeat(*state)), "REQUIRE_ACCOUNT");
}

TEST(AccountsLocal, CreateAccountRefusedBeforeAnyRequest) {
  auto state = NewState();
  SetTestAccount(*state);
  EXPECT_EQ(CodeOf(sdk::accounts::CreateAccount(*state, {.SignupJWT = kSignupJWT})), "REQUIRE_NO_ACCOUNT");

  auto fresh = NewState();
  for (const char* jwt : {"", "abc", "a.b", "a.b.c.d", "a.b!.c"}) {
    EXPECT_EQ(CodeOf(sdk::accounts::CreateAccount(*fresh, {.SignupJWT = jwt})), "INVALID_JWT") << jwt;
  }
  ASSERT_TRUE(fresh->Close());
  EXPECT_EQ(CodeOf(sdk::accounts::CreateAccount(*fresh, {.SignupJWT = kSignupJWT})), "SDK_CLOSED");
  // The account description makes no state check.
  EXPECT_FALSE(sdk::accounts::GetCurrentAccountInfo(*fresh).has_value());
}

TEST(AccountsLocal, CreateOptionsLogLineHoldsNoSecret) {
  auto log = std::make_shared<std::ostringstream>();
  auto state = NewState(log);
  const PreGeneratedKeys keys{.EncryptionKey = OtherKey(), .SigningKey = testing::TestSigningKey()};
  // The server is unreachable: the call fails after the options were logged.
  auto created = sdk::accounts::CreateAccount(*state,
      {.DisplayName = "Alice", .DeviceName = "laptop", .SignupJWT = kSignupJWT, .PreGeneratedKeys = keys});
  ASSERT_FALSE(created);
  const std::string text = log->str();
  ASSERT_NE(text.find("Create options"), std::string::npos);
  EXPECT_NE(text.find("laptop"), std::string::npos);
  EXPECT_EQ(text.find("eyJ0ZWFtIjoic2VjcmV0LXRlYW0ifQ"), std::string::npos) << text;
  EXPECT_EQ(text.find("c2lnbmF0dXJlLW9mLXRoZS1zaWdudXAtand0"), std::string::npos) << text;
  for (const asymkey::PrivateKey* key : {&keys.EncryptionKey, &keys.SigningKey}) {
    // Any 40-character piece of the key text would betray it.
    const std::string b64 = key->ToB64();
    for (std::size_t at = 0; at + 40 <= b64.size(); at += 40) {
      EXPECT_EQ(text.find(b64.substr(at, 40)), std::string::npos);
    }
  }
  EXPECT_NE(text.find("CreateAccount: Using pre-generated keys."), std::string::npos);
  EXPECT_FALSE(sdk::accounts::GetCurrentAccountInfo(*state).has_value());
}

TEST(AccountsLocal, AccountInfoAndExportedIdentity) {
  auto state = NewState();
  SetTestAccount(*state);
  currentDevice device = state->store().currentDevice.get();
  device.EncryptionPrivateKey = OtherKey();
  device.OldEncryptionPrivateKeys = {testing::TestSigningKey()};
  device.OldSigningPrivateKeys = {OtherKey()};
  device.DeviceExpires = Time::FromUnix(1'900'000'000);
  EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*state, device));

  auto info = sdk::accounts::GetCurrentAccountInfo(*state);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->UserId, kUserId);
  EXPECT_EQ(info->DeviceId, kDeviceId);
  ASSERT_TRUE(info->DeviceExpires);
  EXPECT_EQ(info->DeviceExpires->Unix(), 1'900'000'000);

  auto document = sdk::accounts::ExportIdentity(*state);
  ASSERT_TRUE(document) << document.error().Text();
  exported_identity::ExportedIdentity identity;
  ASSERT_TRUE(identity.UnmarshalBSON(*document));
  EXPECT_EQ(identity.UserId, kUserId);
  EXPECT_EQ(identity.KeyId, kDeviceId);
  EXPECT_EQ(identity.EncryptionKey, device.EncryptionPrivateKey);
  EXPECT_EQ(identity.SigningKey, device.SigningPrivateKey);
  EXPECT_FALSE(identity.NewEncryptionKey || identity.NewSigningKey);
  EXPECT_EQ(identity.SerializedOldEncryptionKeys, device.OldEncryptionPrivateKeys);
  EXPECT_EQ(identity.SerializedOldSigningKeys, device.OldSigningPrivateKeys);
}

TEST(AccountsLocal, PrepareRenewHoldsCurrentAndNewKeysAndChangesNothing) {
  auto state = NewState();
  SetTestAccount(*state);
  const currentDevice before = state->store().currentDevice.get();

  auto first = sdk::accounts::PrepareRenew(*state, std::nullopt);
  auto second = sdk::accounts::PrepareRenew(*state, std::nullopt);
  ASSERT_TRUE(first && second);
  exported_identity::ExportedIdentity a;
  exported_identity::ExportedIdentity b;
  ASSERT_TRUE(a.UnmarshalBSON(*first));
  ASSERT_TRUE(b.UnmarshalBSON(*second));
  for (const auto* doc : {&a, &b}) {
    EXPECT_EQ(doc->UserId, kUserId);
    EXPECT_EQ(doc->KeyId, kDeviceId);
    EXPECT_EQ(doc->SigningKey, before.SigningPrivateKey);
    EXPECT_EQ(doc->EncryptionKey, before.EncryptionPrivateKey);
    ASSERT_TRUE(doc->NewEncryptionKey && doc->NewSigningKey);
    EXPECT_EQ(doc->NewEncryptionKey->Bits(), 1024);
  }
  EXPECT_FALSE(*a.NewEncryptionKey == *b.NewEncryptionKey);
  EXPECT_FALSE(*a.NewSigningKey == *b.NewSigningKey);
  EXPECT_EQ(state->store().currentDevice.get(), before);

  // Two keys new here (the test account's current keys are TestSigningKey).
  const PreGeneratedKeys keys{.EncryptionKey = OtherKey(), .SigningKey = testing::PoolKey(0)};
  auto pre = sdk::accounts::PrepareRenew(*state, keys);
  ASSERT_TRUE(pre);
  exported_identity::ExportedIdentity c;
  ASSERT_TRUE(c.UnmarshalBSON(*pre));
  EXPECT_EQ(*c.NewEncryptionKey, keys.EncryptionKey);
  EXPECT_EQ(*c.NewSigningKey, keys.SigningKey);
}

}  // namespace
}  // namespace morva::sdk
