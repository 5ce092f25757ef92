// The one check that a key pair entering from outside is new on this device:
// each place the device holds a key, met as either half of the pair, with
// the reason naming the key and its holder.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "exported_identity/exported_identity.hpp"
#include "sdk/storage/held_keys.hpp"
#include "sdk/storage/pending_keys.hpp"
#include "support/crafted_keys.hpp"
#include "support/key_pool.hpp"
#include "support/seed_device.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {
namespace {

using testing::PoolKey;

constexpr const char* kUser = "11111111-1111-4111-8111-111111111111";
constexpr const char* kPendingDevice = "22222222-2222-4222-8222-222222222222";

const asymkey::PrivateKey& Fresh(int i) {
  static const std::vector<asymkey::PrivateKey> keys = [] {
    std::vector<asymkey::PrivateKey> made;
    for (int k = 0; k < 11; ++k) made.push_back(*asymkey::Generate(1024));
    return made;
  }();
  return keys.at(static_cast<std::size_t>(i));
}

// A device holding pool keys 0 to 15, each in one place.
struct Held : ::testing::Test {
  storage stores;

  Held() {
    currentDevice d;
    d.UserId = kUser;
    d.DeviceId = "this-device";
    d.EncryptionPrivateKey = PoolKey(0);
    d.SigningPrivateKey = PoolKey(1);
    d.PendingEncryptionPrivateKey = PoolKey(2);
    d.PendingSigningPrivateKey = PoolKey(3);
    d.OldEncryptionPrivateKeys = {PoolKey(4)};
    d.OldSigningPrivateKeys = {PoolKey(5)};
    const exported_identity::ExportedIdentity sub{
        .UserId = kUser, .KeyId = kPendingDevice, .EncryptionKey = PoolKey(6), .SigningKey = PoolKey(7)};
    auto backup = sub.MarshalBSON();
    EXPECT_TRUE(backup) << backup.error().Text();
    if (backup) d.PendingSubIdentities = {{.DeviceId = kPendingDevice, .DeviceName = "phone", .BackupKey = *backup}};
    // A started creation keeps only its contact's public keys.
    pendingGroup p{.Name = "team", .Started = true};
    p.Group.Id = "pending-group";
    p.Contact = contact{.Id = "pending-group",
                        .IsGroup = true,
                        .Devices = {{.Id = "pending-group-device",
                                     .SigningKey = PoolKey(11).Public(),
                                     .EncryptionKey = PoolKey(10).Public()}}};
    d.PendingGroups = {p};
    testing::SeedCurrentDevice(stores.currentDevice, d);
    stores.contacts.set(contact{
        .Id = kUser,
        .Devices = {{.Id = "this-device", .SigningKey = PoolKey(1).Public(), .EncryptionKey = PoolKey(0).Public()},
                    {.Id = "made-device",
                     .SigningKey = asymkey::PublicKey::FromB64Deferred(PoolKey(9).Public().ToB64()),
                     .EncryptionKey = asymkey::PublicKey::FromB64Deferred(PoolKey(8).Public().ToB64())}}});
    group g;
    g.Id = "group";
    g.CurrentKey = {.SigningPrivateKey = PoolKey(13), .EncryptionPrivateKey = PoolKey(12)};
    g.OldKeys = {{.SigningPrivateKey = PoolKey(15), .EncryptionPrivateKey = PoolKey(14)}};
    stores.groups.set(g);
  }

