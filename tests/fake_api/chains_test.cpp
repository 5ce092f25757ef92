// Chain extension, listing and devices on the stateful fake API server: each
// check refuses its bad block with its status and code.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "fake_api_fixture.hpp"

namespace morva::fake_server::testing {
namespace {

// A pending second device of `owner`'s user, with its keys.
struct Pending {
  // Left empty when addDevice fails; AddPending has already reported that failure.
  std::string Id;
  asymkey::PrivateKey Encryption;
  asymkey::PrivateKey Signing;
};

class Chains : public FakeApi {
 protected:
  // Registers a device for the client's user through addDevice. It returns the device id together
  // with the private keys, which the test needs later to build the device's creation block.
  Pending AddPending(sdk::tovanApiClient& client) {
    Pending p{.Encryption = NewKey(), .Signing = NewKey()};
    auto r = client.addDevice(
        {.EncryptionPubKey = p.Encryption.Public(), .SigningPubKey = p.Signing.Public(), .DeviceName = "phone"});
    EXPECT_TRUE(r) << (r ? "" : r.error().Text());
    if (r) p.Id = r->DeviceId;
    return p;
  }
};

TEST_F(Chains, ValidationOfANewDeviceChecksItsCreationBlock) {
  const auto u = Seed();
  auto client = ClientOf(u);
  const auto p = AddPending(*client);
  // A new device starts in state "P"; a validated creation block moves it to "A".
  EXPECT_EQ(server_.Device(p.Id)->State, "P");
  const auto stranger = NewKey();
  const auto good = MakeBlock(u, "creation", p.Id, p.Encryption, p.Signing);

  auto tampered = good;
  tampered.Transaction.CreatedAt += 1;  // hash no longer matches
  auto stale = MakeBlock(u, "creation", p.Id, p.Encryption, p.Signing, 0, "");
  auto wrongPrevious = MakeBlock(u, "creation", p.Id, p.Encryption, p.Signing, 1, std::string(64, 'a'));
  auto wrongKeys = MakeBlock(u, "creation", p.Id, stranger, p.Signing);
  SeededUser forger = u;
  forger.SigningKey = stranger;  // right signer id, wrong key
  auto forged = MakeBlock(forger, "creation", p.Id, p.Encryption, p.Signing);
  // The pending device signs its own creation block; the server refuses this signer with 403.
  SeededUser self{.UserId = u.UserId, .DeviceId = p.Id, .SigningKey = p.Signing};
  auto selfSigned = MakeBlock(self, "creation", p.Id, p.Encryption, p.Signing);
  auto renewal = MakeBlock(u, "renewal", p.Id, p.Encryption, p.Signing);

  struct Case {
    const char* name;
    sigchain::Block block;
    int status;
    const char* code;
  } cases[] = {
      {"tampered transaction", tampered, 400, "INVALID_SIGCHAIN_HASH"},
      {"stale position", stale, 409, "SIGCHAIN_CONFLICT"},
      {"wrong previous hash", wrongPrevious, 409, "SIGCHAIN_CONFLICT"},
      {"key hashes of other keys", wrongKeys, 400, "INVALID_SIGCHAIN_KEY_HASH"},
      {"signature by another key", forged, 400, "INVALID_SIGCHAIN_SIGNATURE"},
      {"signed by the pending device", selfSigned, 403, "SIGCHAIN_SIGNER_NOT_ALLOWED"},
      {"not a creation", renewal, 400, "INVALID_SIGCHAIN_OPERATION"},
  };
  // Each refused block gets its own status and code, and none of them is appended to the chain.
  for (const auto& c : cases) {
    auto r = client->validateDevice({.DeviceId = p.Id, .TransactionData = c.block});
    EXPECT_EQ(StatusOf(r), std::make_pair(c.status, std::string(c.code))) << c.name;
  }
  EXPECT_EQ(server_.User(u.UserId)->Chain.size(), 1u) << "no refused block was kept";

  auto ok = client->validateDevice({.DeviceId = p.Id, .TransactionData = good});
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->DeviceData.State, "A");
  // The same block again is now a stale base.
  EXPECT_EQ(StatusOf(client->validateDevice({.DeviceId = p.Id, .TransactionData = good})).first, 400);

