// Creation of signed blocks: shapes per type, expiry rules, signature.
#include <gtest/gtest.h>

#include "chain_builder.hpp"
#include "utils/encoding.hpp"

namespace morva::sigchain {
namespace {

using std::chrono::seconds;
using std::chrono::system_clock;
using testing::PoolKey;

CreateTransactionOptions baseOptions(std::string_view type) {
  CreateTransactionOptions o;
  o.Type = std::string(type);
  o.EncryptionKey = PoolKey(0).Public();
  o.SigningKey = PoolKey(1).Public();
  o.DeviceId = "dev";
  o.SignerDeviceId = "signer";
  // A fixed creation time keeps CreatedAt and ExpireAt exact: 1700000000 plus the default
  // lifetime.
  o.CreatedAt = system_clock::time_point(seconds(1700000000));
  // The private half of pool key 1 matches SigningKey, so the signature checked at the end of
  // CreationBlockShape verifies.
  o.SigningPrivateKey = PoolKey(1);
  return o;
}

// The test expects a creation block with no ExpireAfter to get a lifetime of 157680000 s. It also
// expects the stated hash to be the 64-character hash of the transaction, and the 128-byte decoded
// signature to verify against the hash text with the signing key's public half.
TEST(Create, CreationBlockShape) {
  auto b = CreateSigchainTransaction(baseOptions(TypeCreation));
  ASSERT_TRUE(b) << b.error().Text();
  const Transaction& t = b->Transaction;
  // The signer user is always "self" here, and its device id comes from SignerDeviceId, not from
  // DeviceId.
  EXPECT_EQ(t.Signer, (Signer{"self", "signer"}));
  EXPECT_EQ(t.Position, 0);
  EXPECT_EQ(t.PreviousHash, "");
  EXPECT_EQ(t.CreatedAt, 1700000000);
  EXPECT_EQ(t.ExpireAt, 1700000000 + 157680000);
  EXPECT_EQ(t.Operation.Type, "creation");
  ASSERT_TRUE(t.Operation.Device);
  // The device entry holds hashes of the two public keys, not the keys themselves; only the
  // signing key appears in full, in the pubkeys extras.
  EXPECT_EQ(*t.Operation.Device, (SigchainDevice{"dev", PoolKey(0).Public().GetHash(), PoolKey(1).Public().GetHash()}));
  EXPECT_FALSE(t.Operation.Members);
  EXPECT_EQ(b->Extras.PublicKeys, std::vector<std::string>{PoolKey(1).Public().ToB64()});
  EXPECT_EQ(b->Signature.Protocol, "2");
  EXPECT_EQ(b->Signature.Hash, *t.Hash());
  EXPECT_EQ(b->Signature.Hash.size(), 64u);
  auto sig = utils::Base64Decode(b->Signature.SignatureString);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 128u);
  // The signature covers the bytes of the hex-like hash string, so a block whose stated hash is
  // edited also fails verification.
  EXPECT_TRUE(PoolKey(1).Public().Verify(AsBytes(b->Signature.Hash), *sig));
}

TEST(Create, MembersRevocationAndServerRemoveShapes) {
  auto o = baseOptions(TypeMembers);
  // Both keys are cleared to show that a members block needs neither key and builds no device
  // entry.
  o.EncryptionKey = {};
  o.SigningKey = {};
  o.Members = std::vector<std::string>{"u2", "u1"};
  // ExpireAfter is set on purpose: the test expects members blocks to ignore it and keep ExpireAt
  // at 0.
  o.ExpireAfter = seconds(99);
  auto members = CreateSigchainTransaction(o);
  ASSERT_TRUE(members) << members.error().Text();
  EXPECT_FALSE(members->Transaction.Operation.Device);
  EXPECT_EQ(members->Transaction.Operation.Members, (std::vector<std::string>{"u2", "u1"}));
  EXPECT_EQ(members->Transaction.ExpireAt, 0);
  EXPECT_TRUE(members->Extras.PublicKeys.empty());
  // Canonical JSON puts "members" before "type" but keeps the list in the order given (u2 before
  // u1), so the hash depends on member order.
  EXPECT_NE(CanonicalJSON(members->Transaction)->find(R"("operation":{"members":["u2","u1"],"type":"members"})"),
            std::string::npos);

  // A signing key given to a members block lands in pubkeys.
  o.SigningKey = PoolKey(1).Public();
  // The options still carry the member list, so only the pubkeys count changes from the block
  // built above.
  EXPECT_EQ(CreateSigchainTransaction(o)->Extras.PublicKeys.size(), 1u);

  // Revocation and server-removal blocks ignore both ExpireAfter and Members but keep the device
  // named by DeviceId.
  for (auto type : {TypeRevocation, TypeServerRemoveMembers}) {
    auto r = baseOptions(type);
    r.ExpireAfter = seconds(99);
    r.Members = std::vector<std::string>{"ignored"};
    auto b = CreateSigchainTransaction(r);
    ASSERT_TRUE(b) << type;
    EXPECT_EQ(b->Transaction.ExpireAt, 0) << type;
    ASSERT_TRUE(b->Transaction.Operation.Device) << type;
    EXPECT_EQ(b->Transaction.Operation.Device->Id, "dev");
    EXPECT_FALSE(b->Transaction.Operation.Members) << type;
  }
}

TEST(Create, ExpiryAndCreationTimes) {
  // Each row gives an input time and lifetime with the whole seconds expected for CreatedAt and
  // ExpireAt.
  struct Case {
    std::string type;
    system_clock::time_point created;
    std::chrono::nanoseconds after;
    std::int64_t createdAt, expireAt;
  } cases[] = {
      {"creation", system_clock::time_point(seconds(1000)), {}, 1000, 1000 + 157680000},
      {"renewal", system_clock::time_point(seconds(1000)), seconds(10), 1000, 1010},
      // Fractions of a second are dropped after adding.
      {"creation", system_clock::time_point(std::chrono::milliseconds(1000600)), std::chrono::milliseconds(500), 1000,
       1001},
      {"creation", system_clock::time_point(std::chrono::milliseconds(1000400)), std::chrono::milliseconds(500), 1000,
       1000},
      // Not bounded here, negative included; long lifetimes do not overflow.
      {"renewal", system_clock::time_point(seconds(1000)), -seconds(10), 1000, 990},
      {"creation", system_clock::time_point(seconds(1700000000)), std::chrono::nanoseconds::max(), 1700000000,
       1700000000 + 9223372036},
      {"renewal", system_clock::time_point(seconds(1000)), std::chrono::nanoseconds::min(), 1000, 1000 - 9223372037},
      {"some-other-type", system_clock::time_point(seconds(5)), seconds(1), 5, 6},
  };
  // For 1000.6 s + 0.5 s the sum 1001.1 is floored to 1001, and for 1000.4 s + 0.5 s the sum
  // 1000.9 gives 1000. The case of 1000.6 s shows that CreatedAt alone floors to 1000.
  for (const auto& c : cases) {
    auto o = baseOptions(c.type);
    o.CreatedAt = c.created;
    o.ExpireAfter = c.after;
    auto b = CreateSigchainTransaction(o);
    ASSERT_TRUE(b);
    // expireAt is streamed only to tell rows apart, because two rows share the same type.
    EXPECT_EQ(b->Transaction.CreatedAt, c.createdAt) << c.type << " " << c.expireAt;
    EXPECT_EQ(b->Transaction.ExpireAt, c.expireAt) << c.type << " " << c.expireAt;
  }

  // With CreatedAt unset, the current clock is used; the result must fall between two readings
  // floored to whole seconds.
  auto now = baseOptions(TypeCreation);
  now.CreatedAt.reset();
  const auto before = std::chrono::floor<seconds>(system_clock::now()).time_since_epoch().count();
  auto b = CreateSigchainTransaction(now);
  const auto after = std::chrono::floor<seconds>(system_clock::now()).time_since_epoch().count();
  ASSERT_TRUE(b);
  EXPECT_GE(b->Transaction.CreatedAt, before);
  EXPECT_LE(b->Transaction.CreatedAt, after);
}

TEST(Create, FailuresBuildNoBlock) {
  auto noKey = baseOptions(TypeRenewal);
  // A renewal without a signing key and a revocation without an encryption key both fail instead
  // of producing a partial block.
  noKey.SigningKey = {};
  EXPECT_FALSE(CreateSigchainTransaction(noKey));
  noKey = baseOptions(TypeRevocation);
  noKey.EncryptionKey = {};
  EXPECT_FALSE(CreateSigchainTransaction(noKey));

  auto badText = baseOptions(TypeCreation);
  // A lone byte that does not form valid UTF-8 cannot be put into JSON, so the hash step fails and
  // the error carries a trace.
  badText.DeviceId = "\xc3";
  auto b = CreateSigchainTransaction(badText);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().HasTrace());

  auto noSigner = baseOptions(TypeCreation);
  // Without a private key, nothing can be signed, so no block is returned.
  noSigner.SigningPrivateKey = {};
  EXPECT_FALSE(CreateSigchainTransaction(noSigner));
}

TEST(Create, CreatedChainValidates) {
  testing::ChainBuilder chain;
  // The chain has five blocks of four types; only A and B are created, so two keys are known.
  chain.Create("A", 0).Create("B", 1, "A").Renew("A", 2).AddMembers("A", {"u1"}).Revoke("B", "A");
  auto r = chain.Check();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->KnownKeys.size(), 2u);
}

}  // namespace
}  // namespace morva::sigchain
