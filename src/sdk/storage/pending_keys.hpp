// A renewal's keys, or a new device's identity, between the moment they are
// stored and the moment the outcome is known. The server may apply a renewal
// or a device validation whose answer never arrives: the keys are written as
// pending before the request goes, and the own chain decides later whether
// they became the device's keys (or a device of the account).
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "sdk/storage/models.hpp"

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
// does not validate).
ChainKeysSeen readChainKeys(const currentDevice& d, const contact& own);

// The pending keys become the current ones (the current ones go to the old
// lists); the expiry is the chain's.
void promotePendingKeys(currentDevice& d, std::int64_t expireAt);
void dropPendingKeys(currentDevice& d);

// Settles `d` against `own`'s chain: promoted when it holds the pending keys,
// dropped when it holds the current ones. True when `d` changed.
bool settlePendingKeys(currentDevice& d, const contact& own);

// Whether `own`'s chain names the device of `p` with the keys of its
// identity (false when the chain does not validate or the identity does not
// read).
bool chainHoldsSubIdentity(const pendingSubIdentity& p, const contact& own);
// Drops the pending sub-identities that `own`'s chain does not hold: their
// validation never happened. True when any was dropped.
bool dropUnknownSubIdentities(currentDevice& d, const contact& own);
// Removes the pending sub-identity of `deviceId`; true when there was one.
bool removePendingSubIdentity(currentDevice& d, std::string_view deviceId);

}  // namespace morva::sdk
