/*
 * Builds seeded users and devices by creating a real sigchain creation or renewal block on the
 * client side, then applying it inside WithState through AppendBlock, the same check the server
 * runs on blocks it receives. SeedUser and AddSeededDevice choose ids and keys, then share seed().
 * The chain position and previous hash are read through server.User before WithState is entered.
 * RenewSeededDevice follows the same pattern for renewal blocks. It changes the stored device and
 * the caller's SeededUser only after the block is accepted. SeededUser turns the result into an
 * SDK current-device record or an exported identity.
 */
#include "fake_server/seed.hpp"

#include <nlohmann/json.hpp>

#include "exported_identity/exported_identity.hpp"
#include "fake_server/chain_check.hpp"
#include "fake_server/chain_store.hpp"
#include "sdk/common/time.hpp"

namespace morva::fake_server {
namespace {

// Uses the given key when there is one, else generates a 1024-bit key; a generation failure comes
// back as the error.
Result<asymkey::PrivateKey> keyOrNew(const std::optional<asymkey::PrivateKey>& given) {
  if (given) return *given;
  return asymkey::Generate(1024);
}

// Registers the device as pending, then hands its block to the server's
// own append check; the device is active once the block is accepted.
Result<SeededUser> seed(ApiServer& server, SeededUser out, const SeedOptions& options, const SeededUser* signer,
                        bool newUser) {
  // A new user's chain starts at position 0 with an empty previous hash. An added device goes
  // after the last block: a chain of one block gives position 1, linked to that block's hash.
  std::string previousHash;
  std::int64_t position = 0;
  if (!newUser) {
    auto user = server.User(out.UserId);
    if (!user || user->Chain.empty()) return Fail(Error::Plain("seed: the owner has no chain"));
    previousHash = user->LastHash();
    position = static_cast<std::int64_t>(user->Chain.size());
  }
  sigchain::CreateTransactionOptions o;
  o.Type = std::string(sigchain::TypeCreation);
  o.EncryptionKey = out.EncryptionKey.Public();
  o.SigningKey = out.SigningKey.Public();
  o.DeviceId = out.DeviceId;
  // Without a signer, the device signs its own creation block, as the first device of a new user
  // does. Otherwise the owner's device signs it with its private signing key.
  o.SignerDeviceId = signer ? signer->DeviceId : out.DeviceId;
  o.SigningPrivateKey = signer ? signer->SigningKey : out.SigningKey;
  o.Position = position;
  o.PreviousHash = previousHash;
  MORVA_ASSIGN_OR_RETURN(out.Block, sigchain::CreateSigchainTransaction(o));
  nlohmann::json blockJSON = out.Block;

  return server.WithState([&](ServerState& state) -> Result<SeededUser> {
    // The user record is made inside the lock so AppendBlock can find it. If the block is refused
    // it is erased again, so a failed seed leaves no user behind.
    if (newUser) {
      state.Users[out.UserId] = UserRecord{
          .Id = out.UserId, .DisplayName = options.DisplayName, .TeamId = state.DefaultTeamId, .Created = NowText()};
    }
    UserRecord* user = state.FindUser(out.UserId);
    DeviceRecord d{.Id = out.DeviceId,
                   .UserId = out.UserId,
                   .Name = options.DeviceName,
                   .EncryptionKey = out.EncryptionKey.Public().ToB64(),
                   .SigningKey = out.SigningKey.Public().ToB64(),
                   .State = kDevicePending,
                   .Created = NowText(),
                   .Updated = NowText()};
    d.EncryptionKeyHash = PublicKeyHash(d.EncryptionKey);
    d.SigningKeyHash = PublicKeyHash(d.SigningKey);
    BlockRules rules{.Type = "creation",
                     .NamedDeviceId = d.Id,
                     .EncryptionKeyHash = d.EncryptionKeyHash,
                     .SigningKeyHash = d.SigningKeyHash,
                     .NeedsPublicKey = true};
    // Only a new user's rules name the device itself as signer, with its own signing key; for an
    // added device these fields stay unset.
    if (newUser) {
      rules.SignerDeviceId = d.Id;
      rules.SignerKey = d.SigningKey;
    }
    if (auto refused = AppendBlock(state, *user, blockJSON, rules)) {
      if (newUser) state.Users.erase(out.UserId);
      return Fail(Error::Plain("seed: block refused: " + refused->Body));
    }
    // The device record is stored only after the block is accepted, already active and
    // provisioned. Its id is appended to the user's DeviceIds, which keeps them in creation order.
    d.State = kDeviceActive;
    d.Provisioned = true;
    user->DeviceIds.push_back(d.Id);
    state.Devices[d.Id] = std::move(d);
    return out;
  });
}

}  // namespace

sdk::currentDevice SeededUser::CurrentDevice() const {
  sdk::currentDevice d;
  d.UserId = UserId;
  d.DeviceId = DeviceId;
  d.SigningPrivateKey = SigningKey;
  d.EncryptionPrivateKey = EncryptionKey;
  // The device's expiry is the block transaction's ExpireAt, read as Unix time.
  d.DeviceExpires = sdk::Time::FromUnix(Block.Transaction.ExpireAt);
  return d;
}

Result<SecureBytes> SeededUser::ExportIdentity() const {
  exported_identity::ExportedIdentity identity;
  identity.UserId = UserId;
  identity.KeyId = DeviceId;
  identity.EncryptionKey = EncryptionKey;
  identity.SigningKey = SigningKey;
  return identity.MarshalBSON();
}

Result<SeededUser> SeedUser(ApiServer& server, const SeedOptions& options) {
  SeededUser out;
  out.UserId = options.UserId.empty() ? NewUUID() : options.UserId;
  out.DeviceId = options.DeviceId.empty() ? NewUUID() : options.DeviceId;
  MORVA_ASSIGN_OR_RETURN(out.EncryptionKey, keyOrNew(options.EncryptionKey));
  MORVA_ASSIGN_OR_RETURN(out.SigningKey, keyOrNew(options.SigningKey));
  return seed(server, std::move(out), options, nullptr, true);
}

Result<SeededUser> AddSeededDevice(ApiServer& server, const SeededUser& owner, const SeedOptions& options) {
  SeededUser out;
  out.UserId = owner.UserId;
  out.DeviceId = options.DeviceId.empty() ? NewUUID() : options.DeviceId;
  MORVA_ASSIGN_OR_RETURN(out.EncryptionKey, keyOrNew(options.EncryptionKey));
  MORVA_ASSIGN_OR_RETURN(out.SigningKey, keyOrNew(options.SigningKey));
  return seed(server, std::move(out), options, &owner, false);
}

Status RenewSeededDevice(ApiServer& server, SeededUser& device, const asymkey::PrivateKey& encryption,
                         const asymkey::PrivateKey& signing) {
  auto user = server.User(device.UserId);
  if (!user || user->Chain.empty()) return Fail(Error::Plain("seed: the user has no chain"));
  sigchain::CreateTransactionOptions o;
  o.Type = std::string(sigchain::TypeRenewal);
  o.EncryptionKey = encryption.Public();
  o.SigningKey = signing.Public();
  o.DeviceId = device.DeviceId;
  o.SignerDeviceId = device.DeviceId;
  o.SigningPrivateKey = device.SigningKey;
  // The renewal block goes at the end of the chain and is signed with the device's current private
  // signing key, not the new one.
  o.Position = static_cast<std::int64_t>(user->Chain.size());
  o.PreviousHash = user->LastHash();
  MORVA_ASSIGN_OR_RETURN(sigchain::Block block, sigchain::CreateSigchainTransaction(o));
  const nlohmann::json blockJSON = block;
  MORVA_TRY(server.WithState([&](ServerState& state) -> Status {
    DeviceRecord* d = state.FindDevice(device.DeviceId);
    if (d == nullptr) return Fail(Error::Plain("seed: no such device"));
    const std::string encryptionKey = encryption.Public().ToB64();
    const std::string signingKey = signing.Public().ToB64();
    const BlockRules rules{.Type = "renewal",
                           .NamedDeviceId = d->Id,
                           .EncryptionKeyHash = PublicKeyHash(encryptionKey),
                           .SigningKeyHash = PublicKeyHash(signingKey),
                           .SignerDeviceId = d->Id,
                           .SignerKey = d->SigningKey,
                           .NeedsPublicKey = true};
    if (auto refused = AppendBlock(state, *state.FindUser(device.UserId), blockJSON, rules)) {
      return Fail(Error::Plain("seed: block refused: " + refused->Body));
    }
    // The stored keys and hashes change only once AppendBlock accepts the block. On refusal
    // MORVA_TRY returns before `device` is touched, so the caller's copy keeps the old keys.
    d->EncryptionKey = encryptionKey;
    d->SigningKey = signingKey;
    d->EncryptionKeyHash = rules.EncryptionKeyHash;
    d->SigningKeyHash = rules.SigningKeyHash;
    d->Updated = NowText();
    return Ok();
  }));
  device.EncryptionKey = encryption;
  device.SigningKey = signing;
  device.Block = std::move(block);
  return Ok();
}

}  // namespace morva::fake_server
