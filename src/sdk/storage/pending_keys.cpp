/*
 * Tracks keys and records that were written before the server's answer was known, and settles them
 * against the own sigchain once that chain is read. A device renewal's pending keys are promoted
 * to current keys or dropped, depending on which pair the chain shows for the device. Pending
 * sub-identities the chain does not name are dropped. Pending group entries are classified, keyed,
 * settled from a pendingGroupSettlement and capped in number. A created group is stored only when
 * its ids collide with nothing this device holds. The forms taking a `contact` validate its chain
 * first; the forms taking a chain result skip that validation.
 */
#include "sdk/storage/pending_keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <ctime>
#include <memory>
#include <optional>
#include <string>
#include <vector>
#include <utility>

#include "exported_identity/exported_identity.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {

namespace {

// An empty signing key never matches, so a device without pending keys is never read as holding
// them. Keys are compared by the hashes of their public halves.
bool sameKeys(const sigchain::Key& k, const asymkey::PrivateKey& signing, const asymkey::PrivateKey& encryption) {
  return !signing.IsEmpty() && k.SigningKeyHash == signing.Public().GetHash() &&
         k.EncryptionKeyHash == encryption.Public().GetHash();
}

// tm_gmtoff is the zone's offset east of UTC in seconds: in a UTC+2 zone, offset is 7200. If
// localtime_r fails, offset stays 0 and the time is read as UTC.
Time localTime(std::int64_t seconds) {
  std::int32_t offset = 0;
  std::tm local{};
  const auto secs = static_cast<std::time_t>(seconds);
  if (localtime_r(&secs, &local) != nullptr) offset = static_cast<std::int32_t>(local.tm_gmtoff);
  return Time::FromUnix(seconds, 0, offset);
}

// Whether `chain` names the device of `p` with the keys of its identity.
bool holdsSubIdentity(const sigchain::CheckSigchainTransactionsResult& chain, const pendingSubIdentity& p) {
  // A device the chain does not know cannot hold the identity.
  auto key = chain.KnownKeys.find(p.DeviceId);
  if (key == chain.KnownKeys.end()) return false;
  exported_identity::ExportedIdentity identity;
  // An identity that does not unmarshal, or that belongs to another device id, counts as not held.
  if (!identity.UnmarshalBSON(p.BackupKey) || identity.KeyId != p.DeviceId) return false;
  return sameKeys(key->second, identity.SigningKey, identity.EncryptionKey);
}

}  // namespace

// An invalid chain gives a default ChainKeysSeen: Other, with ExpireAt 0.
ChainKeysSeen readChainKeys(const currentDevice& d, const contact& own) {
  auto chain = sigchain::CheckSigchainTransactions(own.Sigchain.Blocks, false);
  if (!chain) return {};
  return readChainKeys(d, *chain);
}

ChainKeysSeen readChainKeys(const currentDevice& d, const sigchain::CheckSigchainTransactionsResult& chain) {
  auto key = chain.KnownKeys.find(d.DeviceId);
  if (key == chain.KnownKeys.end()) return {};
  // Other is the fallback when the device's chain keys match neither the pending pair nor the
  // current pair.
  ChainKeysSeen seen{.Keys = ChainKeys::Other, .ExpireAt = key->second.ExpireAt};
  // Pending is tested before Current, so a pair that is both pending and current reads as Pending.
  if (sameKeys(key->second, d.PendingSigningPrivateKey, d.PendingEncryptionPrivateKey)) {
    seen.Keys = ChainKeys::Pending;
  } else if (sameKeys(key->second, d.SigningPrivateKey, d.EncryptionPrivateKey)) {
    seen.Keys = ChainKeys::Current;
  }
  return seen;
}

// hasPendingKeys checks only the signing key, so an entry with only a pending encryption key is
// not promoted.
void promotePendingKeys(currentDevice& d, std::int64_t expireAt) {
  if (!hasPendingKeys(d)) return;
  // std::exchange installs the pending key and returns the replaced current key, which is appended
  // to the old list.
  d.OldEncryptionPrivateKeys.push_back(std::exchange(d.EncryptionPrivateKey, std::move(d.PendingEncryptionPrivateKey)));
  d.OldSigningPrivateKeys.push_back(std::exchange(d.SigningPrivateKey, std::move(d.PendingSigningPrivateKey)));
  // Resets both pending slots to empty keys instead of relying on the moved-from state, so
  // hasPendingKeys is false afterwards.
  dropPendingKeys(d);
  // A non-positive expiry, such as the 0 of a device missing from the chain, leaves DeviceExpires
  // unchanged.
  if (expireAt > 0) d.DeviceExpires = localTime(expireAt);
}

