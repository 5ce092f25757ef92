/*
 * Finds whether an incoming key pair is already held on this device or is being brought in by
 * another running call. heldKeyPair runs one Search over the two keys' modulus hashes. It first
 * refuses a pair whose halves are one key, then walks the current device, the account's devices
 * and the groups, stopping at the first match and returning its reason text. keysInFlight keeps,
 * under its mutex, the hashes reserved by running calls, and each Hold removes its own hashes when
 * released. reserveNewKeyPair reserves before it checks the stores, so a second call handed the
 * same pair is refused even before the first call has stored it.
 */
#include "sdk/storage/held_keys.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <utility>
#include <vector>

#include "exported_identity/exported_identity.hpp"
#include "sdk/storage/pending_keys.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {

namespace {

// The walk over what the device holds, ended by the first held key that is
// one of the pair. A holder is named only once met (`holder(role)`, the
// role of the key it holds): a text made per held key would cost more than
// the comparisons.
class Search {
 public:
  // Keeps references to the hashes that GetModulusHash returns, not copies, so both keys must
  // outlive the Search.
  Search(const asymkey::PublicKey& encryption, const asymkey::PublicKey& signing, std::string_view label)
      : encryption_(encryption.GetModulusHash()), signing_(signing.GetModulusHash()), label_(label) {}

  // Whether the two are one key (then the reason says so).
  bool samePair() {
    // The empty check comes first because two empty hashes compare equal and would otherwise be
    // reported as one key.
    if (encryption_.empty() || encryption_ != signing_) return false;
    reason_ = fmt::format("the {} encryption and signing keys are one key", label_);
    return true;
  }

  // The holder text is built only on a match, so a walk formats at most one text. The reason names
  // the incoming key's role and the held key's role, e.g. "the pre-generated signing key is this
  // device's current encryption key". The encryption hash is compared first.
  template <class Holder>
  bool meets(const asymkey::PublicKey& held, std::string_view heldRole, const Holder& holder) {
    const std::string& hash = held.GetModulusHash();
    if (hash.empty()) return false;
    const char* role = hash == encryption_ ? "encryption" : hash == signing_ ? "signing" : nullptr;
    if (role == nullptr) return false;
    reason_ = fmt::format("the {} {} key is {}", label_, role, holder(heldRole));
    return true;
  }
  // Short-circuits: the held signing key is looked at only when the encryption key did not match.
  template <class Holder>
  bool meetsPair(const asymkey::PublicKey& encryption, const asymkey::PublicKey& signing, const Holder& holder) {
    return meets(encryption, "encryption", holder) || meets(signing, "signing", holder);
  }
  template <class Holder>
  bool meetsAny(const std::vector<asymkey::PrivateKey>& held, std::string_view heldRole, const Holder& holder) {
    for (const asymkey::PrivateKey& k : held) {
      if (meets(k.Public(), heldRole, holder)) return true;
    }
    return false;
  }

  // Qualified for rvalues because it moves the reason out, so it is called once, as
  // std::move(s).reason(), when the search is over.
  std::optional<std::string> reason() && { return std::move(reason_); }

