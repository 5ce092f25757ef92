// Group key retrieval and member refresh: contacts::retrieveGroupKeys and
// contacts::retrieveGroupInfo, run by search for a group the current user
// belongs to.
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
#include "sdk/state.hpp"
#include "utils/slices.hpp"

namespace morva::sdk {

namespace contacts {

namespace {

// The newest generation must hold the private halves of the keys that the
// group's validated chain names for its device; anything else would let the
// server hand out keys no member signed into the chain.
Status checkAgainstChain(const contact& groupContact, const std::string& groupDeviceId, const groupKey& newest) {
  const device* named = nullptr;
  for (const auto& d : groupContact.Devices) {
    if (d.Id == groupDeviceId) named = &d;
  }
  if (named == nullptr) {
    return Fail(ErrorSigchainIntegritySigchainMissingDevice.AddDetails("group device " + groupDeviceId));
  }
  if (newest.EncryptionPrivateKey.Public().GetHash() != named->EncryptionKey.GetHash()) {
    return Fail(ErrorSigchainIntegrityEncryptionKeyHash.AddDetails("group key generation " + newest.MessageId));
  }
  if (newest.SigningPrivateKey.Public().GetHash() != named->SigningKey.GetHash()) {
    return Fail(ErrorSigchainIntegritySigningKeyHash.AddDetails("group key generation " + newest.MessageId));
  }
  return Ok();
}

}  // namespace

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
  if (listed.DeviceKeys.empty()) return Ok();

  std::vector<groupKey> adopted;
  adopted.reserve(listed.DeviceKeys.size());
  for (const groupDeviceKey& generation : listed.DeviceKeys) {
    MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey k, keys::retrieveMessageKeyDirectOnly(state, generation.MessageId));
    groupKey key{.MessageId = generation.MessageId};
    MORVA_ASSIGN_OR_RETURN(key.EncryptionPrivateKey, decryptPrivateKey(k, generation.EncryptedEncryptionPrivateKey));
    MORVA_ASSIGN_OR_RETURN(key.SigningPrivateKey, decryptPrivateKey(k, generation.EncryptedSigningPrivateKey));
    adopted.push_back(std::move(key));
  }
  MORVA_TRY(checkAgainstChain(groupContact, groupDeviceId, adopted.back()));

  // Superseded generations go to the end of OldKeys, in order; none is dropped.
  const bool currentHoldsKeys = !record.CurrentKey.EncryptionPrivateKey.IsEmpty() ||
                                !record.CurrentKey.SigningPrivateKey.IsEmpty() ||
                                !record.CurrentKey.MessageId.empty();
  if (currentHoldsKeys) record.OldKeys.push_back(std::move(record.CurrentKey));
  for (std::size_t i = 0; i + 1 < adopted.size(); ++i) record.OldKeys.push_back(std::move(adopted[i]));
  record.CurrentKey = std::move(adopted.back());
  record.DeviceExpires = Time::FromUnixLocal(listed.DeviceKeys.back().KeyExpirationDate);

  state.store().groups.set(std::move(record));
  MORVA_TRY(state.saveGroups());
  return Ok();
}

}  // namespace contacts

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

  std::vector<std::string> chainMembers;
  for (auto it = groupContact.Sigchain.Blocks.rbegin(); it != groupContact.Sigchain.Blocks.rend(); ++it) {
    if (it->Transaction.Operation.Type == sigchain::TypeMembers) {
      if (it->Transaction.Operation.Members) chainMembers = *it->Transaction.Operation.Members;
      break;
    }
  }
  std::vector<std::string> listedIds;
  listedIds.reserve(listed.GroupMember.size());
  for (const auto& m : listed.GroupMember) listedIds.push_back(m.Id);
  if (!utils::SliceSameMembers(chainMembers, listedIds)) return Fail(ErrorGroupsMemberDifferFromSigchain);

  std::optional<group> stored = state.store().groups.get(groupContact.Id);
  if (!stored) return Fail(ErrorGroupsRetrieveInfoNoGroup);
  group updated = std::move(*stored);
  updated.Members.clear();
  for (const auto& m : listed.GroupMember) updated.Members.push_back(groupMember{.Id = m.Id, .IsAdmin = m.IsAdmin});

  const std::string me = state.currentUserId();
  bool stillMember = false;
  for (const auto& m : updated.Members) stillMember = stillMember || m.Id == me;
  if (stillMember) {
    state.store().groups.set(updated);
  } else {
    state.store().groups.del(updated.Id);
  }
  MORVA_TRY(state.saveGroups());
  return updated;
}

}  // namespace morva::sdk
