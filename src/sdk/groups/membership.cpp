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
#include "sdk/common/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/keys/keys.hpp"
#include "sdk/instance/state.hpp"
#include "utils/slices.hpp"
#include "utils/validators.hpp"

namespace morva::sdk::groups {


namespace {

// Linear scan of the stored member list. It answers true at the first member whose id matches.
bool isMember(const group& g, const std::string& id) {
  for (const groupMember& m : g.Members) {
    if (m.Id == id) return true;
  }
  return false;
}

// Every id must be a UUID: first the group id, then each id of `first`, then each of `second`. The
// first failure is returned as it is.
Status checkIds(const std::string& groupId, const std::vector<std::string>& first,
                const std::vector<std::string>& second) {
  MORVA_TRY(utils::CheckUUID(groupId));
  MORVA_TRY(utils::CheckUUIDSlice(first));
  MORVA_TRY(utils::CheckUUIDSlice(second));
  return Ok();
}

// The admin change whose request failed with `err` is there all the same
// (its answer lost, cut short, a 500 or unreadable) when the server's member
// list carries every flag asked; the listing refreshes the stored group.
// `err` when a flag differs; `err` saying the outcome is not known when the
// list cannot be read.
Status adminsSetAfterAll(State& state, const contact& groupContact, const std::map<std::string, bool>& flags,
                         const Error& err) {
  // The list is read after the request failed, so it shows whatever the server kept of the change.
  auto listed = contacts::retrieveGroupInfo(state, groupContact);
  if (!listed) {
    return Fail(WithContext(err, "whether the server changed the admins is not known: the group's members could "
                                 "not be listed (" + listed.error().Text() + ")"));
  }
  // An id counts only when some member carries it with exactly the flag asked. For example, with
  // flags {a: true, b: false} and a listing where both are admins, b fails and the request's own
  // error is returned unchanged.
  for (const auto& [id, admin] : flags) {
    bool asked = false;
    for (const groupMember& m : listed->Members) asked = asked || (m.Id == id && m.IsAdmin == admin);
    if (!asked) return Forward(err);
  }
  LogFields(state.logger(), spdlog::level::info, "SetGroupAdmins: the server applied the change whose request failed",
            {{"groupId", groupContact.Id}, {"error", err.Text()}});
  return Ok();
}

}  // namespace

Status AddGroupMembers(State& state, const std::string& groupId, const std::vector<std::string>& members,
                       const std::optional<std::vector<std::string>>& admins) {
  // The device lock is taken and pending creations are settled before any argument is checked, so
  // even a call with malformed ids waits for them.
  MORVA_ASSIGN_OR_RETURN(GroupHold hold, holdDevice(state));
  // No `admins` means the same as an empty list: none of the new members becomes an admin.
  const std::vector<std::string> added = admins.value_or(std::vector<std::string>{});
  MORVA_TRY(checkIds(groupId, members, added));
  const IdLookup memberSet(members);
  for (const std::string& admin : added) {
    if (!memberSet.contains(admin)) return Fail(ErrorGroupsAddMembersAdminNotMember.AddDetails(admin));
  }
  if (memberSet.contains(groupId)) return Fail(ErrorGroupsGroupCannotBeMember);
  // The member refresh would refuse duplicates only after the group was
  // locked and refreshed.
  MORVA_TRY(utils::CheckSliceUnique(members));

  // Locks the group's contact together with each new member's, in one sorted call. It also
  // refreshes the group and requires the current user to be an admin.
  MORVA_TRY(holdGroup(state, hold, groupId, members));
  // The new members' refreshed contacts supply the devices every generation is wrapped for below.
  // A revoked member refuses the whole change.
  MORVA_ASSIGN_OR_RETURN(updatedContacts refreshed, contacts::getUpdatedContactsUnlocked(state, members));
  if (refreshed.RemovedCount != 0) return Fail(ErrorGroupsAddMembersRevokedUser);
  group& g = hold.record;
  // This check runs against the member list the refresh just brought, not the list read before
  // locking.
  const IdLookup current(g.Members);
  for (const std::string& id : members) {
    if (current.contains(id)) return Fail(ErrorGroupsAddMembersAlreadyInGroup.AddDetails(id));
  }

  // The old members keep their stored order and the new ones follow in the order given. The block
  // signs this exact list.
  std::vector<std::string> newList;
  newList.reserve(g.Members.size() + members.size());
  for (const groupMember& m : g.Members) newList.push_back(m.Id);
  newList.insert(newList.end(), members.begin(), members.end());
  addGroupMembersRequest request{.GroupId = groupId, .AddedAdmins = added};
  MORVA_ASSIGN_OR_RETURN(request.TransactionDataMembers, membersBlock(hold, newList));

  // The current generation comes first, then the old ones. With 2 old keys and 3 new members, each
  // member gets 3 entries under its id, one per generation, each holding that generation's key
  // wrapped for all of the member's devices.
  std::vector<const groupKey*> generations{&g.CurrentKey};
  for (const groupKey& old : g.OldKeys) generations.push_back(&old);
  for (const groupKey* generation : generations) {
    MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey k, keys::retrieveMessageKeyDirectOnly(state, generation->MessageId));
    const SecureBytes encoded = k.Encode();
    for (const auto& c : refreshed.Contacts) {
      emkAndId entry{.MessageId = generation->MessageId};
      MORVA_TRY(wrapForDevices(encoded, *c, entry.MessageKeys));
      request.EditedTovanUsersDeviceMessages[c->Id].push_back(std::move(entry));
    }
  }

