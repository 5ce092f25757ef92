// Helpers shared by the account operations.
#include <ctime>

#include "sdk/accounts/internal.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/storage/held_keys.hpp"
#include "sdk/storage/pending_keys.hpp"
#include "utils/validators.hpp"

namespace morva::sdk::accounts {

// Pre-generated keys must pass PreGeneratedKeys::Check and then be reserved as a new pair before
// use, so a failure of either ends the call with no keys. Without them, a fresh pair is generated
// and returned with no reservation and its Source left at the default.
Result<KeyPair> chooseKeyPair(State& state, std::string_view operation,
                              const std::optional<PreGeneratedKeys>& preGenerated) {
  if (preGenerated) {
    MORVA_TRY(preGenerated->Check());
    // The reservation's hold is moved into the returned KeyPair, so it travels with the keys to
    // the operation that uses them.
    MORVA_ASSIGN_OR_RETURN(keysInFlight::Hold reserved,
                           reserveNewKeyPair(state.store(), state.locks().newKeyPairs,
                                             preGenerated->EncryptionKey.Public(), preGenerated->SigningKey.Public()));
    LogTrace(state.logger(), std::string(operation) + ": Using pre-generated keys.");
    return KeyPair{.EncryptionKey = preGenerated->EncryptionKey,
                   .SigningKey = preGenerated->SigningKey,
                   .Source = PairSource::PreGenerated,
                   .Reserved = std::move(reserved)};
  }
  LogTrace(state.logger(), std::string(operation) + ": Generating keys...");
  MORVA_ASSIGN_OR_RETURN(auto pair, generateKeyPair(state));
  // generateKeyPair's first member is the encryption key and its second the signing key.
  return KeyPair{.EncryptionKey = std::move(pair.first), .SigningKey = std::move(pair.second)};
}

// Builds and signs one key transaction for the pair, signed by `signer`. With `after` null it is a
// chain's first block: position 0 and an empty previous hash, as CreateAccount asks. Otherwise it
// follows `after`: for a block at position 4 the new one is at position 5, linked to that block's
// hash.
Result<sigchain::Block> keyBlock(std::string_view type, const KeyPair& keys, const std::string& deviceId,
                                 const std::string& signerDeviceId, std::chrono::nanoseconds expireAfter,
                                 const asymkey::PrivateKey& signer, const sigchain::Block* after) {
  MORVA_ASSIGN_OR_RETURN(sigchain::Block block, sigchain::CreateSigchainTransaction(sigchain::CreateTransactionOptions{
                                                    .Type = std::string(type),
                                                    .EncryptionKey = keys.EncryptionKey.Public(),
                                                    .SigningKey = keys.SigningKey.Public(),
                                                    .Members = std::nullopt,
                                                    .DeviceId = deviceId,
                                                    .SignerDeviceId = signerDeviceId,
                                                    .ExpireAfter = expireAfter,
                                                    .CreatedAt = std::nullopt,
                                                    .SigningPrivateKey = signer,
                                                    .Position = after != nullptr ? after->Transaction.Position + 1 : 0,
                                                    .PreviousHash = after != nullptr ? after->Signature.Hash : "",
                                                }));
  return block;
}

// Both ids are checked as UUIDs before a record is built, so a malformed answer fails and no
// connector is produced.
Result<common_models::Connector> connectorFromAnswer(const apiConnectorData& added) {
  MORVA_TRY(utils::CheckUUID(added.MorvaId));
  MORVA_TRY(utils::CheckUUID(added.Id));
  return common_models::Connector{
      .MorvaId = added.MorvaId, .Type = added.Type, .Value = added.Value, .Id = added.Id, .State = added.State};
}

// The plain export form: both new-key fields are empty, which PrepareRenew then fills. The old
// private keys are carried over as they are stored.
exported_identity::ExportedIdentity identityOf(const currentDevice& device) {
  return exported_identity::ExportedIdentity{
      .UserId = device.UserId,
      .KeyId = device.DeviceId,
      .EncryptionKey = device.EncryptionPrivateKey,
      .SigningKey = device.SigningPrivateKey,
      .NewEncryptionKey = std::nullopt,
      .NewSigningKey = std::nullopt,
      .SerializedOldEncryptionKeys = device.OldEncryptionPrivateKeys,
      .SerializedOldSigningKeys = device.OldSigningPrivateKeys,
  };
}

// When the device has neither pending keys nor pending sub-identities, this returns at once
// without any server call. Otherwise it refreshes the own contact and reconciles the current
// device with that chain.
Status settlePending(State& state, const std::string& ownId, std::string_view operation) {
  auto pending = [](const currentDevice& d) { return hasPendingKeys(d) || !d.PendingSubIdentities.empty(); };
  if (!pending(state.store().currentDevice.get())) return Ok();
  MORVA_ASSIGN_OR_RETURN(contact own, contacts::getUpdatedContactUnlocked(state, ownId));
  // The record as it is now: a login during the refresh may have settled it.
  bool unknownKeys = false;
  // The callback returns whether it changed the record. It works on the record as it stands after
  // the refresh, not on the one read above.
  state.keepCurrentDevice(operation, "the settled pending state", [&](currentDevice& d) {
    bool changed = false;
    if (hasPendingKeys(d)) {
      // A false result means the own chain holds neither the current nor the pending keys. The
      // record is then left unchanged, and the call fails below.
      unknownKeys = !settlePendingKeys(d, own);
      if (unknownKeys) return false;
      changed = true;
    }
    // Sub-identities the chain holds stay until a retry of their creation
    // takes them: their keys exist nowhere else.
    return dropUnknownSubIdentities(d, own) || changed;
  });
  // Set inside the callback, so it is read only after keepCurrentDevice has run.
  if (unknownKeys) {
    return Fail(ErrorCurrentDeviceSigchainNotFound.AddDetails(
        "the own chain holds neither the current nor the pending keys of this device"));
  }
  return Ok();
}

}  // namespace morva::sdk::accounts
