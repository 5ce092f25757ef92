// A renewal's keys, a new device's identity, or a new group, between the
// moment they are stored and the moment the outcome is known. The server may
// apply a renewal or a device validation whose answer never arrives: the keys
// are written as pending before the request goes, and the own chain decides
// later whether they became the device's keys (or a device of the account).
// A group whose chain start's outcome was not known waits the same way, and
// its chain decides.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sdk/sigchain/sigchain.hpp"
#include "sdk/storage/held_keys.hpp"
#include "sdk/storage/models.hpp"
#include "sdk/storage/stores.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {

inline bool hasPendingKeys(const currentDevice& d) { return !d.PendingSigningPrivateKey.IsEmpty(); }

// What the own chain says of the device's keys.
enum class ChainKeys {
  Pending,  // the chain's last keys for the device are the pending ones
  Current,  // they are the current ones
  Other,    // neither (or the device is not in the chain)
};
struct ChainKeysSeen {
  ChainKeys Keys = ChainKeys::Other;
  std::int64_t ExpireAt = 0;  // of the chain's last keys for the device
};
// The own contact's stored chain read for `d`'s device (Other when the chain
// does not validate). The forms over a validated chain's result make no
// validation, for a caller that holds the change lock.
ChainKeysSeen readChainKeys(const currentDevice& d, const contact& own);
ChainKeysSeen readChainKeys(const currentDevice& d, const sigchain::CheckSigchainTransactionsResult& chain);

// The pending keys become the current ones (the current ones go to the old
// lists); the expiry is the chain's.
void promotePendingKeys(currentDevice& d, std::int64_t expireAt);
// A renewal to `signing` that the server accepted: its keys, pending in
// `d`, are made current with the chain's expiry `expireAt`; when a login made
// them current meanwhile, only the expiry is set. False when `d` holds them
// neither way.
bool adoptRenewedKeys(currentDevice& d, const asymkey::PrivateKey& signing, std::int64_t expireAt);
void dropPendingKeys(currentDevice& d);

// Settles `d` against `own`'s chain: promoted when it holds the pending keys,
// dropped when it holds the current ones. True when `d` changed.
bool settlePendingKeys(currentDevice& d, const contact& own);
bool settlePendingKeys(currentDevice& d, const sigchain::CheckSigchainTransactionsResult& chain);

// Whether `own`'s chain names the device of `p` with the keys of its
// identity (false when the chain does not validate or the identity does not
// read).
bool chainHoldsSubIdentity(const pendingSubIdentity& p, const contact& own);
// Drops the pending sub-identities that `own`'s chain does not hold: their
// validation never happened. True when any was dropped.
bool dropUnknownSubIdentities(currentDevice& d, const contact& own);
bool dropUnknownSubIdentities(currentDevice& d, const sigchain::CheckSigchainTransactionsResult& chain);
// Removes the pending sub-identity of `deviceId`; true when there was one.
bool removePendingSubIdentity(currentDevice& d, std::string_view deviceId);

// The three kinds of pending group entry (sdk::pendingGroup).
bool unansweredCreation(const pendingGroup& p);  // a creation whose first answer was lost
bool pendingRenewal(const pendingGroup& p);      // a renewal to a caller's pair
bool pendingCreation(const pendingGroup& p);     // a creation that names its group
// What tells one entry from another: its last block (a creation's member
// list, a renewal), or, for a creation whose first answer was lost, its
// pair's signing key (a pair is held by one entry at most).
std::string pendingEntryKey(const pendingGroup& p);
// The entry of `d` under `key`, none when there is none.
std::optional<pendingGroup> findPendingEntry(const currentDevice& d, std::string_view key);

// Whether `c`'s chain starts with the two blocks the group creation `made`
// sent (its creation and its first member list).
bool chainStartsWithCreation(const contact& c, const pendingGroup& made);
// Whether the block `chain` has at `block`'s position is `block` (by its
// hash): a chain read from the server or a stored contact's.
bool chainHoldsBlock(const std::vector<sigchain::Block>& chain, const sigchain::Block& block);