bool adoptRenewedKeys(currentDevice& d, const asymkey::PrivateKey& signing, std::int64_t expireAt) {
  // The pending case is tried first, so a renewal that is still pending gets its keys promoted.
  if (hasPendingKeys(d) && d.PendingSigningPrivateKey == signing) {
    promotePendingKeys(d, expireAt);
    return true;
  }
  // If the keys are already current but the expiry is not positive, nothing changes and false is
  // returned.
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
  // An invalid chain settles nothing and returns false.
  return chain && settlePendingKeys(d, *chain);
}

bool settlePendingKeys(currentDevice& d, const sigchain::CheckSigchainTransactionsResult& chain) {
  if (!hasPendingKeys(d)) return false;
  const ChainKeysSeen seen = readChainKeys(d, chain);
  if (seen.Keys == ChainKeys::Pending) {
    promotePendingKeys(d, seen.ExpireAt);
    return true;
  }
  // The chain still shows the current keys, so the renewal did not take effect and only the
  // pending pair is discarded.
  if (seen.Keys == ChainKeys::Current) {
    dropPendingKeys(d);
    return true;
  }
  // Other leaves the pending keys in place for a later settlement.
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
  // std::erase_if returns the number of entries removed, so true means at least one was dropped.
  return std::erase_if(d.PendingSubIdentities,
                       [&](const pendingSubIdentity& p) { return !holdsSubIdentity(chain, p); }) > 0;
}

bool removePendingSubIdentity(currentDevice& d, std::string_view deviceId) {
  return std::erase_if(d.PendingSubIdentities, [&](const pendingSubIdentity& p) { return p.DeviceId == deviceId; }) > 0;
}

// Unanswered creations are recognised only by an empty group id, so these three predicates split
// every entry into exactly one kind.
bool unansweredCreation(const pendingGroup& p) { return p.Group.Id.empty(); }

bool pendingRenewal(const pendingGroup& p) {
  const std::vector<sigchain::Block>& blocks = p.Contact.Sigchain.Blocks;
  // A named entry whose last block is a renewal is a renewal; any other named entry counts as a
  // creation.
  return !unansweredCreation(p) && !blocks.empty() && blocks.back().Transaction.Operation.Type == sigchain::TypeRenewal;
}

bool pendingCreation(const pendingGroup& p) { return !unansweredCreation(p) && !pendingRenewal(p); }

std::string pendingEntryKey(const pendingGroup& p) {
  // The hash of the last block is used whenever a block exists.
  if (!p.Contact.Sigchain.Blocks.empty()) return p.Contact.Sigchain.Blocks.back().Signature.Hash;
  const device* created = createdGroupDevice(p);
  // After forgetCreatedGroup, Group.DeviceId and the device ids are all empty, so
  // createdGroupDevice still finds the device and the key becomes its signing key's hash. With no
  // device, the key is empty.
  return created != nullptr ? created->SigningKey.GetHash() : std::string();
}

std::optional<pendingGroup> findPendingEntry(const currentDevice& d, std::string_view key) {
  // An empty key is rejected, so it never matches an entry that has neither blocks nor a device.
  if (key.empty()) return std::nullopt;
  auto it = std::ranges::find_if(d.PendingGroups, [&](const pendingGroup& p) { return pendingEntryKey(p) == key; });
  if (it == d.PendingGroups.end()) return std::nullopt;
  return *it;
}

bool chainStartsWithCreation(const contact& c, const pendingGroup& made) {
  const std::vector<sigchain::Block>& mine = made.Contact.Sigchain.Blocks;
  const std::vector<sigchain::Block>& theirs = c.Sigchain.Blocks;
  // An entry with no blocks starts no chain. A shorter stored chain cannot contain the prefix.
  if (mine.empty() || theirs.size() < mine.size()) return false;
  for (std::size_t i = 0; i < mine.size(); ++i) {
    if (theirs[i].Signature.Hash != mine[i].Signature.Hash) return false;
  }
  return true;
}

