// Group key retrieval and member refresh: contacts::retrieveGroupKeys and
// contacts::retrieveGroupInfo, run by search for a group the current user
// belongs to.
#include <algorithm>
#include <ctime>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/common/errors.hpp"
#include "sdk/contacts/internal.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/keys/keys.hpp"
#include "sdk/keys/unwrap.hpp"
#include "sdk/instance/state.hpp"
#include "utils/slices.hpp"

namespace morva::sdk {

namespace contacts {

namespace {

// The newest generation must hold the private halves of the keys that the
// group's validated chain names for its device; anything else would let the
// server hand out keys no member signed into the chain.
Status checkAgainstChain(const contact& groupContact, const std::string& groupDeviceId, const groupKey& newest) {
  // There is no break, so if several devices carry the id, the last one in the list is the one
  // checked.
  const device* named = nullptr;
  for (const auto& d : groupContact.Devices) {
    if (d.Id == groupDeviceId) named = &d;
  }
  if (named == nullptr) {
    return Fail(ErrorSigchainIntegritySigchainMissingDevice.AddDetails("group device " + groupDeviceId));
  }
  // The public halves of the newest private keys are compared by hash with the keys the chain
  // names. The encryption key is checked before the signing key, so it is the one reported when
  // both differ.
  if (newest.EncryptionPrivateKey.Public().GetHash() != named->EncryptionKey.GetHash()) {
    return Fail(ErrorSigchainIntegrityEncryptionKeyHash.AddDetails("group key generation " + newest.MessageId));
  }
  if (newest.SigningPrivateKey.Public().GetHash() != named->SigningKey.GetHash()) {
    return Fail(ErrorSigchainIntegritySigningKeyHash.AddDetails("group key generation " + newest.MessageId));
  }
  return Ok();
}

}  // namespace

// A group with no stored record starts from an empty one that holds only the group and device ids.
// Its current key then has an empty message id, and that is what the request carries as the point
// to list after.
Status retrieveGroupKeysFor(State& state, const contact& groupContact, const std::string& groupDeviceId) {
  const std::string& groupId = groupContact.Id;
  std::optional<group> stored = state.store().groups.get(groupId);
  group record = stored ? std::move(*stored) : group{};
  if (!stored) {
    record.Id = groupId;
    record.DeviceId = groupDeviceId;
  }

  auto list = autoLogin(state, [&state](const listGroupDevicesRequest& r) { return state.apiClient().listGroupDevices(r); });
  MORVA_ASSIGN_OR_RETURN(listGroupDevicesResponse listed,
                         list(listGroupDevicesRequest{.GroupId = groupId, .AfterMessage = record.CurrentKey.MessageId}));
  // When no newer generation is listed, the record is neither changed nor written.
  if (listed.DeviceKeys.empty()) return Ok();

  std::vector<groupKey> adopted;
  adopted.reserve(listed.DeviceKeys.size());
  for (const groupDeviceKey& generation : listed.DeviceKeys) {
    // Every generation's message key and both of its private keys must be recovered before the
    // record is touched; any failure returns with the stored group unchanged, so adoption is all
    // or nothing.
    MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey k, keys::retrieveMessageKeyDirectOnly(state, generation.MessageId));
    groupKey key{.MessageId = generation.MessageId};
    MORVA_ASSIGN_OR_RETURN(key.EncryptionPrivateKey, keys::decryptPrivateKey(k, generation.EncryptedEncryptionPrivateKey));
    MORVA_ASSIGN_OR_RETURN(key.SigningPrivateKey, keys::decryptPrivateKey(k, generation.EncryptedSigningPrivateKey));
    adopted.push_back(std::move(key));
  }
  MORVA_TRY(checkAgainstChain(groupContact, groupDeviceId, adopted.back()));

  // Superseded generations go to the end of OldKeys, in order; none is dropped.
  const bool currentHoldsKeys = !record.CurrentKey.EncryptionPrivateKey.IsEmpty() ||
                                !record.CurrentKey.SigningPrivateKey.IsEmpty() ||
                                !record.CurrentKey.MessageId.empty();
  // A current key with no keys and no message id, as in a fresh record, is not kept. Example: a
  // stored current G1 with G2 and G3 listed leaves OldKeys ending with G1, G2, and G3 becomes
  // current.
  if (currentHoldsKeys) record.OldKeys.push_back(std::move(record.CurrentKey));
  for (std::size_t i = 0; i + 1 < adopted.size(); ++i) record.OldKeys.push_back(std::move(adopted[i]));
  record.CurrentKey = std::move(adopted.back());
  record.DeviceExpires = Time::FromUnixLocal(listed.DeviceKeys.back().KeyExpirationDate);