// Whether the entry still holds the new group's private keys. An entry whose
// group and contact are on disk drops them (dropGroupKeys): what a retry is
// matched by (name, members and admins, the keys' public halves in its
// contact's device) and what proves a stored group is its own (ids, blocks,
// public keys) is all it keeps while it waits for that retry.
bool holdsGroupKeys(const pendingGroup& p);
void dropGroupKeys(pendingGroup& p);
// A creation whose group record the server made (with the caller's pair,
// sealed for the members) but whose chain it never started: the record
// cannot be used, and the entry waits for a retry as one whose first answer
// was lost.
void forgetCreatedGroup(pendingGroup& p);
// An entry without its keys whose group this device no longer stores (it was
// removed from the group, or the group's team disabled since): there is
// nothing left to hand back, and it leaves the list.
bool groupLeftSince(const storage& stores, const pendingGroup& p);
// The group device `made`'s contact names (null when it names none).
const device* createdGroupDevice(const pendingGroup& made);
// Whether `p`'s group device has the pair `encryption`, `signing` (compared
// by the public keys' hashes, so that an entry without its private keys
// still tells).
bool entryHasPair(const pendingGroup& p, const asymkey::PublicKey& encryption, const asymkey::PublicKey& signing);
// Whether the generation `k` (its private keys held) is the pair
// `encryption`, `signing`, by the public keys' hashes.
bool generationIsPair(const groupKey& k, const asymkey::PublicKey& encryption, const asymkey::PublicKey& signing);
// Whether `g` holds the key pair of `made`'s group device, as its current
// generation or an older one (generationIsPair).
bool groupHoldsPair(const group& g, const pendingGroup& made);

// Whether a running call holds `p`: it brings in `p`'s pair (`flying`), as
// the call that wrote the entry or as one repeating it, and reserved it
// before it read the list. Such an entry is that call's alone: no bound
// counts or drops it, and no other call settles or takes it.
bool runningCallHolds(const pendingGroup& p, const keysInFlight& flying);
// Whether `p`'s pair is the one `own` reserved.
bool heldBy(const pendingGroup& p, const keysInFlight::Hold& own);

// How many entries without their keys wait for a retry: beyond it the oldest
// leave first. An entry still holding its keys (its outcome unknown, or its
// group not on disk yet) never leaves for the bound, but for a creation
// whose first answer was lost: at most kKeptUnansweredCreations of those are
// kept, the one whose answer was known lost first leaving first (its pair is
// then free again here). Both
// bounds pass over what running calls hold (runningCallHolds): they count
// only entries whose outcome is known.
inline constexpr std::size_t kKeptStoredGroups = 8;
inline constexpr std::size_t kKeptUnansweredCreations = 8;

// The outcome of a settlement of the pending group creations, by entry key
// (pendingEntryKey).
struct pendingGroupSettlement {
  std::unordered_set<std::string> Started;     // seen started: marked so, keys kept
  std::unordered_set<std::string> Stored;      // of those, the ones whose records are on disk: keys dropped
  std::unordered_set<std::string> Leaving;     // leave the list
  std::unordered_set<std::string> Unanswered;  // chain never started, a caller's pair: forgetCreatedGroup
};
// Applies `s` to `d`'s list, then the bounds (boundPendingGroups). True when
// `d` changed.
bool settlePendingGroupList(currentDevice& d, const pendingGroupSettlement& s, std::vector<std::string>& bounded,
                            const keysInFlight& flying);
// The bounds of kept entries (kKeptStoredGroups, kKeptUnansweredCreations),
// the oldest leaving first, over the entries no running call holds
// (`flying`). The names of the groups that left are added to `bounded` (the
// group id, or the asked name of a creation whose answer was lost). True
// when any left. The caller holds the current device's change lock, which
// the calls that reserve an entry's pair hold while they look it up.
bool boundPendingGroups(currentDevice& d, std::vector<std::string>& bounded, const keysInFlight& flying);

// "NOT_UNIQUE", naming what holds it, when `groupId` or `deviceId` is an id
// this device holds: its own user or device, a pending group creation, a
// group or its device, a contact or one of its devices, or when both are one
// id. A server that named such an id would have the new group's keys and
// members stored under it, and whoever reads that one would read what is
// sealed for the new group. `made` is the creation being stored, whose own
// records do not count: its pending entry (the one with its blocks), and the
// group and contact stored under its group id (storeCreatedGroup checks that
// they are its own). The stores are walked once for both ids.
Status checkNewGroupIds(storage& stores, const std::string& groupId, const std::string& deviceId,
                        const pendingGroup* made = nullptr);

// Stores, in memory, the group and the group's contact of the creation
// `made`, each unless one is stored already. One stored already must be the
// creation's own (a refresh may have stored it first): the contact's chain
// starts with the creation's two blocks, the group holds the creation's key
// pair (compared by the public keys' hashes) as its current generation or an
// older one. Otherwise the id is held here by something else, and the server
// named it for the new group: "NOT_UNIQUE", and nothing is stored; the same
// when the group's device id is held (checkNewGroupIds). An entry without its
// keys cannot store its group: "GROUPS_NOT_MEMBER" when none is stored. True
// when a record was added (the caller writes the stores). The caller holds
// the contact locks of both new ids (one call), which refreshes hold when
// they store a group, and another creation storing a group named by either.
// `beforeStore`, when given, runs once the checks passed, just before the
// records are stored: a test holds the store step there.
Result<bool> storeCreatedGroup(storage& stores, const pendingGroup& made,
                               const std::function<void()>& beforeStore = nullptr);

}  // namespace morva::sdk
