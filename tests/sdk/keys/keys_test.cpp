// Opening wrapped keys: decryptMessageKey, decryptPrivateKey and the direct
// retrieval of a session key wrapped for this device.
#include <gtest/gtest.h>

#include "../contacts/contacts_fixture.hpp"
#include "sdk/keys/keys.hpp"
#include "sdk/keys/unwrap.hpp"
#include "utils/encoding.hpp"

namespace morva::sdk::testing {
namespace {

using fake_server::ScriptedAnswer;

// Wraps `key` with the holder's public key and turns the base64 text into S64 with B64toS64, or
// keeps padded base64 when `padded`. CreatedForKeyHash names the holder's key only when
// `withHash`.
tokenRetrieved wrap(const symmetric_key::SymKey& key, const asymkey::PrivateKey& holder, bool withHash,
                    bool padded = false) {
  auto wrapped = holder.Public().Encrypt(key.Encode());
  // EXPECT rather than ASSERT, since gtest's ASSERT macros need a function returning void.
  EXPECT_TRUE(wrapped);
  std::string s64 = utils::B64toS64(utils::Base64Encode(*wrapped));
  if (padded) s64 = utils::Base64Encode(*wrapped);
  return tokenRetrieved{.KeyId = "k", .Token = s64, .CreatedForKeyHash = withHash ? holder.Public().GetHash() : ""};
}

// Builds a device whose current key and old keys are the keys decryptMessageKey can try.
currentDevice holderWith(const asymkey::PrivateKey& current, std::vector<asymkey::PrivateKey> old) {
  currentDevice d;
  d.EncryptionPrivateKey = current;
  d.OldEncryptionPrivateKeys = std::move(old);
  return d;
}

TEST(DecryptMessageKey, OpensWithTheHashedKeyOnlyOrTheFirstThatWorks) {
  auto key = symmetric_key::Generate();
  ASSERT_TRUE(key);
  // The current key is PoolKey(0), the old keys are 2 and 4, and 6 is held by nobody.
  const currentDevice holder = holderWith(PoolKey(0), {PoolKey(2), PoolKey(4)});

  // No hash: an old key opens it.
  auto opened = keys::decryptMessageKey(wrap(*key, PoolKey(4), false), holder);
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, *key);
  // Hash of an old key: that key only.
  opened = keys::decryptMessageKey(wrap(*key, PoolKey(2), true), holder);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, *key);

  // A hash naming a key that does not open it: its error, no other key tried.
  tokenRetrieved mismatch = wrap(*key, PoolKey(2), false);
  // The token is wrapped for key 2 but labelled with key 0's hash.
  mismatch.CreatedForKeyHash = PoolKey(0).Public().GetHash();
  EXPECT_EQ(CodeOf(keys::decryptMessageKey(mismatch, holder)), "ASYMKEY_DECRYPT_CRYPTO_ERROR");

  // Nobody holds the key.
  EXPECT_EQ(CodeOf(keys::decryptMessageKey(wrap(*key, PoolKey(6), true), holder)), "SESSION_CANNOT_DECRYPT_ENC_MK");
  EXPECT_EQ(CodeOf(keys::decryptMessageKey(wrap(*key, PoolKey(6), false), holder)), "SESSION_CANNOT_DECRYPT_ENC_MK");
  // An empty group{} as holder fails in the same way.
  EXPECT_EQ(CodeOf(keys::decryptMessageKey(wrap(*key, PoolKey(0), false), group{})), "SESSION_CANNOT_DECRYPT_ENC_MK");
  // Padding is optional; a text that is not base64 fails.
  EXPECT_TRUE(keys::decryptMessageKey(wrap(*key, PoolKey(0), true, true), holder));
  // A token whose text is not base64.
  tokenRetrieved garbage{.Token = "***"};
  EXPECT_FALSE(keys::decryptMessageKey(garbage, holder));
}