  state.store().groups.set(std::move(record));
  // The record is set in memory before the write, so a failed write is returned while memory
  // already holds the new keys.
  MORVA_TRY(state.saveGroups());
  return Ok();
}

// Gives the members of the chain's last "members" block; a block with no member list, or no such
// block at all, gives an empty list.
std::vector<std::string> chainMembers(const contact& groupContact) {
  for (auto it = groupContact.Sigchain.Blocks.rbegin(); it != groupContact.Sigchain.Blocks.rend(); ++it) {
    if (it->Transaction.Operation.Type == sigchain::TypeMembers) {
      return it->Transaction.Operation.Members.value_or(std::vector<std::string>{});
    }
  }
  return {};
}

namespace {

// Whether the chain counts `id` among the group's members, as its validation
// does: added by "members" blocks, taken out by "server-remove-members" ones.
bool chainCountsMember(const contact& groupContact, const std::string& id) {
  // Blocks whose list does not name the id are skipped whatever their type. Example: added by a
  // "members" block, then taken out by "server-remove-members", gives false; a later "members"
  // block naming it again gives true.
  bool member = false;
  for (const sigchain::Block& b : groupContact.Sigchain.Blocks) {
    const sigchain::Operation& op = b.Transaction.Operation;
    if (!op.Members || std::find(op.Members->begin(), op.Members->end(), id) == op.Members->end()) continue;
    if (op.Type == sigchain::TypeMembers) member = true;
    if (op.Type == sigchain::TypeServerRemoveMembers) member = false;
  }
  return member;
}

}  // namespace

void resyncGroup(State& state, const contact& groupContact) {
  const std::string me = state.currentUserId();
  // There is nothing to resync without a current user, without a group device, or when the chain
  // does not count the current user as a member.
  if (me.empty() || groupContact.Devices.empty() || !chainCountsMember(groupContact, me)) return;
  const std::vector<std::string> listed = chainMembers(groupContact);
  const device& groupDevice = groupContact.Devices.front();
  std::optional<group> stored = state.store().groups.get(groupContact.Id);
  // Keys count as in step when the stored current encryption key's public half hashes like the
  // first device's encryption key; signing keys are not compared here.
  const bool keysInStep = stored && !stored->CurrentKey.EncryptionPrivateKey.IsEmpty() &&
                          stored->CurrentKey.EncryptionPrivateKey.Public().GetHash() == groupDevice.EncryptionKey.GetHash();
  bool membersInStep = false;
  if (stored) {
    std::vector<std::string> ids;
    ids.reserve(stored->Members.size());
    for (const groupMember& m : stored->Members) ids.push_back(m.Id);
    membersInStep = utils::SliceSameMembers(listed, ids);
  }
  if (keysInStep && membersInStep) return;
  // The refresh that asked for the contact only needs its public keys: a
  // failed resync is tried again by the next refresh, and the operation that
  // needs the group's keys fails on its own for want of them.
  Status st = keysInStep ? Ok() : retrieveGroupKeysFor(state, groupContact, groupDevice.Id);
  // The member refresh runs only when the keys were already in step or were retrieved without
  // error; either failure is logged at warn level and not returned.
  if (st) {
    if (auto info = retrieveGroupInfo(state, groupContact); !info) st = Forward(info.error());
  }
  if (!st) {
    LogFields(state.logger(), spdlog::level::warn, "GetUpdatedContacts: the group record could not be resynced",
              {{"id", groupContact.Id}, {"error", st.error().Text()}});
  }
}

}  // namespace contacts

// Needs the group's contact in the store, whose chain checkAgainstChain reads; without it, the
// missing-device integrity error names the group.
Status contacts::retrieveGroupKeys(State& state, const std::string& groupId, const std::string& groupDeviceId) {
  std::optional<contact> groupContact = state.store().contacts.get(groupId);
  if (!groupContact) {
    return Fail(ErrorSigchainIntegritySigchainMissingDevice.AddDetails("no validated chain for group " + groupId));
  }
  MORVA_TRY(contacts::retrieveGroupKeysFor(state, *groupContact, groupDeviceId));
  return Ok();
}

Result<group> contacts::retrieveGroupInfo(State& state, const contact& groupContact) {
  auto list = autoLogin(state, [&state](const listGroupMembersRequest& r) { return state.apiClient().listGroupMembers(r); });
  MORVA_ASSIGN_OR_RETURN(listGroupMembersResponse listed,
                         list(listGroupMembersRequest{.GroupId = groupContact.Id, .PageSize = 0}));

  std::vector<std::string> listedIds;
  listedIds.reserve(listed.GroupMember.size());
  for (const auto& m : listed.GroupMember) listedIds.push_back(m.Id);
  // The server's ids must pass utils::SliceSameMembers against the chain's last "members" block,
  // else the stored record is left as it was.
  if (!utils::SliceSameMembers(contacts::chainMembers(groupContact), listedIds)) {
    return Fail(ErrorGroupsMemberDifferFromSigchain);
  }

  std::optional<group> stored = state.store().groups.get(groupContact.Id);
  // Only an existing record is updated; this step never creates one.
  if (!stored) return Fail(ErrorGroupsRetrieveInfoNoGroup);
  group updated = std::move(*stored);
  updated.Members.clear();
  for (const auto& m : listed.GroupMember) updated.Members.push_back(groupMember{.Id = m.Id, .IsAdmin = m.IsAdmin});

  const std::string me = state.currentUserId();
  bool stillMember = false;
  for (const auto& m : updated.Members) stillMember = stillMember || m.Id == me;
  // A list without the current user deletes the group record; the groups store is written in both
  // cases.
  if (stillMember) {
    state.store().groups.set(updated);
  } else {
    state.store().groups.del(updated.Id);
  }
  MORVA_TRY(state.saveGroups());
  return updated;
}

}  // namespace morva::sdk
