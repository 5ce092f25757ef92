#include "sdk/storage/pending_keys.hpp"

#include <ctime>
#include <utility>

#include "exported_identity/exported_identity.hpp"
#include "sdk/sigchain/sigchain.hpp"

namespace morva::sdk {

namespace {

bool sameKeys(const sigchain::Key& k, const asymkey::PrivateKey& signing, const asymkey::PrivateKey& encryption) {
  return !signing.IsEmpty() && k.SigningKeyHash == signing.Public().GetHash() &&
         k.EncryptionKeyHash == encryption.Public().GetHash();
}

Time localTime(std::int64_t seconds) {
  std::int32_t offset = 0;
  std::tm local{};
  const auto secs = static_cast<std::time_t>(seconds);
  if (localtime_r(&secs, &local) != nullptr) offset = static_cast<std::int32_t>(local.tm_gmtoff);
  return Time::FromUnix(seconds, 0, offset);
}

// Whether `chain` names the device of `p` with the keys of its identity.
bool holdsSubIdentity(const sigchain::CheckSigchainTransactionsResult& chain, const pendingSubIdentity& p) {
  auto key = chain.KnownKeys.find(p.DeviceId);
  if (key == chain.KnownKeys.end()) return false;
  exported_identity::ExportedIdentity identity;
  if (!identity.UnmarshalBSON(p.BackupKey) || identity.KeyId != p.DeviceId) return false;
  return sameKeys(key->second, identity.SigningKey, identity.EncryptionKey);
}

}  // namespace

ChainKeysSeen readChainKeys(const currentDevice& d, const contact& own) {
  auto chain = sigchain::CheckSigchainTransactions(own.Sigchain.Blocks, false);
  if (!chain) return {};
  auto key = chain->KnownKeys.find(d.DeviceId);
  if (key == chain->KnownKeys.end()) return {};
  ChainKeysSeen seen{.Keys = ChainKeys::Other, .ExpireAt = key->second.ExpireAt};
  if (sameKeys(key->second, d.PendingSigningPrivateKey, d.PendingEncryptionPrivateKey)) {
    seen.Keys = ChainKeys::Pending;
  } else if (sameKeys(key->second, d.SigningPrivateKey, d.EncryptionPrivateKey)) {
    seen.Keys = ChainKeys::Current;
  }
  return seen;
}

void promotePendingKeys(currentDevice& d, std::int64_t expireAt) {
  if (!hasPendingKeys(d)) return;
  d.OldEncryptionPrivateKeys.push_back(std::exchange(d.EncryptionPrivateKey, std::move(d.PendingEncryptionPrivateKey)));
  d.OldSigningPrivateKeys.push_back(std::exchange(d.SigningPrivateKey, std::move(d.PendingSigningPrivateKey)));
  dropPendingKeys(d);
  if (expireAt > 0) d.DeviceExpires = localTime(expireAt);
}

void dropPendingKeys(currentDevice& d) {
  d.PendingEncryptionPrivateKey = asymkey::PrivateKey();
  d.PendingSigningPrivateKey = asymkey::PrivateKey();
}

bool settlePendingKeys(currentDevice& d, const contact& own) {
  if (!hasPendingKeys(d)) return false;
  const ChainKeysSeen seen = readChainKeys(d, own);
  if (seen.Keys == ChainKeys::Pending) {
    promotePendingKeys(d, seen.ExpireAt);
    return true;
  }
  if (seen.Keys == ChainKeys::Current) {
    dropPendingKeys(d);
    return true;
  }
  return false;
}

bool chainHoldsSubIdentity(const pendingSubIdentity& p, const contact& own) {
  auto chain = sigchain::CheckSigchainTransactions(own.Sigchain.Blocks, false);
  return chain && holdsSubIdentity(*chain, p);
}

bool dropUnknownSubIdentities(currentDevice& d, const contact& own) {
  if (d.PendingSubIdentities.empty()) return false;
  auto chain = sigchain::CheckSigchainTransactions(own.Sigchain.Blocks, false);
  // A chain that does not validate says nothing: nothing is dropped on it.
  if (!chain) return false;
  return std::erase_if(d.PendingSubIdentities,
                       [&](const pendingSubIdentity& p) { return !holdsSubIdentity(*chain, p); }) > 0;
}

bool removePendingSubIdentity(currentDevice& d, std::string_view deviceId) {
  return std::erase_if(d.PendingSubIdentities, [&](const pendingSubIdentity& p) { return p.DeviceId == deviceId; }) > 0;
}

}  // namespace morva::sdk