TEST(DecryptPrivateKey, RoundTripAndCorruption) {
  auto key = symmetric_key::Generate();
  ASSERT_TRUE(key);
  // Seals PoolKey(1)'s encoding. decryptPrivateKey takes the base64 of the sealed bytes and must
  // give back that same key.
  auto sealed = key->Encrypt(PoolKey(1).Encode());
  ASSERT_TRUE(sealed);
  auto opened = keys::decryptPrivateKey(*key, utils::Base64Encode(*sealed));
  ASSERT_TRUE(opened) << opened.error().Text();
  EXPECT_EQ(*opened, PoolKey(1));

  Bytes flipped = *sealed;
  // One flipped bit at byte 20 breaks the MAC check.
  flipped[20] ^= 1;
  EXPECT_EQ(CodeOf(keys::decryptPrivateKey(*key, utils::Base64Encode(flipped))), "SYMKEY_DECRYPT_MAC_MISMATCH");
  EXPECT_FALSE(keys::decryptPrivateKey(*key, "not base64!"));
  // The plaintext decrypts, but it is not a private key encoding, so the call fails.
  auto notAKey = key->Encrypt(AsBytes(std::string("plain text")));
  EXPECT_FALSE(keys::decryptPrivateKey(*key, utils::Base64Encode(*notAKey)));
}

class DirectKey : public ContactsTest {
 protected:
  // Holds currentDeviceLock in shared mode for the whole retrieval.
  Result<symmetric_key::SymKey> retrieve(const std::string& id) {
    std::shared_lock device(state_->locks().currentDeviceLock);
    return sdk::keys::retrieveMessageKeyDirectOnly(*state_, id);
  }
  std::string tokenJSON(const std::string& keyId) {
    // A token for a fresh key wrapped for PoolKey(0), written as JSON with the given key_id.
    auto key = symmetric_key::Generate();
    auto t = wrap(*key, PoolKey(0), true);
    return R"({"key_id":")" + keyId + R"(","token":")" + t.Token + R"(","created_for_key_hash":")" +
           t.CreatedForKeyHash + R"("})";
  }
  void answer(const std::string& body) {
    // Scripts the next answer of the message path with this body.
    server_.server().Script("GET", kMessagePath, ScriptedAnswer{.Reply = {.Status = 200, .Body = body}});
  }
};

TEST_F(DirectKey, OpensTheKeyWrappedForThisDevice) {
  addGroup(6, {kA});
  auto k = retrieve(generations()[0].MessageId);
  ASSERT_TRUE(k) << k.error().Text();
  // Direct retrieval asks with both lookups off.
  EXPECT_TRUE(server_.journal().Last()->Target.ends_with("?lookup_proxy_key=0&lookup_group_key=0"));
}

TEST_F(DirectKey, RefusesAnswersThatAreNotOneTokenForThisDevice) {
  const std::string id = "aaaaaaaa-0000-4000-8000-000000000099";
  const std::string group = "90000000-0000-4000-8000-000000000001";
  // Refusals in the order tested: a group named in the answer, no token, two tokens, one token for
  // another device.
  answer(R"({"token":[)" + tokenJSON(kADevice) + R"(],"group":")" + group + R"("})");
  EXPECT_EQ(CodeOf(retrieve(id)), "GROUPS_UNEXPECTED_GROUP_MESSAGE");
  answer(R"({"token":[]})");
  EXPECT_EQ(CodeOf(retrieve(id)), "GROUPS_RETRIEVED_UNEXPECTED_NUM_ENC_MK");
  answer(R"({"token":[)" + tokenJSON(kADevice) + "," + tokenJSON(kADevice) + "]}");
  EXPECT_EQ(CodeOf(retrieve(id)), "GROUPS_RETRIEVED_UNEXPECTED_NUM_ENC_MK");
  answer(R"({"token":[)" + tokenJSON(kBDevice) + "]}");
  EXPECT_EQ(CodeOf(retrieve(id)), "GROUPS_UNEXPECTED_DEVICE_ID");
  answer(R"({"token":[)" + tokenJSON(kADevice) + "]}");
  // The last scripted answer opens. The next request reaches the server's own handler, which has
  // no message with this id.
  EXPECT_TRUE(retrieve(id));
  EXPECT_EQ(CodeOf(retrieve(id)), "NO_TOKEN_FOR_YOU");  // the server has no such message
}

}  // namespace
}  // namespace morva::sdk::testing
