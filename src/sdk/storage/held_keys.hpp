// Whether a key pair that enters from outside is new on this device.
//
// A pair the caller hands in (pre-generated for an account, a renewal, a
// sub-identity or a group; the new keys of a prepared renewal) becomes keys
// that others seal for: a group's private keys are sealed for every member's
// devices, a renewal's keys replace the device's. A pair this device already
// holds for something else would hand that something's secrets to whoever
// gets the new keys (a group made with the device's own keys gives its
// members the device's private keys), or renew nothing while reporting a
// renewal. Such a pair is refused before anything is sent. Public-key hashes
// are compared: every stored private key keeps its public half's hash, so
// the walk costs one comparison per held key.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "asymkey/asymkey.hpp"
#include "sdk/storage/models.hpp"
#include "sdk/storage/stores.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {

// A pending group creation that the calling operation retries: its keys are
// the call's own, not a reuse.
using RetriedCreation = std::function<bool(const pendingGroup&)>;

// Where this device already holds the public key of `encryption` or of
// `signing`, said as "the <label> signing key is this device's current
// signing key": the current device's current, pending and old keys, the keys
// of its pending sub-identities and of the own contact's devices, the
// current and old keys of every stored group, the keys of every pending
// group creation (but those `retried` claims). Also when the two are one
// key. None when both are new here.
std::optional<std::string> heldKeyPair(const storage& stores, const asymkey::PublicKey& encryption,
                                       const asymkey::PublicKey& signing, std::string_view label,
                                       const RetriedCreation& retried = {});

// heldKeyPair for a caller's pre-generated pair: "NOT_UNIQUE" with its
// reason, else Ok.
Status checkNewKeyPair(const storage& stores, const asymkey::PublicKey& encryption,
                       const asymkey::PublicKey& signing, const RetriedCreation& retried = {});

}  // namespace morva::sdk
