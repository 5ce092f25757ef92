// Identity import and the refresh of the current device from the own chain.
//
// ImportIdentity holds the current-device lock exclusively. The imported
// device is installed (memory, then database) before the server is asked,
// so that the refresh can log in with its keys; a failure after that keeps
// it installed, as peers and the stored files expect, and the error says so.
#include <cstddef>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sdk/accounts/internal.hpp"
#include "sdk/storage/pending_keys.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/sigchain/sigchain.hpp"

namespace morva::sdk {

namespace {

bool hasKey(const std::optional<asymkey::PrivateKey>& key) { return key && !key->IsEmpty(); }

// The current device a document describes: a plain identity, or a prepared
// renewal (its new keys current, its current keys appended to the old ones).
Result<currentDevice> deviceOf(const exported_identity::ExportedIdentity& id, bool asRenewal) {
  if (id.EncryptionKey.IsEmpty() || id.SigningKey.IsEmpty()) {
    return Fail(Error::Plain("the identity holds no encryption or no signing key"));
  }
  currentDevice device;
  device.UserId = id.UserId;
  device.DeviceId = id.KeyId;
  device.OldEncryptionPrivateKeys = id.SerializedOldEncryptionKeys;
  device.OldSigningPrivateKeys = id.SerializedOldSigningKeys;
  if (!asRenewal) {
    device.EncryptionPrivateKey = id.EncryptionKey;
    device.SigningPrivateKey = id.SigningKey;
    return device;
  }
  if (!hasKey(id.NewEncryptionKey) || !hasKey(id.NewSigningKey)) {
    return Fail(Error::Plain("the prepared renewal holds no new encryption or no new signing key"));
  }
  device.EncryptionPrivateKey = *id.NewEncryptionKey;
  device.SigningPrivateKey = *id.NewSigningKey;
  device.OldEncryptionPrivateKeys.push_back(id.EncryptionKey);
  device.OldSigningPrivateKeys.push_back(id.SigningKey);
  return device;
}

// Keys told apart by their exact PKCS#8 bytes: a copy with the same public
// half and another private half is another key.
struct SameEncoding {
  std::size_t operator()(const asymkey::PrivateKey& key) const {
    const SecureBytes der = key.Encode();
    return std::hash<std::string_view>{}(AsText(der));
  }
};

// Every private key of the document is whole and does what its place says
// it is for: a damaged one can still read as a key and then fail every
// decryption, and one whose public operations OpenSSL refuses would lock
// the account out once installed. A document may repeat a key in its lists,
// and each copy is read as a key object of its own: the copies are made the
// one key object first read, so that a key is proved once for each role it
// holds (the object remembers what it passed), whatever the number of
// copies.
Status checkKeyPairs(exported_identity::ExportedIdentity& id) {
  using asymkey::KeyRole;
  std::vector<std::pair<asymkey::PrivateKey*, KeyRole>> keys = {{&id.EncryptionKey, KeyRole::Encryption},
                                                                {&id.SigningKey, KeyRole::Signing}};
  if (id.NewEncryptionKey) keys.emplace_back(&*id.NewEncryptionKey, KeyRole::Encryption);
  if (id.NewSigningKey) keys.emplace_back(&*id.NewSigningKey, KeyRole::Signing);
  for (auto& k : id.SerializedOldEncryptionKeys) keys.emplace_back(&k, KeyRole::Encryption);
  for (auto& k : id.SerializedOldSigningKeys) keys.emplace_back(&k, KeyRole::Signing);
  std::unordered_set<asymkey::PrivateKey, SameEncoding> distinct;
  distinct.reserve(keys.size());
  for (const auto& [key, role] : keys) {
    if (key->IsEmpty()) continue;
    const auto [first, added] = distinct.insert(*key);
    if (!added) *key = *first;
    MORVA_TRY(key->CheckPair(role));
  }
  return Ok();
}

// The installed keys are the ones the own chain names for the device.
Status checkKeysAgainstChain(const currentDevice& device, const std::optional<contact>& own) {
  if (!own) return Fail(ErrorCurrentDeviceSigchainNotFound);
  MORVA_ASSIGN_OR_RETURN(sigchain::CheckSigchainTransactionsResult chain,
                         sigchain::CheckSigchainTransactions(own->Sigchain.Blocks, false));
  auto key = chain.KnownKeys.find(device.DeviceId);
  if (key == chain.KnownKeys.end()) return Fail(ErrorCurrentDeviceSigchainNotFound);
  if (device.EncryptionPrivateKey.Public().GetHash() != key->second.EncryptionKeyHash) {
    return Fail(ErrorSigchainIntegrityEncryptionKeyHash);
  }
  if (device.SigningPrivateKey.Public().GetHash() != key->second.SigningKeyHash) {
    return Fail(ErrorSigchainIntegritySigningKeyHash);
  }
  return Ok();
}

// A check that found the keys damaged: nothing stays installed, so the
// caller's "installed" context does not apply.
bool isDamagedKeyError(const Error& err) {
  return err.Is(ErrorSigchainIntegrityEncryptionKeyHash) || err.Is(ErrorSigchainIntegritySigningKeyHash);
}

bool serverKnowsOtherKeys(const Error& err) {
  return err.Is(utils::APIError{.Status = 406, .Code = "LOGIN_WRONG_SIGNING_PUBKEY_HASH"}) ||
         err.Is(utils::APIError{.Status = 403, .Code = "AUTHENTICATION_FAILED"});
}

}  // namespace

Status accounts::updateCurrentDeviceUnlocked(State& state) {
  const std::string userId = state.currentUserId();
  MORVA_ASSIGN_OR_RETURN(std::optional<contact> own, contacts::searchUnlocked(state, userId, true, true));
  if (!own) {
    return Fail(ErrorCurrentDeviceSigchainNotFound.AddDetails("the server reports the user's team as disabled"));
  }
  MORVA_ASSIGN_OR_RETURN(sigchain::CheckSigchainTransactionsResult chain,
                         sigchain::CheckSigchainTransactions(own->Sigchain.Blocks, false));
  // The requests are made: the record is changed as it is now (a login
  // during the search may have settled a renewal, a group call on another
  // thread may have kept a creation), and a failed write leaves it as it was.
  Status refused = Ok();
  MORVA_TRY(state.storeCurrentDevice([&](currentDevice& d) {
    auto key = chain.KnownKeys.find(d.DeviceId);
    if (key == chain.KnownKeys.end()) {
      refused = Fail(ErrorCurrentDeviceSigchainNotFound);
      return false;
    }
    // A renewal left pending is settled by the chain just read; then the
    // chain's keys for this device must be the local ones.
    settlePendingKeys(d, chain);
    dropUnknownSubIdentities(d, chain);
    if (readChainKeys(d, chain).Keys != ChainKeys::Current) {
      refused = Fail(ErrorCurrentDeviceSigchainNotFound.AddDetails("the chain holds other keys for this device"));
      return false;
    }
    // A revoked key is not refused here: its expiry is taken all the same.
    d.DeviceExpires = Time::FromUnixLocal(key->second.ExpireAt);
    return true;
  }));
  return refused;
}

Status accounts::importAndUpdateDevice(State& state, const State::ExclusiveHold& hold, currentDevice device) {
  const std::string userId = device.UserId;
  MORVA_TRY(state.replaceCurrentDevice(hold, std::move(device)));
  MORVA_TRY(state.writeCurrentDevice(hold));
  utils::MutexGroupGuard ownIdLock(state.locks().contactsLockGroup, {userId});
  MORVA_TRY(accounts::updateCurrentDeviceUnlocked(state));
  // Keys the chain does not name cannot open anything made for this device:
  // the identity is damaged, and nothing of it stays installed.
  if (auto st = checkKeysAgainstChain(state.store().currentDevice.get(), state.store().contacts.get(userId)); !st) {
    (void)state.replaceCurrentDevice(hold, currentDevice{});
    state.apiClient().clear();
    if (auto saved = state.writeCurrentDevice(hold); !saved) {
      LogFields(state.logger(), spdlog::level::warn, "ImportIdentity: cannot drop a damaged identity",
                {{"error", saved.error().Text()}});
    }
    return Forward(st.error());
  }
  return Ok();
}

Status accounts::ImportIdentity(State& state, ByteView document) {
  MORVA_ASSIGN_OR_RETURN(auto deviceLock, state.openExclusiveOperation(false));
  exported_identity::ExportedIdentity identity;
  MORVA_TRY(identity.UnmarshalBSON(document));

  MORVA_TRY(checkKeyPairs(identity));

  auto installed = [](const Error& err) {
    if (isDamagedKeyError(err)) return Fail(err);
    return Fail(WithContext(
        err, "the identity is installed as this instance's account, but its check against the server failed"));
  };

  if (identity.NewEncryptionKey) {
    LogTrace(state.logger(), "ImportIdentity: import prepared renewal");
    MORVA_ASSIGN_OR_RETURN(currentDevice renewed, deviceOf(identity, true));
    // The plain device is checked too before anything is installed.
    MORVA_ASSIGN_OR_RETURN(currentDevice plain, deviceOf(identity, false));
    auto st = accounts::importAndUpdateDevice(state, deviceLock, std::move(renewed));
    if (st) return Ok();
    if (!serverKnowsOtherKeys(st.error())) {
      LogTrace(state.logger(), "ImportIdentity: unexpected error.");
      return installed(st.error());
    }
    LogTrace(state.logger(), "ImportIdentity: authentication error. Import non-renew key.");
    if (auto again = accounts::importAndUpdateDevice(state, deviceLock, std::move(plain)); !again) {
      return installed(again.error());
    }
    return Ok();
  }

  MORVA_ASSIGN_OR_RETURN(currentDevice plain, deviceOf(identity, false));
  if (auto st = accounts::importAndUpdateDevice(state, deviceLock, std::move(plain)); !st) return installed(st.error());
  return Ok();
}

Status accounts::UpdateCurrentDevice(State& state) {
  // A closed instance, or one without an account, has no chain to read.
  MORVA_ASSIGN_OR_RETURN(auto deviceLock, state.openOperation());
  const std::string ownId = state.currentUserId();
  utils::MutexGroupGuard ownIdLock(state.locks().contactsLockGroup, {ownId});
  MORVA_TRY(accounts::updateCurrentDeviceUnlocked(state));
  return Ok();
}

}  // namespace morva::sdk