 private:
  const std::string& encryption_;
  const std::string& signing_;
  std::string_view label_;
  std::optional<std::string> reason_;
};

// The walk order is current pair, pending pair, old encryption keys, then old signing keys. It
// stops at the first hit, so the reason names the earliest holder in that order.
bool inCurrentDevice(Search& s, const currentDevice& d) {
  auto current = [](std::string_view role) { return fmt::format("this device's current {} key", role); };
  auto pending = [](std::string_view role) {
    return fmt::format("this device's pending {} key (of a renewal whose outcome is not known yet)", role);
  };
  auto old = [](std::string_view role) { return fmt::format("an old {} key of this device", role); };
  return s.meetsPair(d.EncryptionPrivateKey.Public(), d.SigningPrivateKey.Public(), current) ||
         s.meetsPair(d.PendingEncryptionPrivateKey.Public(), d.PendingSigningPrivateKey.Public(), pending) ||
         s.meetsAny(d.OldEncryptionPrivateKeys, "encryption", old) ||
         s.meetsAny(d.OldSigningPrivateKeys, "signing", old);
}

// The devices this one made for the account: those still pending (their
// keys are in their identity only) and those the own chain names.
bool inAccountDevices(Search& s, const storage& stores, const currentDevice& d) {
  // Each pending sub-identity's keys are decoded from its BackupKey on every call; none are
  // cached.
  for (const pendingSubIdentity& p : d.PendingSubIdentities) {
    exported_identity::ExportedIdentity identity;
    // An identity that does not read holds no key anyone could use.
    if (!identity.UnmarshalBSON(p.BackupKey)) continue;
    auto holder = [&](std::string_view role) {
      return fmt::format("the {} key of the device {}, a sub-identity whose validation is pending", role, p.DeviceId);
    };
    if (s.meetsPair(identity.EncryptionKey.Public(), identity.SigningKey.Public(), holder)) return true;
  }
  // Without a user id there is no own contact to look up.
  if (d.UserId.empty()) return false;
  // The shared snapshot keeps this contact alive while it is walked, even if the store replaces it
  // meanwhile.
  const std::shared_ptr<const contact> own = stores.contacts.snapshot(d.UserId);
  if (!own) return false;
  for (const device& dev : own->Devices) {
    auto holder = [&](std::string_view role) {
      return fmt::format("the {} key of the device {} of this account", role, dev.Id);
    };
    if (s.meetsPair(dev.EncryptionKey, dev.SigningKey, holder)) return true;
  }
  return false;
}

// Pending entries are checked through their contact's public device keys, because a started entry
// may have dropped its private keys. An empty ownEntry skips no entry. Stored groups are walked
// under the store's shared access, and the lambda's result is the walk's result.
bool inGroups(Search& s, const storage& stores, const currentDevice& d, std::string_view ownEntry) {
  for (const pendingGroup& p : d.PendingGroups) {
    if (!ownEntry.empty() && pendingEntryKey(p) == ownEntry) continue;
    // The contact keeps the group device's public keys for as long as the
    // entry waits, whether or not it still holds the private ones.
    auto holder = [&](std::string_view role) {
      // An unanswered creation has no group id, so its reason names the group by Name instead.
      if (unansweredCreation(p)) {
        return fmt::format("the {} key of a creation of the group \"{}\" whose answer was lost", role, p.Name);
      }
      if (pendingRenewal(p)) {
        return fmt::format("the {} key of a renewal of the group {} whose outcome is not known yet", role, p.Group.Id);
      }
      return fmt::format("the {} key of the group {}, whose creation is pending", role, p.Group.Id);
    };
    for (const device& dev : p.Contact.Devices) {
      if (s.meetsPair(dev.EncryptionKey, dev.SigningKey, holder)) return true;
    }
  }
  return stores.groups.withShared([&](const groupsStorage::Map& all) {
    for (const auto& [id, g] : all) {
      auto current = [&](std::string_view role) { return fmt::format("the current {} key of the group {}", role, id); };
      auto old = [&](std::string_view role) { return fmt::format("an old {} key of the group {}", role, id); };
      if (s.meetsPair(g.CurrentKey.EncryptionPrivateKey.Public(), g.CurrentKey.SigningPrivateKey.Public(), current)) {
        return true;
      }
      for (const groupKey& k : g.OldKeys) {
        if (s.meetsPair(k.EncryptionPrivateKey.Public(), k.SigningPrivateKey.Public(), old)) return true;
      }
    }
    return false;
  });
}

}  // namespace

// samePair is decided before any store is read. One snapshot of the current device is taken and
// shared by all three walks, so they see one version of it.
std::optional<std::string> heldKeyPair(const storage& stores, const asymkey::PublicKey& encryption,
                                       const asymkey::PublicKey& signing, std::string_view label,
                                       std::string_view ownEntry) {
  Search s(encryption, signing, label);
  if (s.samePair()) return std::move(s).reason();
  const std::shared_ptr<const currentDevice> d = stores.currentDevice.snapshot();
  if (inCurrentDevice(s, *d) || inAccountDevices(s, stores, *d) || inGroups(s, stores, *d, ownEntry)) {
    return std::move(s).reason();
  }
  return std::nullopt;
}

