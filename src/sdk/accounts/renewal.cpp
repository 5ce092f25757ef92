// Key renewal and sub-identities: new chain blocks signed by the current
// device, sent to the server, then recorded locally.
//
// Both hold the current-device lock shared and the own user id's lock in the
// contacts lock group for their whole run, and read the current device only
// once that lock is held: two renewals on one instance cannot both start from
// the same old keys.
#include <openssl/crypto.h>

#include <mutex>
#include <shared_mutex>

#include "sdk/accounts/internal.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/instance/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {

namespace {

constexpr int kLockedRetries = 3;

// The same PKCS#8 DER, compared in constant time.
bool samePrivateKey(const asymkey::PrivateKey& a, const asymkey::PrivateKey& b) {
  const SecureBytes x = a.Encode();
  const SecureBytes y = b.Encode();
  return x.size() == y.size() && !x.empty() && CRYPTO_memcmp(x.data(), y.data(), x.size()) == 0;
}

// The new key pair of a prepared renewal made for `device`'s current keys.
Result<accounts::KeyPair> keysOfPreparedRenewal(ByteView document, const currentDevice& device) {
  exported_identity::ExportedIdentity renewal;
  MORVA_TRY(renewal.UnmarshalBSON(document));
  if (!samePrivateKey(renewal.EncryptionKey, device.EncryptionPrivateKey) ||
      !samePrivateKey(renewal.SigningKey, device.SigningPrivateKey)) {
    return Fail(ErrorPreRenewalWrongCurrentKey);
  }
  if (!renewal.NewEncryptionKey || renewal.NewEncryptionKey->IsEmpty() || !renewal.NewSigningKey ||
      renewal.NewSigningKey->IsEmpty()) {
    return Fail(Error::Plain("the prepared renewal holds no new key pair"));
  }
  return accounts::KeyPair{.EncryptionKey = *renewal.NewEncryptionKey, .SigningKey = *renewal.NewSigningKey};
}

// The last block of the own contact's chain (an orderly error when empty).
Result<sigchain::Block> lastOwnBlock(const contact& own) {
  if (own.Sigchain.Blocks.empty()) {
    return Fail(ErrorCurrentDeviceSigchainNotFound.AddDetails("the own contact's chain is empty"));
  }
  return own.Sigchain.Blocks.back();
}

}  // namespace

Status State::RenewKeys(RenewKeysOptions options) {
  std::shared_lock deviceLock(locks_.currentDeviceLock);
  MORVA_TRY(checkSdkState(true));
  const std::string ownId = currentUserId();
  utils::MutexGroupGuard ownIdLock(locks_.contactsLockGroup, {ownId});
  currentDevice device = storage_.currentDevice.get();

  accounts::KeyPair keys;
  if (options.PreparedRenewal) {
    MORVA_ASSIGN_OR_RETURN(keys, keysOfPreparedRenewal(*options.PreparedRenewal, device));
  } else {
    MORVA_ASSIGN_OR_RETURN(keys, accounts::chooseKeyPair(*this, "RenewKeys", options.PreGeneratedKeys));
  }
  const asymkey::PublicKey& encryptionPublic = keys.EncryptionKey.Public();
  const asymkey::PublicKey& signingPublic = keys.SigningKey.Public();

  MORVA_ASSIGN_OR_RETURN(contact own, getUpdatedContactUnlocked(ownId));
  MORVA_ASSIGN_OR_RETURN(sigchain::Block last, lastOwnBlock(own));
  MORVA_ASSIGN_OR_RETURN(sigchain::Block block,
                         accounts::keyBlock(sigchain::TypeRenewal, keys, device.DeviceId, device.DeviceId,
                                            options.ExpireAfter, device.SigningPrivateKey, &last));

  auto renew = handleLocked(*this, autoLogin(*this, [this](const renewKeysRequest& r) {
                              return apiClient_->renewKeys(r);
                            }), kLockedRetries);
  MORVA_TRY(renew(renewKeysRequest{
      .DeviceId = device.DeviceId,
      .SerializedEncryptionPublicKey = encryptionPublic.ToB64(),
      .SerializedSigningPublicKey = signingPublic.ToB64(),
      .Transaction = block,
  }));

  // The server has accepted the renewal: from here on the new keys are the
  // device's keys, whatever fails locally.
  device.OldEncryptionPrivateKeys.push_back(device.EncryptionPrivateKey);
  device.OldSigningPrivateKeys.push_back(device.SigningPrivateKey);
  device.EncryptionPrivateKey = keys.EncryptionKey;
  device.SigningPrivateKey = keys.SigningKey;
  device.DeviceExpires = Time::FromUnixLocal(block.Transaction.ExpireAt);
  storage_.currentDevice.set(device);
  if (auto st = saveCurrentDevice(); !st) {
    return Fail(WithContext(st.error(),
                                      "the server accepted the key renewal and the renewed keys are in use, but "
                                      "the current device could not be written to the database"));
  }

  own.Sigchain.Blocks.push_back(block);
  bool listed = false;
  for (sdk::device& d : own.Devices) {
    if (d.Id != device.DeviceId) continue;
    d.SigningKey = signingPublic;
    d.EncryptionKey = encryptionPublic;
    listed = true;
  }
  if (!listed) {
    // The chain names the device but the server's active keys did not: keep
    // the stored contact, which the next refresh brings up to date.
    return Fail(ErrorCurrentDeviceSigchainNotFound.AddDetails(
        "the key renewal was accepted and the current device written, but the own contact lists no device " +
        device.DeviceId));
  }
  storage_.contacts.set(std::move(own));
  if (auto st = saveContacts(); !st) {
    return Fail(WithContext(st.error(),
                                      "the server accepted the key renewal and the current device was written, "
                                      "but the contacts could not be written to the database"));
  }
  return Ok();
}