  // The stored chain now holds the seed block and the creation block, and it passes the
  // client-side check.
  auto chain = client->retrieveSigchain({.UserId = u.UserId});
  ASSERT_TRUE(chain);
  ASSERT_EQ(chain->Blocks.size(), 2u);
  EXPECT_TRUE(sigchain::CheckSigchainTransactions(chain->Blocks, false));
}

TEST_F(Chains, AnotherUsersDeviceCannotSignAndPathsNameOwnDevicesOnly) {
  const auto alice = Seed();
  const auto bob = Seed();
  auto aliceClient = ClientOf(alice);
  auto bobClient = ClientOf(bob);
  const auto p = AddPending(*aliceClient);
  // Bob cannot validate Alice's device, even with a block Alice's chain would take.
  const auto block = MakeBlock(alice, "creation", p.Id, p.Encryption, p.Signing);
  auto r = bobClient->validateDevice({.DeviceId = p.Id, .TransactionData = block});
  // The other user's device is answered with 404, and the body names only the Device model.
  EXPECT_EQ(StatusOf(r).first, 404);
  EXPECT_EQ(RawBodyOf(r), R"({"model":"Device"})");
}

TEST_F(Chains, RenewalNeedsTheOldKeyAndTheNewKeysHashes) {
  auto u = Seed();
  auto client = ClientOf(u);
  const auto newEncryption = NewKey();
  const auto newSigning = NewKey();
  const auto renewal = MakeBlock(u, "renewal", u.DeviceId, newEncryption, newSigning);
  sdk::renewKeysRequest req{.DeviceId = u.DeviceId,
                            .SerializedEncryptionPublicKey = newEncryption.Public().ToB64(),
                            .SerializedSigningPublicKey = newSigning.Public().ToB64(),
                            .Transaction = renewal};
  // Same block, but the request's signing key is not the key whose hash the block carries.
  auto other = req;
  other.SerializedSigningPublicKey = NewKey().Public().ToB64();
  EXPECT_EQ(StatusOf(client->renewKeys(other)), std::make_pair(400, std::string("INVALID_SIGCHAIN_KEY_HASH")));

  auto renewed = client->renewKeys(req);
  ASSERT_TRUE(renewed) << renewed.error().Text();
  // After renewal, the server keeps the new signing key's hash for the device.
  EXPECT_EQ(server_.Device(u.DeviceId)->SigningKeyHash, newSigning.Public().GetHash());

  // The old key no longer logs in (406 on its hash); the new one does.
  auto fresh = NewClient();
  auto challenge = fresh->getChallenge();
  // A fresh challenge is signed with the old key, together with the old key's hash.
  auto oldSignature = u.SigningKey.Sign(AsBytes(challenge->NextChallenge));
  EXPECT_EQ(StatusOf(fresh->login({.UserId = u.UserId,
                                   .DeviceId = u.DeviceId,
                                   .KeyId = u.DeviceId,
                                   .SignedChallenge = utils::Base64Encode(*oldSignature),
                                   .SigningPubkeyHash = u.SigningKey.Public().GetHash()})),
            std::make_pair(406, std::string("LOGIN_WRONG_SIGNING_PUBKEY_HASH")));
  u.SigningKey = newSigning;
  LogIn(*fresh, u);

  auto chain = fresh->retrieveSigchain({.UserId = u.UserId});
  ASSERT_TRUE(chain);
  EXPECT_TRUE(sigchain::CheckSigchainTransactions(chain->Blocks, false));
}

TEST_F(Chains, RevocationEndsTheDeviceAndItsSessions) {
  const auto u = Seed();
  auto second = AddSeededDevice(server_, u);
  ASSERT_TRUE(second) << second.error().Text();
  auto client = ClientOf(u);
  auto secondClient = ClientOf(*second);
  // The first device signs the revocation, which names the second device and its keys.
  const auto block = MakeBlock(u, "revocation", second->DeviceId, second->EncryptionKey, second->SigningKey);
  auto r = client->addSigChainTransaction({.TransactionData = block, .IntegrityCheck = true});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(server_.Device(second->DeviceId)->State, "R");
  // The revoked device's session ends at once: its heartbeat is refused as not authenticated.
  EXPECT_EQ(StatusOf(secondClient->heartbeat({})), std::make_pair(403, std::string("NOT_AUTHENTICATED")));
  // A revoked device cannot sign any more.
  const auto third = NewKey();
  auto pending = client->addDevice({.EncryptionPubKey = third.Public(), .SigningPubKey = third.Public()});
  ASSERT_TRUE(pending);
  auto bySecond = MakeBlock(*second, "creation", pending->DeviceId, third, third);
  EXPECT_EQ(StatusOf(client->validateDevice({.DeviceId = pending->DeviceId, .TransactionData = bySecond})),
            std::make_pair(403, std::string("SIGCHAIN_SIGNER_NOT_ALLOWED")));
  auto chain = client->retrieveSigchain({.UserId = u.UserId});
  ASSERT_TRUE(chain);
  EXPECT_TRUE(sigchain::CheckSigchainTransactions(chain->Blocks, false));
}

TEST_F(Chains, ListingPagesFromAPositionWithALowerPageSize) {
  const auto u = Seed();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(AddSeededDevice(server_, u));
  auto client = ClientOf(u);
  // Pages of 2 make the client follow several pages. The journal is cleared so that only this
  // listing's requests are counted.
  server_.SetChainPageSize(2);
  server_.journal().Clear();

  auto all = client->retrieveSigchain({.UserId = u.UserId});
  ASSERT_TRUE(all);
  // The seed block plus one creation per added device gives 1 + 4 = 5 blocks, at positions 0 to 4.
  EXPECT_EQ(all->Blocks.size(), 5u);
  EXPECT_EQ(server_.RequestCount("GET", "/api/sigchain/.*"), 3u) << "pages of 2: 2 + 2 + 1";
  for (std::size_t i = 0; i < all->Blocks.size(); ++i) EXPECT_EQ(all->Blocks[i].Transaction.Position, int64_t(i));

  // Starting at position 3 returns positions 3 and 4.
  auto tail = client->retrieveSigchain({.UserId = u.UserId, .FromTransaction = 3});
  ASSERT_TRUE(tail);
  ASSERT_EQ(tail->Blocks.size(), 2u);
  EXPECT_EQ(tail->Blocks[0].Transaction.Position, 3);

  // An unknown user id is left out of the answer. A known one maps to the signature hash of its
  // last block.
  auto users = client->checkUsers({.Users = {u.UserId, NewUUID()}});
  ASSERT_TRUE(users);
  ASSERT_EQ(users->Users.size(), 1u);
  EXPECT_EQ(users->Users.at(u.UserId), all->Blocks.back().Signature.Hash);
}

}  // namespace
}  // namespace morva::fake_server::testing
