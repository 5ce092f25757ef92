// Membership and admin changes of a group.
#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sdk/common/errors.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/groups/groups.hpp"
#include "sdk/groups/internal.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/keys/keys.hpp"
#include "sdk/state.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {

using groups_detail::contains;

namespace {

bool isMember(const group& g, const std::string& id) {
  for (const groupMember& m : g.Members) {
    if (m.Id == id) return true;
  }
  return false;
}

Status checkIds(const std::string& groupId, const std::vector<std::string>& first,
                const std::vector<std::string>& second) {
  MORVA_TRY(utils::CheckUUID(groupId));
  MORVA_TRY(utils::CheckUUIDSlice(first));
  MORVA_TRY(utils::CheckUUIDSlice(second));
  return Ok();
}

}  // namespace

Status AddGroupMembers(State& state, const std::string& groupId, const std::vector<std::string>& members,
                       const std::optional<std::vector<std::string>>& admins) {
  MORVA_ASSIGN_OR_RETURN(groups_detail::GroupHold hold, groups_detail::holdDevice(state));
  const std::vector<std::string> added = admins.value_or(std::vector<std::string>{});
  MORVA_TRY(checkIds(groupId, members, added));
  const groups_detail::IdLookup memberSet(members);
  for (const std::string& admin : added) {
    if (!memberSet.contains(admin)) return Fail(ErrorGroupsAddMembersAdminNotMember.AddDetails(admin));
  }
  if (memberSet.contains(groupId)) return Fail(ErrorGroupsGroupCannotBeMember);
  // The member refresh would refuse duplicates only after the group was
  // locked and refreshed.
  MORVA_TRY(utils::CheckSliceUnique(members));

  MORVA_TRY(groups_detail::holdGroup(state, hold, groupId, members));
  MORVA_ASSIGN_OR_RETURN(updatedContacts refreshed, contacts::getUpdatedContactsUnlocked(state, members));
  if (refreshed.RemovedCount != 0) return Fail(ErrorGroupsAddMembersRevokedUser);
  group& g = hold.record;
  const groups_detail::IdLookup current(g.Members);
  for (const std::string& id : members) {
    if (current.contains(id)) return Fail(ErrorGroupsAddMembersAlreadyInGroup.AddDetails(id));
  }

  std::vector<std::string> newList;
  newList.reserve(g.Members.size() + members.size());
  for (const groupMember& m : g.Members) newList.push_back(m.Id);
  newList.insert(newList.end(), members.begin(), members.end());
  addGroupMembersRequest request{.GroupId = groupId, .AddedAdmins = added};
  MORVA_ASSIGN_OR_RETURN(request.TransactionDataMembers, groups_detail::membersBlock(hold, newList));

  std::vector<const groupKey*> generations{&g.CurrentKey};
  for (const groupKey& old : g.OldKeys) generations.push_back(&old);
  for (const groupKey* generation : generations) {
    MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey k, keys::retrieveMessageKeyDirectOnly(state, generation->MessageId));
    const SecureBytes encoded = k.Encode();
    for (const auto& c : refreshed.Contacts) {
      emkAndId entry{.MessageId = generation->MessageId};
      MORVA_TRY(groups_detail::wrapForDevices(encoded, *c, entry.MessageKeys));
      request.EditedTovanUsersDeviceMessages[c->Id].push_back(std::move(entry));
    }
  }

  auto send = handleLocked(state, autoLogin(state, [&state](const addGroupMembersRequest& r) {
                             return state.apiClient().addGroupMembers(r);
                           }), 3);
  MORVA_TRY(send(request));

  const groups_detail::IdLookup adminSet(added);
  for (const std::string& id : members) g.Members.push_back(groupMember{.Id = id, .IsAdmin = adminSet.contains(id)});
  state.store().groups.set(std::move(g));
  groups_detail::keepBlock(hold, std::move(request.TransactionDataMembers), state);
  groups_detail::saveAfterServerChange(state, "AddGroupMembers", true);
  return Ok();
}

Status RemoveGroupMembers(State& state, const std::string& groupId, const std::vector<std::string>& members) {
  MORVA_ASSIGN_OR_RETURN(groups_detail::GroupHold hold, groups_detail::holdDevice(state));
  MORVA_TRY(checkIds(groupId, members, {}));
  MORVA_TRY(groups_detail::holdGroup(state, hold, groupId, {}));
  group& g = hold.record;
  for (const std::string& id : members) {
    if (!isMember(g, id)) return Fail(ErrorGroupsRemoveMembersNotInGroup);
  }
  std::vector<groupMember> remaining;
  std::vector<std::string> remainingIds;
  for (const groupMember& m : g.Members) {
    if (contains(members, m.Id)) continue;
    remaining.push_back(m);
    remainingIds.push_back(m.Id);
  }
  removeGroupMembersRequest request{.GroupId = groupId, .TovanUsersId = members};
  MORVA_ASSIGN_OR_RETURN(request.TransactionDataMembers, groups_detail::membersBlock(hold, remainingIds));

  auto send = handleLocked(state, autoLogin(state, [&state](const removeGroupMembersRequest& r) {
                             return state.apiClient().removeGroupMembers(r);
                           }), 3);
  MORVA_TRY(send(request));

  g.Members = std::move(remaining);
  state.store().groups.set(std::move(g));
  groups_detail::keepBlock(hold, std::move(request.TransactionDataMembers), state);
  groups_detail::saveAfterServerChange(state, "RemoveGroupMembers", true);
  return Ok();
}

Status SetGroupAdmins(State& state, const std::string& groupId, const std::vector<std::string>& toAdd,
                      const std::vector<std::string>& toRemove) {
  MORVA_ASSIGN_OR_RETURN(groups_detail::GroupHold hold, groups_detail::holdDevice(state));
  MORVA_TRY(checkIds(groupId, toAdd, toRemove));
  MORVA_TRY(groups_detail::holdGroup(state, hold, groupId, {}));
  group& g = hold.record;
  setGroupAdminsRequest request{.GroupId = groupId};
  for (const std::string& id : toAdd) {
    if (!isMember(g, id)) return Fail(ErrorGroupsSetAdminsAddedNotMember);
    request.Members.push_back(setGroupAdminsRequestElement{.Id = id, .IsAdmin = true});
  }
  for (const std::string& id : toRemove) {
    if (!isMember(g, id)) return Fail(ErrorGroupsSetAdminsRemovedNotMember);
    request.Members.push_back(setGroupAdminsRequestElement{.Id = id, .IsAdmin = false});
  }

  auto send = autoLogin(state, [&state](const setGroupAdminsRequest& r) { return state.apiClient().setGroupAdmins(r); });
  MORVA_TRY(send(request));

  // The last element naming a member decides its flag.
  std::map<std::string, bool> flags;
  for (const auto& e : request.Members) flags[e.Id] = e.IsAdmin;
  for (groupMember& m : g.Members) {
    if (auto it = flags.find(m.Id); it != flags.end()) m.IsAdmin = it->second;
  }
  state.store().groups.set(std::move(g));
  groups_detail::saveAfterServerChange(state, "SetGroupAdmins", false);
  return Ok();
}

}  // namespace morva::sdk