Result<CreateSubIdentityResponse> State::CreateSubIdentity(const CreateSubIdentityOptions& options) {
  std::shared_lock deviceLock(locks_.currentDeviceLock);
  MORVA_TRY(checkSdkState(true));
  const std::string ownId = currentUserId();
  utils::MutexGroupGuard ownIdLock(locks_.contactsLockGroup, {ownId});
  const currentDevice device = storage_.currentDevice.get();

  MORVA_ASSIGN_OR_RETURN(accounts::KeyPair keys,
                         accounts::chooseKeyPair(*this, "CreateSubIdentity", options.PreGeneratedKeys));
  const asymkey::PublicKey& encryptionPublic = keys.EncryptionKey.Public();
  const asymkey::PublicKey& signingPublic = keys.SigningKey.Public();

  MORVA_ASSIGN_OR_RETURN(contact own, getUpdatedContactUnlocked(ownId));
  // Checked before the device is added, so that an unusable chain leaves no
  // pending device on the server.
  MORVA_ASSIGN_OR_RETURN(sigchain::Block last, lastOwnBlock(own));

  auto add = autoLogin(*this, [this](const addDeviceRequest& r) { return apiClient_->addDevice(r); });
  MORVA_ASSIGN_OR_RETURN(addDeviceResponse added, add(addDeviceRequest{
                                                      .EncryptionPubKey = encryptionPublic,
                                                      .SigningPubKey = signingPublic,
                                                      .DeviceName = options.DeviceName,
                                                  }));
  // The id goes into the validation's path, the chain and the backup key.
  MORVA_TRY(utils::CheckUUID(added.DeviceId));

  MORVA_ASSIGN_OR_RETURN(sigchain::Block block,
                         accounts::keyBlock(sigchain::TypeCreation, keys, added.DeviceId, device.DeviceId,
                                            options.ExpireAfter, device.SigningPrivateKey, &last));

  // Encoded before the chain grows: once the device is in the chain, nothing
  // may fail in a way that loses its keys.
  const exported_identity::ExportedIdentity backup{
      .UserId = device.UserId,
      .KeyId = added.DeviceId,
      .EncryptionKey = keys.EncryptionKey,
      .SigningKey = keys.SigningKey,
  };
  MORVA_ASSIGN_OR_RETURN(SecureBytes backupKey, backup.MarshalBSON());

  auto validate = handleLocked(*this, autoLogin(*this, [this](const validateDeviceRequest& r) {
                                 return apiClient_->validateDevice(r);
                               }), kLockedRetries);
  MORVA_TRY(validate(validateDeviceRequest{.DeviceId = added.DeviceId, .TransactionData = block}));

  own.Sigchain.Blocks.push_back(block);
  own.Devices.push_back(sdk::device{.Id = added.DeviceId, .SigningKey = signingPublic, .EncryptionKey = encryptionPublic});
  storage_.contacts.set(std::move(own));
  if (auto st = saveContacts(); !st) {
    // The device exists; its keys are only in the answer. The contact is
    // up to date in memory and is written again by the next refresh.
    LogFields(logger_, spdlog::level::warn, "CreateSubIdentity: the contacts could not be written",
              {{"error", st.error().Text()}});
  }
  return CreateSubIdentityResponse{.DeviceId = added.DeviceId, .BackupKey = std::move(backupKey)};
}

}  // namespace morva::sdk