// Always labels the pair "pre-generated".
Status checkNewKeyPair(const storage& stores, const asymkey::PublicKey& encryption, const asymkey::PublicKey& signing,
                       std::string_view ownEntry) {
  if (std::optional<std::string> held = heldKeyPair(stores, encryption, signing, "pre-generated", ownEntry)) {
    return Fail(utils::ErrorNotUnique.AddDetails(*held));
  }
  return Ok();
}

// The source's owner is set to null, so its destructor releases nothing.
keysInFlight::Hold::Hold(Hold&& other) noexcept
    : owner_(std::exchange(other.owner_, nullptr)), hashes_(std::move(other.hashes_)) {}

// Releases this hold's own hashes before taking over the other's. The self-move check stops a hold
// from releasing the hashes it is about to keep.
keysInFlight::Hold& keysInFlight::Hold::operator=(Hold&& other) noexcept {
  if (this != &other) {
    release();
    owner_ = std::exchange(other.owner_, nullptr);
    hashes_ = std::move(other.hashes_);
  }
  return *this;
}

keysInFlight::Hold::~Hold() { release(); }

// Takes the owner's mutex. Clearing owner_ makes a second release, such as the destructor after an
// explicit move-assign, do nothing.
void keysInFlight::Hold::release() {
  if (owner_ == nullptr) return;
  std::lock_guard guard(owner_->mu_);
  for (const std::string& h : hashes_) owner_->hashes_.erase(h);
  owner_ = nullptr;
  hashes_.clear();
}

// A hold made by reserve has at most two hashes, so a linear search is enough.
bool keysInFlight::Hold::covers(const asymkey::PublicKey& key) const {
  const std::string& hash = key.GetModulusHash();
  return !hash.empty() && std::ranges::find(hashes_, hash) != hashes_.end();
}

// A key with an empty hash is never reported as brought in.
bool keysInFlight::brings(const asymkey::PublicKey& key) const {
  const std::string& hash = key.GetModulusHash();
  if (hash.empty()) return false;
  std::lock_guard guard(mu_);
  return hashes_.contains(hash);
}

// The whole check-and-insert runs under one lock, so a reservation adds both keys or neither.
// Example: if the encryption hash is new but the signing hash is already reserved, the encryption
// hash is inserted, then erased again, and NOT_UNIQUE is returned.
Result<keysInFlight::Hold> keysInFlight::reserve(const asymkey::PublicKey& encryption,
                                                 const asymkey::PublicKey& signing, std::string_view label) {
  Hold hold;
  std::lock_guard guard(mu_);
  for (const auto& [role, key] : {std::pair{"encryption", &encryption}, std::pair{"signing", &signing}}) {
    const std::string& hash = key->GetModulusHash();
    // One key given as both halves is reserved once; the check that follows
    // refuses it for what it is.
    if (hash.empty() || std::ranges::find(hold.hashes_, hash) != hold.hashes_.end()) continue;
    if (hashes_.contains(hash)) {
      // What this call reserved so far goes back (the hold is released
      // after the guard, so it is emptied here).
      for (const std::string& h : hold.hashes_) hashes_.erase(h);
      hold.hashes_.clear();
      return Fail(utils::ErrorNotUnique.AddDetails(
          fmt::format("the {} {} key is brought in by another call running on this instance", label, role)));
    }
    hashes_.insert(hash);
    hold.hashes_.push_back(hash);
  }
  // owner_ is set only after both keys succeed, so a hold returned empty on failure never touches
  // the set.
  hold.owner_ = this;
  return hold;
}

// On a failure after the reservation, the hold is destroyed on return, which gives the reservation
// back. No ownEntry is passed, so every pending group entry counts.
Result<keysInFlight::Hold> reserveNewKeyPair(const storage& stores, keysInFlight& flying,
                                             const asymkey::PublicKey& encryption, const asymkey::PublicKey& signing,
                                             std::string_view label) {
  MORVA_ASSIGN_OR_RETURN(keysInFlight::Hold hold, flying.reserve(encryption, signing, label));
  if (std::optional<std::string> held = heldKeyPair(stores, encryption, signing, label)) {
    return Fail(utils::ErrorNotUnique.AddDetails(*held));
  }
  return hold;
}

}  // namespace morva::sdk