bool chainHoldsBlock(const std::vector<sigchain::Block>& chain, const sigchain::Block& block) {
  const std::int64_t position = block.Transaction.Position;
  // Only the first block at that position is compared. If the position is missing, the result is
  // false.
  auto at = std::ranges::find_if(chain, [&](const sigchain::Block& b) { return b.Transaction.Position == position; });
  return at != chain.end() && at->Signature.Hash == block.Signature.Hash;
}

bool holdsGroupKeys(const pendingGroup& p) {
  // Either private key still present counts as holding, so a half-cleared key still counts.
  return !p.Group.CurrentKey.SigningPrivateKey.IsEmpty() || !p.Group.CurrentKey.EncryptionPrivateKey.IsEmpty();
}

void dropGroupKeys(pendingGroup& p) {
  p.Group.CurrentKey.SigningPrivateKey = asymkey::PrivateKey();
  p.Group.CurrentKey.EncryptionPrivateKey = asymkey::PrivateKey();
  p.Group.OldKeys.clear();
}

void forgetCreatedGroup(pendingGroup& p) {
  // The name, the private keys and the device's public keys remain, which is what a retry is
  // matched by. Blocks are cleared, so pendingEntryKey falls back to the signing key hash.
  p.Group.Id.clear();
  p.Group.DeviceId.clear();
  p.Group.DeviceExpires = Time();
  p.Group.CurrentKey.MessageId.clear();
  p.Contact.Id.clear();
  p.Contact.Sigchain.Blocks.clear();
  for (device& d : p.Contact.Devices) d.Id.clear();
  p.Started = false;
}

bool groupLeftSince(const storage& stores, const pendingGroup& p) {
  // The group is looked up by its id, so an entry without keys leaves once no group is stored
  // under that id.
  return !holdsGroupKeys(p) && !stores.groups.contains(p.Group.Id);
}

const device* createdGroupDevice(const pendingGroup& made) {
  // Matches on device::Id. Two empty ids match each other.
  auto it = std::ranges::find(made.Contact.Devices, made.Group.DeviceId, &device::Id);
  return it == made.Contact.Devices.end() ? nullptr : &*it;
}

bool entryHasPair(const pendingGroup& p, const asymkey::PublicKey& encryption, const asymkey::PublicKey& signing) {
  const device* created = createdGroupDevice(p);
  if (created == nullptr) return false;
  const std::string& s = created->SigningKey.GetHash();
  const std::string& e = created->EncryptionKey.GetHash();
  // Empty hashes are rejected, so a key with an empty hash never matches another such key.
  return !s.empty() && !e.empty() && s == signing.GetHash() && e == encryption.GetHash();
}

bool generationIsPair(const groupKey& k, const asymkey::PublicKey& encryption, const asymkey::PublicKey& signing) {
  // Both private keys must be present. Their public halves are then compared by hash.
  return !k.SigningPrivateKey.IsEmpty() && !k.EncryptionPrivateKey.IsEmpty() &&
         k.SigningPrivateKey.Public().GetHash() == signing.GetHash() &&
         k.EncryptionPrivateKey.Public().GetHash() == encryption.GetHash();
}

bool groupHoldsPair(const group& g, const pendingGroup& made) {
  const device* created = createdGroupDevice(made);
  if (created == nullptr) return false;
  auto same = [&](const groupKey& k) { return generationIsPair(k, created->EncryptionKey, created->SigningKey); };
  // A pair found among the old generations counts as well, since the group's key may have been
  // rotated after creation.
  return same(g.CurrentKey) || std::ranges::any_of(g.OldKeys, same);
}

bool runningCallHolds(const pendingGroup& p, const keysInFlight& flying) {
  const device* pair = createdGroupDevice(p);
  // A match on either half of the pair counts as held.
  return pair != nullptr && (flying.brings(pair->SigningKey) || flying.brings(pair->EncryptionKey));
}

bool heldBy(const pendingGroup& p, const keysInFlight::Hold& own) {
  const device* pair = createdGroupDevice(p);
  return pair != nullptr && (own.covers(pair->SigningKey) || own.covers(pair->EncryptionKey));
}

