// What the contacts operations share (used by src/sdk/contacts/*.cpp only).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/contacts/contacts.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/storage/models.hpp"

namespace morva::sdk::contacts {

// searchUnlocked, with the contact as the store holds it (shared, never
// copied); null when the user's team is disabled.
Result<std::shared_ptr<const contact>> searchShared(State& state, const std::string& id, bool forceUpdate,
                                                    bool retryOnMismatch);

// A contact as a log field: its JSON form (public keys and chain only).
std::string renderContact(const contact* c);

// Whether signature.hash of the contact's last block is `hash` (an empty
// chain has none), without copying it.
inline bool lastHashIs(const contact& c, std::string_view hash) {
  return !c.Sigchain.Blocks.empty() && c.Sigchain.Blocks.back().Signature.Hash == hash;
}

// The adoption of retrieveGroupKeys, against a given (validated) group
// contact: search calls it before the contact is stored.
Status retrieveGroupKeysFor(State& state, const contact& groupContact, const std::string& groupDeviceId);

// The members listed by the last "members" block of the group's chain (none
// when it has no such block).
std::vector<std::string> chainMembers(const contact& groupContact);

// For a stored group contact the server reports unchanged: the group record
// is brought back in step with the chain when it is not (no record while the
// chain lists the current user, a current key that is not the chain's, a
// member list that is not the chain's). A change the server applied whose
// local write failed, or whose answer was lost after the contact was
// written, leaves such a record; the chain no longer moves, so the refresh
// of a changed chain would never run for it. No request when in step; a
// failure is logged (the next refresh tries again).
void resyncGroup(State& state, const contact& groupContact);

}  // namespace morva::sdk::contacts
