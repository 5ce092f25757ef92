#include "sdk/storage/pending_keys.hpp"

#include <algorithm>
#include <ctime>
#include <memory>
#include <string>
#include <vector>
#include <utility>

#include "exported_identity/exported_identity.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "utils/validators.hpp"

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
  return readChainKeys(d, *chain);
}

ChainKeysSeen readChainKeys(const currentDevice& d, const sigchain::CheckSigchainTransactionsResult& chain) {
  auto key = chain.KnownKeys.find(d.DeviceId);
  if (key == chain.KnownKeys.end()) return {};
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

bool adoptRenewedKeys(currentDevice& d, const asymkey::PrivateKey& signing, std::int64_t expireAt) {
  if (hasPendingKeys(d) && d.PendingSigningPrivateKey == signing) {
    promotePendingKeys(d, expireAt);
    return true;
  }
  if (d.SigningPrivateKey != signing || expireAt <= 0) return false;
  d.DeviceExpires = localTime(expireAt);
  return true;
}

void dropPendingKeys(currentDevice& d) {
  d.PendingEncryptionPrivateKey = asymkey::PrivateKey();
  d.PendingSigningPrivateKey = asymkey::PrivateKey();
}

bool settlePendingKeys(currentDevice& d, const contact& own) {
  if (!hasPendingKeys(d)) return false;
  auto chain = sigchain::CheckSigchainTransactions(own.Sigchain.Blocks, false);
  return chain && settlePendingKeys(d, *chain);
}

bool settlePendingKeys(currentDevice& d, const sigchain::CheckSigchainTransactionsResult& chain) {
  if (!hasPendingKeys(d)) return false;
  const ChainKeysSeen seen = readChainKeys(d, chain);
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
  return chain && dropUnknownSubIdentities(d, *chain);
}

bool dropUnknownSubIdentities(currentDevice& d, const sigchain::CheckSigchainTransactionsResult& chain) {
  return std::erase_if(d.PendingSubIdentities,
                       [&](const pendingSubIdentity& p) { return !holdsSubIdentity(chain, p); }) > 0;
}

bool removePendingSubIdentity(currentDevice& d, std::string_view deviceId) {
  return std::erase_if(d.PendingSubIdentities, [&](const pendingSubIdentity& p) { return p.DeviceId == deviceId; }) > 0;
}

bool chainStartsWithCreation(const contact& c, const pendingGroup& made) {
  const std::vector<sigchain::Block>& mine = made.Contact.Sigchain.Blocks;
  const std::vector<sigchain::Block>& theirs = c.Sigchain.Blocks;
  if (mine.empty() || theirs.size() < mine.size()) return false;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (theirs[i].Signature.Hash != mine[i].Signature.Hash) return false;
  }
  return true;
}

bool settlePendingGroupList(currentDevice& d, const std::unordered_set<std::string>& started,
                            const std::unordered_set<std::string>& leaving) {
  bool changed =
      std::erase_if(d.PendingGroups, [&](const pendingGroup& p) { return leaving.contains(p.Group.Id); }) > 0;
  for (pendingGroup& p : d.PendingGroups) {
    if (p.Started || !started.contains(p.Group.Id)) continue;
    p.Started = true;
    changed = true;
  }
  return changed;
}

namespace {

bool holdsKeyPair(const group& g, const groupKey& made) {
  auto same = [&](const groupKey& k) {
    return k.SigningPrivateKey == made.SigningPrivateKey && k.EncryptionPrivateKey == made.EncryptionPrivateKey;
  };
  return same(g.CurrentKey) || std::ranges::any_of(g.OldKeys, same);
}

}  // namespace

Result<bool> storeCreatedGroup(storage& stores, const pendingGroup& made) {
  const std::string& id = made.Group.Id;
  const std::shared_ptr<const contact> storedContact = stores.contacts.snapshot(id);
  const std::optional<group> storedGroup = stores.groups.get(id);
  const char* other = nullptr;
  if (storedContact && !chainStartsWithCreation(*storedContact, made)) other = "contact";
  if (storedGroup && !holdsKeyPair(*storedGroup, made.Group.CurrentKey)) other = "group";
  if (other != nullptr) {
    return Fail(utils::ErrorNotUnique.AddDetails("the new group's id " + id + " names another " + other + " here"));
  }
  if (!storedGroup) stores.groups.set(made.Group);
  if (!storedContact) stores.contacts.set(made.Contact);
  return !storedGroup || !storedContact;
}

}  // namespace morva::sdk
