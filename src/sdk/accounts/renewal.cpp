// Key renewal and sub-identities: new chain blocks signed by the current
// device, sent to the server, then recorded locally.
//
// Both hold the current-device lock shared and the own user id's lock in the
// contacts lock group for their whole run, and read the current device only
// once that lock is held (RenewKeys notes before it only which keys were
// pending): two renewals on one instance cannot both start from the same old
// keys. What they change in the current device they change
// through State::keepCurrentDevice / storeCurrentDevice, on the record as it
// is then, never by writing back a copy read before a request.
#include <openssl/crypto.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "sdk/accounts/internal.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "sdk/storage/held_keys.hpp"
#include "sdk/storage/pending_keys.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {

namespace {

// The same PKCS#8 DER, compared in constant time.
bool samePrivateKey(const asymkey::PrivateKey& a, const asymkey::PrivateKey& b) {
  const SecureBytes x = a.Encode();
  const SecureBytes y = b.Encode();
  return x.size() == y.size() && !x.empty() && CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

// How a refusal names a prepared renewal's new pair.
constexpr std::string_view kPreparedPairLabel = "new";

// A prepared renewal's new pair refused for `why`.
utils::MorvaError refusedPreparedPair(std::string_view why) {
  return ErrorPreRenewalWrongCurrentKey.AddDetails("its new key pair is refused: " + std::string(why));
}

// The new key pair of a prepared renewal made for `current`'s keys. Its new
// keys must be usable and new here: the reason of a refusal is in the
// details.
Result<accounts::KeyPair> keysOfPreparedRenewal(State& state, const exported_identity::ExportedIdentity& renewal,
                                                const currentDevice& current) {
  if (!samePrivateKey(renewal.EncryptionKey, current.EncryptionPrivateKey) ||
      !samePrivateKey(renewal.SigningKey, current.SigningPrivateKey)) {
    return Fail(ErrorPreRenewalWrongCurrentKey);
  }
  if (!renewal.NewEncryptionKey || renewal.NewEncryptionKey->IsEmpty() || !renewal.NewSigningKey ||
      renewal.NewSigningKey->IsEmpty()) {
    return Fail(Error::Plain("the prepared renewal holds no new key pair"));
  }
  const PreGeneratedKeys next{.EncryptionKey = *renewal.NewEncryptionKey, .SigningKey = *renewal.NewSigningKey};
  if (auto st = next.Check(); !st) return Fail(refusedPreparedPair(st.error().Text()));
  auto reserved = reserveNewKeyPair(state.store(), state.locks().newKeyPairs, next.EncryptionKey.Public(),
                                    next.SigningKey.Public(), kPreparedPairLabel);
  if (!reserved) {
    const utils::MorvaError* why = reserved.error().AsMorva();
    return Fail(refusedPreparedPair(why != nullptr ? why->Details : reserved.error().Text()));
  }
  return accounts::KeyPair{.EncryptionKey = next.EncryptionKey,
                           .SigningKey = next.SigningKey,
                           .Source = accounts::PairSource::PreparedRenewal,
                           .Reserved = std::move(*reserved)};
}

// A caller's pair checked again once the own contact is refreshed: the first
// check saw the account's other devices only as this device had cached them,
// and one of them may have renewed to the pair since. Refused as the first
// check refuses it.
Status checkStillNew(const State& state, const accounts::KeyPair& keys) {
  const asymkey::PublicKey& encryption = keys.EncryptionKey.Public();
  const asymkey::PublicKey& signing = keys.SigningKey.Public();
  switch (keys.Source) {
    case accounts::PairSource::Generated:
      return Ok();
    case accounts::PairSource::PreGenerated:
      return checkNewKeyPair(state.store(), encryption, signing);
    case accounts::PairSource::PreparedRenewal:
      if (auto held = heldKeyPair(state.store(), encryption, signing, kPreparedPairLabel)) {
        return Fail(refusedPreparedPair(*held));
      }
      return Ok();
  }
  return Ok();
}

// A renewal to `asked` that an earlier call made: its keys were pending when
// this call began, and the settlement found the server had applied it, so
// they are now the current ones.
bool renewedEarlier(const accounts::KeyPair& asked, const accounts::KeyPair& pendingAtStart,
                    const currentDevice& current) {
  auto same = [](const asymkey::PrivateKey& a, const asymkey::PrivateKey& b) {
    return !a.IsEmpty() && a.Public().GetHash() == b.Public().GetHash();
  };
  return same(asked.EncryptionKey, pendingAtStart.EncryptionKey) && same(asked.SigningKey, pendingAtStart.SigningKey) &&
         same(asked.EncryptionKey, current.EncryptionPrivateKey) && same(asked.SigningKey, current.SigningPrivateKey);
}

// The last block of the own contact's chain (an orderly error when empty).
Result<sigchain::Block> lastOwnBlock(const contact& own) {
  if (own.Sigchain.Blocks.empty()) {
    return Fail(ErrorCurrentDeviceSigchainNotFound.AddDetails("the own contact's chain is empty"));
  }
  return own.Sigchain.Blocks.back();
}

// A sub-identity an earlier call left waiting, taken out of the current
// device to be handed back by this call. settlePending has dropped every one
// the chain does not hold, so what is left is a device of the account whose
// keys exist nowhere else. One asked for under another name stays where it
// is: it is another device, handed back when its own name is asked for again
// (it is never thrown away while the chain names it). With pre-generated
// keys, only a device made with those keys is the one asked for.
std::optional<CreateSubIdentityResponse> takeWaitingSubIdentity(State& state, const std::string& ownId,
                                                                 const CreateSubIdentityOptions& options) {
  if (state.store().currentDevice.get().PendingSubIdentities.empty()) return std::nullopt;
  // Handed back only as a device of the own chain just refreshed.
  const std::optional<contact> own = state.store().contacts.get(ownId);
  if (!own) return std::nullopt;
  auto asked = [&](const pendingSubIdentity& p) {
    if (p.DeviceName != options.DeviceName || !chainHoldsSubIdentity(p, *own)) return false;
    if (!options.PreGeneratedKeys) return true;
    exported_identity::ExportedIdentity identity;
    return identity.UnmarshalBSON(p.BackupKey) &&
           samePrivateKey(identity.EncryptionKey, options.PreGeneratedKeys->EncryptionKey) &&
           samePrivateKey(identity.SigningKey, options.PreGeneratedKeys->SigningKey);
  };
  std::optional<CreateSubIdentityResponse> out;
  state.keepCurrentDevice("CreateSubIdentity", "the handed-back device", [&](currentDevice& current) {
    auto waiting = std::ranges::find_if(current.PendingSubIdentities, asked);
    if (waiting == current.PendingSubIdentities.end()) return false;
    out = CreateSubIdentityResponse{.DeviceId = waiting->DeviceId, .BackupKey = std::move(waiting->BackupKey)};
    current.PendingSubIdentities.erase(waiting);
    return true;
  });
  return out;
}

// The sub-identity of `deviceId` is settled: it leaves the current device.
void releaseSubIdentity(State& state, const std::string& deviceId) {
  state.keepCurrentDevice("CreateSubIdentity", "the settled device",
                          [&](currentDevice& current) { return removePendingSubIdentity(current, deviceId); });
}

// ---- RenewKeys, step by step

// The renewal's new keys: those of the prepared renewal, the pre-generated
// ones, or a new pair. None when the keys asked for are the current ones
// because an earlier call renewed to them (renewedEarlier): that renewal is
// this one, done.
Result<std::optional<accounts::KeyPair>> renewalKeys(State& state, const RenewKeysOptions& options,
                                                     const currentDevice& current,
                                                     const accounts::KeyPair& pendingAtStart) {
  std::optional<accounts::KeyPair> asked;
  exported_identity::ExportedIdentity prepared;
  if (options.PreparedRenewal) {
    MORVA_TRY(prepared.UnmarshalBSON(*options.PreparedRenewal));
    if (prepared.NewEncryptionKey && prepared.NewSigningKey) {
      asked = accounts::KeyPair{.EncryptionKey = *prepared.NewEncryptionKey, .SigningKey = *prepared.NewSigningKey};
    }
  } else if (options.PreGeneratedKeys) {
    asked = accounts::KeyPair{.EncryptionKey = options.PreGeneratedKeys->EncryptionKey,
                              .SigningKey = options.PreGeneratedKeys->SigningKey};
  }
  if (asked && renewedEarlier(*asked, pendingAtStart, current)) return std::nullopt;
  MORVA_ASSIGN_OR_RETURN(accounts::KeyPair keys,
                         options.PreparedRenewal ? keysOfPreparedRenewal(state, prepared, current)
                                                 : accounts::chooseKeyPair(state, "RenewKeys", options.PreGeneratedKeys));
  return std::optional<accounts::KeyPair>(std::move(keys));
}

// The new keys are durable before the server can learn them: whatever
// happens to the answer, they are not lost while the chain may name them.
// A failed write takes them out of memory again, and nothing is sent.
Status keepPendingKeys(State& state, const accounts::KeyPair& keys) {
  return state.storeCurrentDevice([&](currentDevice& current) {
    current.PendingEncryptionPrivateKey = keys.EncryptionKey;
    current.PendingSigningPrivateKey = keys.SigningKey;
    return true;
  });
}

Status sendRenewal(State& state, const currentDevice& current, const accounts::KeyPair& keys,
                   const sigchain::Block& block) {
  auto renew = handleLocked(state, autoLogin(state, [&state](const renewKeysRequest& r) {
                              return state.apiClient().renewKeys(r);
                            }), kLockedRetries);
  MORVA_TRY(renew(renewKeysRequest{
      .DeviceId = current.DeviceId,
      .SerializedEncryptionPublicKey = keys.EncryptionKey.Public().ToB64(),
      .SerializedSigningPublicKey = keys.SigningKey.Public().ToB64(),
      .Transaction = block,
  }));
  return Ok();
}

// The server may have applied a renewal whose request failed with `err` all
// the same (an answer lost or cut short): the chain says. Unknown: the keys
// stay pending for the next call or the next start, and `err` stands.
Status renewedAfterAll(State& state, const std::string& ownId, const accounts::KeyPair& keys, const Error& err) {
  auto settled = accounts::settlePending(state, ownId, "RenewKeys");
  if (!settled || hasPendingKeys(state.store().currentDevice.get())) return Forward(err);
  if (state.store().currentDevice.get().SigningPrivateKey != keys.SigningKey) return Forward(err);
  LogFields(state.logger(), spdlog::level::info, "RenewKeys: the server applied the renewal whose answer failed",
            {{"error", err.Text()}});
  return Ok();
}

// The server has accepted the renewal: the new keys are the device's keys,
// and the own contact gets the block and the device's new public keys.
void recordRenewal(State& state, const std::string& deviceId, contact own, sigchain::Block block,
                   const accounts::KeyPair& keys) {
  // A failed write leaves them pending in the database, which the next start
  // or call settles against the chain: the renewal is done.
  state.keepCurrentDevice("RenewKeys", "the renewed device", [&](currentDevice& current) {
    return adoptRenewedKeys(current, keys.SigningKey, block.Transaction.ExpireAt);
  });

  own.Sigchain.Blocks.push_back(std::move(block));
  for (device& d : own.Devices) {
    if (d.Id != deviceId) continue;
    d.SigningKey = keys.SigningKey.Public();
    d.EncryptionKey = keys.EncryptionKey.Public();
  }
  // A device missing from the list, or a failed write: the next refresh of
  // the own contact brings it up to date.
  state.store().contacts.set(std::move(own));
  state.keepAfterServerChange("RenewKeys", "the contacts store", state.saveContacts());
}

// ---- CreateSubIdentity, step by step

// The new device as the server registered it, not validated yet: its id.
Result<std::string> addDevice(State& state, const CreateSubIdentityOptions& options, const accounts::KeyPair& keys) {
  auto add = autoLogin(state, [&state](const addDeviceRequest& r) { return state.apiClient().addDevice(r); });
  MORVA_ASSIGN_OR_RETURN(addDeviceResponse added, add(addDeviceRequest{
                                                      .EncryptionPubKey = keys.EncryptionKey.Public(),
                                                      .SigningPubKey = keys.SigningKey.Public(),
                                                      .DeviceName = options.DeviceName,
                                                  }));
  // The id goes into the validation's path, the chain and the backup key.
  MORVA_TRY(utils::CheckUUID(added.DeviceId));
  return std::move(added.DeviceId);
}

// The identity document of the new device. Encoded before the chain grows:
// once the device is in the chain, nothing may fail in a way that loses its
// keys.
Result<SecureBytes> subIdentityBackup(const currentDevice& current, const std::string& deviceId,
                                      const accounts::KeyPair& keys) {
  const exported_identity::ExportedIdentity backup{
      .UserId = current.UserId,
      .KeyId = deviceId,
      .EncryptionKey = keys.EncryptionKey,
      .SigningKey = keys.SigningKey,
  };
  return backup.MarshalBSON();
}

// The identity is durable before the server can validate the device: if
// the answer is lost and the chain cannot be read (or the process ends),
// the device the chain may name is not lost. Not stored: nothing is sent.
Status keepPendingSubIdentity(State& state, const pendingSubIdentity& pending) {
  return state.storeCurrentDevice([&](currentDevice& current) {
    current.PendingSubIdentities.push_back(pending);
    return true;
  });
}

Status sendValidation(State& state, const std::string& deviceId, const sigchain::Block& block) {
  auto validate = handleLocked(state, autoLogin(state, [&state](const validateDeviceRequest& r) {
                                 return state.apiClient().validateDevice(r);
                               }), kLockedRetries);
  MORVA_TRY(validate(validateDeviceRequest{.DeviceId = deviceId, .TransactionData = block}));
  return Ok();
}

// The server may have validated a device whose request failed with `err`
// all the same (an answer lost or cut short): the chain says. Unknown: the
// identity stays stored for a retry (or the next account call) to settle.
Result<CreateSubIdentityResponse> validatedAfterAll(State& state, const std::string& ownId,
                                                    const pendingSubIdentity& pending, const Error& err) {
  auto chain = contacts::getUpdatedContactUnlocked(state, ownId);
  if (!chain) {
    return Fail(WithContext(err, "whether the device was validated is not known; a CreateSubIdentity "
                                 "with the same device name hands it back if it was"));
  }
  const bool validated = chainHoldsSubIdentity(pending, *chain);
  releaseSubIdentity(state, pending.DeviceId);
  if (!validated) return Forward(err);
  LogFields(state.logger(), spdlog::level::info, "CreateSubIdentity: the server validated the device whose answer failed",
            {{"error", err.Text()}});
  return CreateSubIdentityResponse{.DeviceId = pending.DeviceId, .BackupKey = pending.BackupKey};
}

// The device exists; its keys are only in the answer. The own contact gets
// its block and the device in memory; a failed write is logged, and the
// next refresh writes the contact again.
void recordSubIdentity(State& state, contact own, sigchain::Block block, const std::string& deviceId,
                       const accounts::KeyPair& keys) {
  own.Sigchain.Blocks.push_back(std::move(block));
  own.Devices.push_back(
      device{.Id = deviceId, .SigningKey = keys.SigningKey.Public(), .EncryptionKey = keys.EncryptionKey.Public()});
  state.store().contacts.set(std::move(own));
  state.keepAfterServerChange("CreateSubIdentity", "the contacts store", state.saveContacts());
}

}  // namespace

Status accounts::RenewKeys(State& state, RenewKeysOptions options) {
  MORVA_ASSIGN_OR_RETURN(auto deviceLock, state.openOperation());
  MORVA_TRY(sigchain::CheckKeyLifetime(sigchain::TypeRenewal, options.ExpireAfter));
  // The keys an earlier call left pending as this call begins (a login on
  // another thread may make them current before the own id's lock is held):
  // a retry asking for them again is that renewal.
  const currentDevice atStart = state.store().currentDevice.get();
  const accounts::KeyPair pendingAtStart{.EncryptionKey = atStart.PendingEncryptionPrivateKey,
                                         .SigningKey = atStart.PendingSigningPrivateKey};
  const std::string ownId = state.currentUserId();
  utils::MutexGroupGuard ownIdLock(state.locks().contactsLockGroup, {ownId});
  // A renewal of an earlier call whose outcome is still unknown is settled
  // first: this one must start from the keys the chain holds.
  MORVA_TRY(accounts::settlePending(state, ownId, "RenewKeys"));
  currentDevice current = state.store().currentDevice.get();
  MORVA_ASSIGN_OR_RETURN(std::optional<accounts::KeyPair> asked, renewalKeys(state, options, current, pendingAtStart));
  if (!asked) {
    LogInfo(state.logger(), "RenewKeys: the keys asked for are in use: an earlier call's renewal to them was applied");
    return Ok();
  }
  const accounts::KeyPair& keys = *asked;

  MORVA_ASSIGN_OR_RETURN(contact own, contacts::getUpdatedContactUnlocked(state, ownId));
  MORVA_TRY(checkStillNew(state, keys));
  MORVA_ASSIGN_OR_RETURN(sigchain::Block last, lastOwnBlock(own));
  MORVA_ASSIGN_OR_RETURN(sigchain::Block block,
                         accounts::keyBlock(sigchain::TypeRenewal, keys, current.DeviceId, current.DeviceId,
                                            options.ExpireAfter, current.SigningPrivateKey, &last));
  MORVA_TRY(keepPendingKeys(state, keys));
  if (auto sent = sendRenewal(state, current, keys, block); !sent) {
    return renewedAfterAll(state, ownId, keys, sent.error());
  }
  recordRenewal(state, current.DeviceId, std::move(own), std::move(block), keys);
  return Ok();
}

Result<CreateSubIdentityResponse> accounts::CreateSubIdentity(State& state, const CreateSubIdentityOptions& options) {
  MORVA_ASSIGN_OR_RETURN(auto deviceLock, state.openOperation());
  MORVA_TRY(sigchain::CheckKeyLifetime(sigchain::TypeCreation, options.ExpireAfter));
  const std::string ownId = state.currentUserId();
  utils::MutexGroupGuard ownIdLock(state.locks().contactsLockGroup, {ownId});
  // The new device's block is signed with the current keys: the chain must
  // hold them, so a renewal left pending is settled first. So are devices of
  // earlier calls whose validation's outcome was not known: a retry of such
  // a call gets the device the chain already names, not one more.
  MORVA_TRY(accounts::settlePending(state, ownId, "CreateSubIdentity"));
  if (auto waiting = takeWaitingSubIdentity(state, ownId, options)) {
    LogInfo(state.logger(), "CreateSubIdentity: handing back the device an earlier call validated");
    return std::move(*waiting);
  }
  const currentDevice current = state.store().currentDevice.get();
  MORVA_ASSIGN_OR_RETURN(accounts::KeyPair keys,
                         accounts::chooseKeyPair(state, "CreateSubIdentity", options.PreGeneratedKeys));

  MORVA_ASSIGN_OR_RETURN(contact own, contacts::getUpdatedContactUnlocked(state, ownId));
  MORVA_TRY(checkStillNew(state, keys));
  // Checked before the device is added, so that an unusable chain leaves no
  // pending device on the server.
  MORVA_ASSIGN_OR_RETURN(sigchain::Block last, lastOwnBlock(own));
  MORVA_ASSIGN_OR_RETURN(std::string deviceId, addDevice(state, options, keys));
  MORVA_ASSIGN_OR_RETURN(sigchain::Block block,
                         accounts::keyBlock(sigchain::TypeCreation, keys, deviceId, current.DeviceId,
                                            options.ExpireAfter, current.SigningPrivateKey, &last));
  MORVA_ASSIGN_OR_RETURN(SecureBytes backupKey, subIdentityBackup(current, deviceId, keys));
  const pendingSubIdentity pending{.DeviceId = deviceId, .DeviceName = options.DeviceName, .BackupKey = backupKey};
  MORVA_TRY(keepPendingSubIdentity(state, pending));

  if (auto sent = sendValidation(state, deviceId, block); !sent) {
    return validatedAfterAll(state, ownId, pending, sent.error());
  }
  // A failed write keeps the identity stored; the chain names the device, so
  // a later call with the same name hands it back again rather than lose it.
  releaseSubIdentity(state, deviceId);
  recordSubIdentity(state, std::move(own), std::move(block), deviceId, keys);
  return CreateSubIdentityResponse{.DeviceId = deviceId, .BackupKey = std::move(backupKey)};
}

}  // namespace morva::sdk