bool boundPendingGroups(currentDevice& d, std::vector<std::string>& bounded, const keysInFlight& flying) {
  std::vector<pendingGroup>& list = d.PendingGroups;
  // What running calls hold is neither counted nor dropped (told once per
  // entry), nor is what an earlier bound dropped counted again.
  std::vector<bool> passed(list.size());
  // An entry held by a running call is marked once here and is never counted or dropped by either
  // bound below.
  for (std::size_t i = 0; i < list.size(); ++i) passed[i] = runningCallHolds(list[i], flying);
  std::vector<bool> leaving(list.size(), false);
  auto bound = [&](auto kind, std::size_t kept) {
    // An entry already marked as leaving by the first bound is not counted again by the second.
    auto counted = [&](std::size_t i) { return !passed[i] && !leaving[i] && kind(list[i]); };
    std::size_t n = 0;
    for (std::size_t i = 0; i < list.size(); ++i) n += counted(i) ? 1 : 0;
    // The list is in the order the entries were sent (a creation whose
    // answer was lost moves last once that is known): the oldest leave first.
    for (std::size_t i = 0; n > kept && i < list.size(); ++i) {
      if (!counted(i)) continue;
      // Unanswered creations have no id, so their quoted name is reported instead.
      bounded.push_back(unansweredCreation(list[i]) ? "\"" + list[i].Name + "\"" : list[i].Group.Id);
      leaving[i] = true;
      --n;
    }
  };
  bound([](const pendingGroup& p) { return !holdsGroupKeys(p); }, kKeptStoredGroups);
  // This second bound runs after the keyless bound, so it counts only unanswered creations that
  // are still kept.
  bound(unansweredCreation, kKeptUnansweredCreations);
  std::size_t kept = 0;
  // The list is compacted in place and stably, so the kept entries keep their order for later
  // bounds.
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (leaving[i]) continue;
    if (kept != i) list[kept] = std::move(list[i]);
    ++kept;
  }
  const bool dropped = kept < list.size();
  list.erase(list.begin() + static_cast<std::ptrdiff_t>(kept), list.end());
  return dropped;
}

bool settlePendingGroupList(currentDevice& d, const pendingGroupSettlement& s, std::vector<std::string>& bounded,
                            const keysInFlight& flying) {
  bool changed =
      std::erase_if(d.PendingGroups, [&](const pendingGroup& p) { return s.Leaving.contains(pendingEntryKey(p)); }) > 0;
  for (pendingGroup& p : d.PendingGroups) {
    // The key is read before the entry is changed, because forgetCreatedGroup and dropGroupKeys
    // change what pendingEntryKey returns.
    const std::string key = pendingEntryKey(p);
    if (s.Unanswered.contains(key)) {
      forgetCreatedGroup(p);
      changed = true;
      // A forgotten creation skips the Started and Stored steps below.
      continue;
    }
    if (!p.Started && (s.Started.contains(key) || s.Stored.contains(key))) {
      p.Started = true;
      changed = true;
    }
    // Started was set just above for entries in Stored, so an entry in Stored has its keys dropped
    // in the same pass.
    if (p.Started && holdsGroupKeys(p) && s.Stored.contains(key)) {
      dropGroupKeys(p);
      changed = true;
    }
  }
  // boundPendingGroups comes first in the ||, so the bounds are always applied, even when nothing
  // else changed.
  return boundPendingGroups(d, bounded, flying) || changed;
}

