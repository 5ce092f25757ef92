// Tests of the stateful fake API server, driven by the library's own API
// client, chain blocks and SDK instances.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <string>

#include "api_helper/api_client.hpp"
#include "fake_server/api_server.hpp"
#include "fake_server/seed.hpp"
#include "sdk/api/api_client.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/storage/database.hpp"
#include "utils/encoding.hpp"
#include "support/seed_device.hpp"

namespace morva::fake_server::testing {

// Status and code of a failed call ("" and 0 on success or for non-server errors).
template <class R>
std::pair<int, std::string> StatusOf(const R& r) {
  if (r) return {0, ""};
  if (const auto* a = r.error().AsAPI()) return {a->Status, a->Code};
  if (const auto* m = r.error().AsMorva()) return {0, m->Code};
  return {0, r.error().Text()};
}

// The raw body of a server error ("" otherwise).
template <class R>
std::string RawBodyOf(const R& r) {
  if (r) return "";
  const auto* a = r.error().AsAPI();
  return a ? a->Raw : "";
}

// The coded error of a failed call, the library's code first ("" on success).
template <class R>
std::string CodeOf(const R& r) {
  if (r) return "";
  if (const auto* m = r.error().AsMorva()) return m->Code;
  if (const auto* a = r.error().AsAPI()) return a->Code;
  return r.error().Text();
}

class FakeApi : public ::testing::Test {
 protected:
  std::unique_ptr<sdk::tovanApiClient> NewClient() {
    return std::make_unique<sdk::tovanApiClient>(api_helper::NewApiClient(server_.BaseURL(), {}, nullptr));
  }

  // Logs `client` in as the device: challenge, then login.
  static void LogIn(sdk::tovanApiClient& client, const SeededUser& u) {
    auto challenge = client.getChallenge();
    ASSERT_TRUE(challenge) << challenge.error().Text();
    auto signature = u.SigningKey.Sign(AsBytes(challenge->NextChallenge));
    ASSERT_TRUE(signature);
    auto r = client.login({.UserId = u.UserId,
                           .DeviceId = u.DeviceId,
                           .KeyId = u.DeviceId,
                           .SignedChallenge = utils::Base64Encode(*signature),
                           .SigningPubkeyHash = u.SigningKey.Public().GetHash()});
    ASSERT_TRUE(r) << r.error().Text();
    ASSERT_TRUE(client.isAuthenticated());
  }

  std::unique_ptr<sdk::tovanApiClient> ClientOf(const SeededUser& u) {
    auto c = NewClient();
    LogIn(*c, u);
    return c;
  }

  SeededUser Seed(const std::string& name = "user") {
    auto u = SeedUser(server_, {.DisplayName = name});
    EXPECT_TRUE(u) << (u ? "" : u.error().Text());
    return u.value_or(SeededUser{});
  }

  // An SDK instance (memory database) whose current device is `u`.
  std::shared_ptr<sdk::State> InstanceOf(const SeededUser& u) {
    sdk::InitializeOptions o;
    o.ApiURL = server_.BaseURL();
    o.Database = std::make_shared<sdk::MemoryStorage>();
    o.KeySize = 1024;
    o.AppId = server_.AppId();
    o.Platform = "test-platform";
    o.LogLevel = 7;
    o.LogNoColor = true;
    o.LogWriter = sdk::LogWriter(std::make_shared<std::ostringstream>());
    auto s = sdk::Initialize(o);
    EXPECT_TRUE(s) << (s ? "" : s.error().Text());
    if (!s) return nullptr;
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(**s, u.CurrentDevice()));
    return *s;
  }

  // A block of the user's chain made by the library, at the chain's end
  // unless told otherwise.
  sigchain::Block MakeBlock(const SeededUser& signer, const std::string& type, const std::string& deviceId,
                            const asymkey::PrivateKey& encryption, const asymkey::PrivateKey& signing,
                            std::optional<std::int64_t> position = std::nullopt,
                            std::optional<std::string> previousHash = std::nullopt) {
    auto user = server_.User(signer.UserId);
    sigchain::CreateTransactionOptions o;
    o.Type = type;
    o.EncryptionKey = encryption.Public();
    o.SigningKey = signing.Public();
    o.DeviceId = deviceId;
    o.SignerDeviceId = signer.DeviceId;
    o.SigningPrivateKey = signer.SigningKey;
    o.Position = position.value_or(user ? static_cast<std::int64_t>(user->Chain.size()) : 0);
    o.PreviousHash = previousHash.value_or(user ? user->LastHash() : "");
    auto b = sigchain::CreateSigchainTransaction(o);
    EXPECT_TRUE(b);
    return b.value_or(sigchain::Block{});
  }

  // A session key wrapped for the device's encryption key, as the library
  // sends it.
  static sdk::encryptedMessageKey Wrap(const SeededUser& u, ByteView sessionKey) {
    auto wrapped = u.EncryptionKey.Public().Encrypt(sessionKey);
    EXPECT_TRUE(wrapped);
    return {.CreatedForKey = u.DeviceId,
            .CreatedForKeyHash = u.EncryptionKey.Public().GetHash(),
            .Token = utils::Base64Encode(wrapped.value_or(Bytes{}))};
  }

  // Opens a token (standard base64 or its S64 form) with the device's key.
  static Bytes Unwrap(const SeededUser& u, const std::string& token) {
    auto bytes = utils::Base64Decode(utils::S64toB64(token));
    EXPECT_TRUE(bytes);
    auto key = u.EncryptionKey.Decrypt(bytes.value_or(Bytes{}));
    EXPECT_TRUE(key);
    return key ? Bytes(key->begin(), key->end()) : Bytes{};
  }

  static asymkey::PrivateKey NewKey() {
    auto k = asymkey::Generate(1024);
    EXPECT_TRUE(k);
    return k.value_or(asymkey::PrivateKey{});
  }

  ApiServer server_;
};

}  // namespace morva::fake_server::testing
