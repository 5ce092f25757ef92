// A renewal's keys, a new device's identity, or a new group, between the
// moment they are stored and the moment the outcome is known. The server may
// apply a renewal or a device validation whose answer never arrives: the keys
// are written as pending before the request goes, and the own chain decides
// later whether they became the device's keys (or a device of the account).
// A group whose chain start's outcome was not known waits the same way, and
// its chain decides.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "sdk/sigchain/sigchain.hpp"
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

// Whether `c`'s chain starts with the two blocks the group creation `made`
// sent (its creation and its first member list).
bool chainStartsWithCreation(const contact& c, const pendingGroup& made);

// The pending group creations settled: those whose id is in `leaving`
// leave the list, those in `started` are marked started. True when `d`
// changed.
bool settlePendingGroupList(currentDevice& d, const std::unordered_set<std::string>& started,
                            const std::unordered_set<std::string>& leaving);

// Stores, in memory, the group and the group's contact of the creation
// `made`, each unless one is stored already. One stored already must be the
// creation's own (a refresh may have stored it first): the contact's chain
// starts with the creation's two blocks, the group holds the creation's key
// pair as its current generation or an older one. Otherwise the id is held
// here by something else, and the server named it for the new group:
// "NOT_UNIQUE", and nothing is stored. True when a record was added (the
// caller writes the stores). The caller holds the group id's contact lock,
// which refreshes hold when they store a group.
Result<bool> storeCreatedGroup(storage& stores, const pendingGroup& made);

}  // namespace morva::sdk
