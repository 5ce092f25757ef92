// The contacts operations of an SDK instance: search, chain refresh,
// contacts refresh, chain hashes and the refresh of a group's keys and
// members (src/sdk/contacts/). "Unlocked" operations run under the caller's
// shared hold of the current-device lock and its hold of the ids' locks in
// contactsLockGroup; the others take what they say.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sdk/instance/state.hpp"
#include "sdk/storage/models.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {

// Results of the contacts refresh and of the two chain-hash queries.
// The contacts are the store's snapshots (never changed; a later refresh
// replaces the stored one, not these).
struct updatedContacts {
  std::vector<std::shared_ptr<const contact>> Contacts;  // known first, then new ones, each in input order
  int RemovedCount = 0;                                  // users found with their team disabled
};

struct GetSigchainResponse {
  std::string Hash;           // signature.hash of the block
  std::int64_t Position = 0;  // the block's position
};

struct CheckSigchainResponse {
  bool Found = false;
  std::int64_t Position = 0;      // where it was found; 0 when not found
  std::int64_t LastPosition = 0;  // position of the chain's last block
};

}  // namespace morva::sdk

namespace morva::sdk::contacts {

// Brings the contact `id` up to date: fetches the unknown part of its
// chain, validates the whole chain, checks the server's device list
// against it and stores the contact (for a group the current user belongs
// to, only after the group's keys and members were refreshed). Returns the
// contact, or none when the user's team is disabled (the contact is then
// forgotten). forceUpdate false returns a stored contact without a server
// call. With retryOnMismatch, a failure the chain's growth can explain (the
// search answer naming another last hash, a group's key generations or
// members disagreeing with the chain) reads the chain on from its last
// validated block and checks it again while it moved, four checks at most;
// a block that fails validation is never read again.
Result<std::optional<contact>> searchUnlocked(State& state, const std::string& id, bool forceUpdate,
                                              bool retryOnMismatch);
// The same after checkSdkState(account required), with id's contact lock
// held for the call (retryOnMismatch true). Needs the current-device lock
// held shared by the caller.
Result<std::optional<contact>> search(State& state, const std::string& id, bool forceUpdate);

// Refreshes the contacts of `ids`: one users-check request per ten stored
// contacts; only users whose chain changed and users not stored yet are
// searched. Known contacts come first (input order), then new ones; users
// whose team is disabled are left out and counted in RemovedCount.
Result<updatedContacts> getUpdatedContactsUnlocked(State& state, const std::vector<std::string>& ids);
// The same after checkSdkState(account required), "INVALID_UUID_SLICE" and
// "NOT_UNIQUE" checks, with every id's contact lock held for the call.
// Needs the current-device lock held shared by the caller.
Result<updatedContacts> getUpdatedContacts(State& state, const std::vector<std::string>& ids);
// One contact refreshed; "CONTACTS_CONTACT_REMOVED" when the user's team
// is disabled.
Result<contact> getUpdatedContactUnlocked(State& state, const std::string& id);

// Public: the hash of the block at `position` of the user's refreshed
// chain (negative: the last block); "CONTACTS_SIGCHAIN_OUT_OF_RANGE" past
// the end. Takes the current-device lock shared and the user's contact lock.
Result<GetSigchainResponse> GetSigchainHash(State& state, const std::string& userId, std::int64_t position);
// Public: whether `expectedHash` is the hash of the block at `position`
// (negative: of any block, the first match wins).
Result<CheckSigchainResponse> CheckSigchainHash(State& state, const std::string& userId,
                                                const std::string& expectedHash, std::int64_t position);

// Adopts the group's key generations newer than its stored current one
// (all or nothing); the newest must carry the keys the group's stored,
// validated chain names for `groupDeviceId`. Writes the groups store when
// something was adopted.
Status retrieveGroupKeys(State& state, const std::string& groupId, const std::string& groupDeviceId);
// Refreshes the stored group's member list from the server, checked
// against the chain's last "members" block; forgets the group when the
// current user is no longer listed. Returns the refreshed record.
Result<group> retrieveGroupInfo(State& state, const contact& groupContact);

// True when the error chain holds the server's answer for an unknown user:
// status 404 with the raw body exactly {"model":"TovanUser"}. Session
// creation turns such a refresh failure into "UNKNOWN_USER_ID".
bool isUnknownUserError(const Error& err);

}  // namespace morva::sdk::contacts