  std::optional<std::string> Find(const asymkey::PrivateKey& encryption, const asymkey::PrivateKey& signing) {
    return heldKeyPair(stores, encryption.Public(), signing.Public(), "pre-generated");
  }
};

TEST_F(Held, EveryHeldKeyIsFoundAsEitherHalfAndNamed) {
  struct Row {
    std::size_t key;
    const char* holder;
  } rows[] = {
      {0, "this device's current encryption key"},
      {1, "this device's current signing key"},
      {2, "this device's pending encryption key (of a renewal whose outcome is not known yet)"},
      {3, "this device's pending signing key (of a renewal whose outcome is not known yet)"},
      {4, "an old encryption key of this device"},
      {5, "an old signing key of this device"},
      {6, "the encryption key of the device 22222222-2222-4222-8222-222222222222, a sub-identity whose validation is pending"},
      {7, "the signing key of the device 22222222-2222-4222-8222-222222222222, a sub-identity whose validation is pending"},
      {8, "the encryption key of the device made-device of this account"},
      {9, "the signing key of the device made-device of this account"},
      {10, "the encryption key of the group pending-group, whose creation is pending"},
      {11, "the signing key of the group pending-group, whose creation is pending"},
      {12, "the current encryption key of the group group"},
      {13, "the current signing key of the group group"},
      {14, "an old encryption key of the group group"},
      {15, "an old signing key of the group group"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.holder);
    const asymkey::PrivateKey& held = PoolKey(row.key);
    EXPECT_EQ(Find(held, Fresh(0)), std::string("the pre-generated encryption key is ") + row.holder);
    EXPECT_EQ(Find(Fresh(0), held), std::string("the pre-generated signing key is ") + row.holder);
  }
  // Two keys new here pass; one key as both halves does not.
  EXPECT_EQ(Find(Fresh(0), Fresh(1)), std::nullopt);
  EXPECT_EQ(Find(Fresh(0), Fresh(0)), "the pre-generated encryption and signing keys are one key");
}

// A caller's pair the device sent without learning the outcome: a group
// creation whose first answer was lost, a group renewal. Each is held for
// the repeat of its own call alone, which passes its entry's key.
TEST_F(Held, PairsSentWithoutAnOutcomeAreHeldButForTheirOwnRepeat) {
  pendingGroup lost{.Name = "team", .GivenKeys = true};
  lost.Group.CurrentKey = {.SigningPrivateKey = Fresh(8), .EncryptionPrivateKey = Fresh(7)};
  lost.Contact.Devices = {{.SigningKey = Fresh(8).Public(), .EncryptionKey = Fresh(7).Public()}};
  pendingGroup renewal{.GivenKeys = true};
  renewal.Group.Id = renewal.Contact.Id = "group";
  renewal.Group.DeviceId = "group-device";
  renewal.Group.CurrentKey = {.SigningPrivateKey = Fresh(10), .EncryptionPrivateKey = Fresh(9)};
  renewal.Contact.Sigchain.Blocks.resize(2);
  renewal.Contact.Sigchain.Blocks[1].Transaction.Operation.Type = "renewal";
  renewal.Contact.Sigchain.Blocks[1].Signature.Hash = "renewal-block";
  renewal.Contact.Devices = {{.Id = "group-device", .SigningKey = Fresh(10).Public(), .EncryptionKey = Fresh(9).Public()}};
  currentDevice d = stores.currentDevice.get();
  d.PendingGroups.push_back(lost);
  d.PendingGroups.push_back(renewal);
  testing::SeedCurrentDevice(stores.currentDevice, d);

  EXPECT_EQ(Find(Fresh(7), Fresh(0)),
            "the pre-generated encryption key is the encryption key of a creation of the group \"team\" whose answer "
            "was lost");
  EXPECT_EQ(Find(Fresh(0), Fresh(10)),
            "the pre-generated signing key is the signing key of a renewal of the group group whose outcome is not "
            "known yet");
  EXPECT_EQ(heldKeyPair(stores, Fresh(7).Public(), Fresh(8).Public(), "pre-generated", pendingEntryKey(lost)),
            std::nullopt);
  EXPECT_EQ(heldKeyPair(stores, Fresh(9).Public(), Fresh(10).Public(), "pre-generated", "renewal-block"), std::nullopt);
  // Another entry's key lets nothing else through.
  EXPECT_NE(heldKeyPair(stores, Fresh(7).Public(), Fresh(8).Public(), "pre-generated", "renewal-block"), std::nullopt);
  EXPECT_NE(heldKeyPair(stores, PoolKey(0).Public(), Fresh(1).Public(), "pre-generated", pendingEntryKey(lost)),
            std::nullopt);
}

// A key is its modulus: whoever holds the private half of a pair with a
// held key's modulus and another exponent can factor the modulus, and so
// holds that key. Such a key is found as the held one, reserved as it, and
// is one key with it as the pair's other half.
TEST_F(Held, AKeyWithAHeldModulusAndAnotherExponentIsThatKey) {
  using morva::testing::WithOtherExponent;
  const asymkey::PrivateKey deviceTwin = WithOtherExponent(PoolKey(0));
  ASSERT_NE(deviceTwin.Public().GetHash(), PoolKey(0).Public().GetHash());
  EXPECT_EQ(Find(deviceTwin, Fresh(0)), "the pre-generated encryption key is this device's current encryption key");
  EXPECT_EQ(Find(Fresh(0), WithOtherExponent(PoolKey(12))),
            "the pre-generated signing key is the current encryption key of the group group");
  EXPECT_EQ(Find(Fresh(0), WithOtherExponent(Fresh(0))), "the pre-generated encryption and signing keys are one key");

  keysInFlight flying;
  auto first = flying.reserve(Fresh(2).Public(), Fresh(3).Public(), "pre-generated");
  ASSERT_TRUE(first) << first.error().Text();
  EXPECT_FALSE(flying.reserve(WithOtherExponent(Fresh(2)).Public(), Fresh(4).Public(), "pre-generated"));
}

TEST_F(Held, RefusalIsNotUniqueWithTheReasonAndLabelled) {
  auto st = checkNewKeyPair(stores, PoolKey(12).Public(), Fresh(0).Public());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(utils::ErrorNotUnique));
  EXPECT_EQ(st.error().AsMorva()->Details, "the pre-generated encryption key is the current encryption key of the group group");
  EXPECT_TRUE(checkNewKeyPair(stores, Fresh(0).Public(), Fresh(1).Public()));
  EXPECT_EQ(heldKeyPair(stores, Fresh(1).Public(), PoolKey(0).Public(), "new"),
            "the new signing key is this device's current encryption key");
}