namespace {

// Whether `p` is the pending entry of the creation `made` (its blocks).
bool sameCreation(const pendingGroup& p, const pendingGroup& made) {
  // Requiring the same id and the creation's block prefix keeps a different entry with the same
  // group id from being taken for this one.
  return p.Group.Id == made.Group.Id && chainStartsWithCreation(p.Contact, made);
}

// One of `ids` this device holds, and what for.
struct Held {
  std::string Id;
  std::string What;
};
// Returns the first match. Checks run in this order: own user, own device, other pending
// creations, groups, then contacts.
std::optional<Held> heldAmong(storage& stores, const std::vector<std::string>& ids, const pendingGroup* made) {
  auto named = [&](const std::string& id) { return std::ranges::find(ids, id) != ids.end(); };
  // The records under the creation's own group id are checked by the caller.
  auto own = [&](const std::string& id) { return made != nullptr && id == made->Group.Id; };
  // Reads the current device by value, so the pending list is scanned from a copy.
  const currentDevice me = stores.currentDevice.get();
  if (named(me.UserId)) return Held{me.UserId, "its own user"};
  if (named(me.DeviceId)) return Held{me.DeviceId, "its own device"};
  for (const pendingGroup& p : me.PendingGroups) {
    // Only named creations are checked. Renewals and unanswered creations are skipped, as is this
    // creation's own entry.
    if (!pendingCreation(p) || (made != nullptr && sameCreation(p, *made))) continue;
    for (const std::string* id : {&p.Group.Id, &p.Group.DeviceId}) {
      if (named(*id)) return Held{*id, "the group " + p.Group.Id + ", whose creation is pending"};
    }
  }
  std::optional<Held> found = stores.groups.withShared([&](const groupsStorage::Map& all) -> std::optional<Held> {
    for (const auto& [groupId, g] : all) {
      // Records under the creation's own group id are skipped here; storeCreatedGroup checks that
      // those belong to it.
      if (own(groupId)) continue;
      if (named(groupId)) return Held{groupId, "the group " + groupId};
      if (named(g.DeviceId)) return Held{g.DeviceId, "the group " + groupId};
    }
    return std::nullopt;
  });
  if (found) return found;
  return stores.contacts.withShared([&](const contactsStorage::Map& all) -> std::optional<Held> {
    for (const auto& [contactId, c] : all) {
      if (own(contactId)) continue;
      if (named(contactId)) return Held{contactId, "the contact " + contactId};
      for (const device& d : c->Devices) {
        if (named(d.Id)) return Held{d.Id, "a device of the contact " + contactId};
      }
    }
    return std::nullopt;
  });
}

}  // namespace

Status checkNewGroupIds(storage& stores, const std::string& groupId, const std::string& deviceId,
                        const pendingGroup* made) {
  // If the server gave one id for both the group and its device, the group would share records
  // with its own device.
  if (groupId == deviceId) {
    return Fail(utils::ErrorNotUnique.AddDetails("the server named " + groupId + " for the new group and its device"));
  }
  // Both ids are passed together, so the stores are walked once.
  if (std::optional<Held> held = heldAmong(stores, {groupId, deviceId}, made)) {
    return Fail(utils::ErrorNotUnique.AddDetails(
        fmt::format("the server named {} for the new group, an id this device holds for {}", held->Id, held->What)));
  }
  return Ok();
}

Result<bool> storeCreatedGroup(storage& stores, const pendingGroup& made, const std::function<void()>& beforeStore) {
  const std::string& id = made.Group.Id;
  const std::shared_ptr<const contact> storedContact = stores.contacts.snapshot(id);
  // Its keys are what tells it (not its members, which may be many).
  const std::optional<group> storedGroup = stores.groups.getKeys(id);
  const char* other = nullptr;
  if (storedContact && !chainStartsWithCreation(*storedContact, made)) other = "contact";
  // If both records differ, "group" overwrites "contact" in the error.
  if (storedGroup && !groupHoldsPair(*storedGroup, made)) other = "group";
  if (other != nullptr) {
    return Fail(utils::ErrorNotUnique.AddDetails("the new group's id " + id + " names another " + other + " here"));
  }
  // Runs after the own-record checks. Records under the group id are then excluded from the
  // collision search.
  MORVA_TRY(checkNewGroupIds(stores, id, made.Group.DeviceId, &made));
  // An entry without keys has nothing to store, so it fails unless the group is already stored.
  if (!storedGroup && !holdsGroupKeys(made)) {
    return Fail(ErrorGroupsNotMember.AddDetails("the group " + id + " is no longer stored here"));
  }
  // Runs only after every check passed, just before the first write.
  if (beforeStore) beforeStore();
  if (!storedGroup) stores.groups.set(made.Group);
  if (!storedContact) stores.contacts.set(made.Contact);
  // True when at least one of the two records was added.
  return !storedGroup || !storedContact;
}

}  // namespace morva::sdk