  auto send = handleLocked(state, autoLogin(state, [&state](const addGroupMembersRequest& r) {
                             return state.apiClient().addGroupMembers(r);
                           }), 3);
  // A failed send is settled against the chain. If the chain holds the block, the code falls
  // through and records the change as if the request had succeeded; otherwise the error returns.
  if (auto sent = send(request); !sent) {
    MORVA_TRY(settleChange(state, "AddGroupMembers", groupId, request.TransactionDataMembers,
                                          sent.error()));
  }

  const IdLookup adminSet(added);
  // The new members are appended after the old ones. A member is flagged admin only if it was
  // named in `added`.
  for (const std::string& id : members) g.Members.push_back(groupMember{.Id = id, .IsAdmin = adminSet.contains(id)});
  state.store().groups.set(std::move(g));
  keepBlock(hold, std::move(request.TransactionDataMembers), state);
  // A failed write here is only logged. The server already holds the change, so success is still
  // reported.
  saveAfterServerChange(state, "AddGroupMembers", true);
  return Ok();
}

Status RemoveGroupMembers(State& state, const std::string& groupId, const std::vector<std::string>& members) {
  MORVA_ASSIGN_OR_RETURN(GroupHold hold, holdDevice(state));
  MORVA_TRY(checkIds(groupId, members, {}));
  // No other ids are locked, because no member's contact is refreshed for a removal.
  MORVA_TRY(holdGroup(state, hold, groupId, {}));
  group& g = hold.record;
  // A repeated id passes this check, since each id is only looked up.
  for (const std::string& id : members) {
    if (!isMember(g, id)) return Fail(ErrorGroupsRemoveMembersNotInGroup);
  }
  // The remaining members keep their stored order. For example, members [a, b, c] with [b, b]
  // removed leave [a, c].
  std::vector<groupMember> remaining;
  std::vector<std::string> remainingIds;
  for (const groupMember& m : g.Members) {
    if (utils::SliceIncludes(members, m.Id)) continue;
    remaining.push_back(m);
    remainingIds.push_back(m.Id);
  }
  // The request carries the ids exactly as given, repeats included.
  removeGroupMembersRequest request{.GroupId = groupId, .TovanUsersId = members};
  MORVA_ASSIGN_OR_RETURN(request.TransactionDataMembers, membersBlock(hold, remainingIds));

  auto send = handleLocked(state, autoLogin(state, [&state](const removeGroupMembersRequest& r) {
                             return state.apiClient().removeGroupMembers(r);
                           }), 3);
  if (auto sent = send(request); !sent) {
    MORVA_TRY(settleChange(state, "RemoveGroupMembers", groupId, request.TransactionDataMembers,
                                          sent.error()));
  }

  g.Members = std::move(remaining);
  state.store().groups.set(std::move(g));
  keepBlock(hold, std::move(request.TransactionDataMembers), state);
  saveAfterServerChange(state, "RemoveGroupMembers", true);
  return Ok();
}

Status SetGroupAdmins(State& state, const std::string& groupId, const std::vector<std::string>& toAdd,
                      const std::vector<std::string>& toRemove) {
  MORVA_ASSIGN_OR_RETURN(GroupHold hold, holdDevice(state));
  MORVA_TRY(checkIds(groupId, toAdd, toRemove));
  MORVA_TRY(holdGroup(state, hold, groupId, {}));
  group& g = hold.record;
  setGroupAdminsRequest request{.GroupId = groupId};
  // Every `toAdd` element is queued before any `toRemove` element. That order is what the map
  // below relies on.
  for (const std::string& id : toAdd) {
    if (!isMember(g, id)) return Fail(ErrorGroupsSetAdminsAddedNotMember);
    request.Members.push_back(setGroupAdminsRequestElement{.Id = id, .IsAdmin = true});
  }
  for (const std::string& id : toRemove) {
    if (!isMember(g, id)) return Fail(ErrorGroupsSetAdminsRemovedNotMember);
    request.Members.push_back(setGroupAdminsRequestElement{.Id = id, .IsAdmin = false});
  }

  // The last element naming a member decides its flag.
  std::map<std::string, bool> flags;
  // For example, an id x in both lists gives the elements x:true and then x:false, so the map ends
  // with {x: false}.
  for (const auto& e : request.Members) flags[e.Id] = e.IsAdmin;

  // No chain block is made for an admin change, so a failure is settled from the member list
  // instead.
  auto send = autoLogin(state, [&state](const setGroupAdminsRequest& r) { return state.apiClient().setGroupAdmins(r); });
  // In this path the stored group is not edited here; it relies on the listing having refreshed
  // it.
  if (auto sent = send(request); !sent) return adminsSetAfterAll(state, hold.groupContact, flags, sent.error());

  // Only the members named in `flags` change their flag. Every other member keeps its stored flag.
  for (groupMember& m : g.Members) {
    if (auto it = flags.find(m.Id); it != flags.end()) m.IsAdmin = it->second;
  }
  state.store().groups.set(std::move(g));
  // Only the groups store is written, because the group's contact is not changed by an admin
  // change.
  saveAfterServerChange(state, "SetGroupAdmins", false);
  return Ok();
}

}  // namespace morva::sdk::groups