// A pair is reserved for one call at a time: a second reservation of either
// key is refused until the first hold goes (moved holds keep it), and one
// key given as both halves is reserved once and then refused for what it
// is, not as another call's.
TEST_F(Held, KeysInFlightAreReservedForOneCallAtATime) {
  keysInFlight flying;
  auto refusedAsInFlight = [&](const asymkey::PrivateKey& e, const asymkey::PrivateKey& s, const char* role) {
    auto r = flying.reserve(e.Public(), s.Public(), "pre-generated");
    if (r) return ::testing::AssertionFailure() << "reserved";
    const std::string want = std::string("the pre-generated ") + role +
                             " key is brought in by another call running on this instance";
    if (!r.error().Is(utils::ErrorNotUnique) || r.error().AsMorva()->Details != want) {
      return ::testing::AssertionFailure() << r.error().Text();
    }
    return ::testing::AssertionSuccess();
  };
  std::optional<keysInFlight::Hold> first;
  {
    auto held = reserveNewKeyPair(stores, flying, Fresh(0).Public(), Fresh(1).Public());
    ASSERT_TRUE(held) << held.error().Text();
    keysInFlight::Hold moved = std::move(*held);
    first.emplace(std::move(moved));
  }
  EXPECT_TRUE(refusedAsInFlight(Fresh(0), Fresh(2), "encryption"));
  EXPECT_TRUE(refusedAsInFlight(Fresh(2), Fresh(1), "signing"));
  // A refused reservation kept nothing of its own.
  EXPECT_TRUE(flying.reserve(Fresh(2).Public(), Fresh(3).Public(), "pre-generated"));
  first.reset();
  EXPECT_TRUE(flying.reserve(Fresh(0).Public(), Fresh(1).Public(), "pre-generated"));
  // A hold assigned over another lets the other's pair go and keeps its own
  // until it goes itself.
  {
    auto over = flying.reserve(Fresh(7).Public(), Fresh(8).Public(), "pre-generated");
    auto taken = flying.reserve(Fresh(9).Public(), Fresh(10).Public(), "pre-generated");
    ASSERT_TRUE(over && taken);
    *over = std::move(*taken);
    EXPECT_FALSE(flying.brings(Fresh(7).Public()) || flying.brings(Fresh(8).Public()));
    EXPECT_TRUE(over->covers(Fresh(9).Public()) && flying.brings(Fresh(10).Public()));
  }
  EXPECT_FALSE(flying.brings(Fresh(9).Public()) || flying.brings(Fresh(10).Public()));
  // Held here: refused for its holder, and the reservation goes back.
  auto held = reserveNewKeyPair(stores, flying, PoolKey(12).Public(), Fresh(4).Public());
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().AsMorva()->Details, "the pre-generated encryption key is the current encryption key of the group group");
  EXPECT_TRUE(flying.reserve(Fresh(4).Public(), Fresh(5).Public(), "pre-generated"));
  auto one = reserveNewKeyPair(stores, flying, Fresh(6).Public(), Fresh(6).Public());
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().AsMorva()->Details, "the pre-generated encryption and signing keys are one key");
}

}  // namespace
}  // namespace morva::sdk
