// Groups: creation, membership and admins.
//
// A group is a pseudo-user of the server with its own chain and one device
// whose two key pairs every member shares. Data sealed for the group is
// wrapped for that device; members open it with the group's keys (see
// contacts::retrieveGroupKeys for how a member learns them).
//
// Each operation takes the current-device lock shared for its whole run.
// The changing operations then hold the group id's contact lock, together
// with the contact locks of every user they refresh, taken in ONE sorted
// LockMultiple call: taking the group's lock and then the members' in a
// second call would deadlock against a session created for [member, group]
// or against the same operation on two groups naming each other.
//
// A change whose request failed after it may have reached the server (its
// answer lost or cut short, a 500, an unreadable answer, a re-send refused
// for a change that had happened) is settled against the server before it
// reports: the group's chain for the changes that add a block, the member
// list for admin changes, the temporary-key listing for a new temporary key.
// Success when the server holds the change, the request's error when it does
// not, and that error saying the outcome "is not known" when the server
// cannot be asked.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common_models/models.hpp"
#include "sdk/accounts/records.hpp"
#include "sdk/api/api_group_tmr.hpp"
#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {
class State;
}  // namespace morva::sdk

namespace morva::sdk::groups {

// A new group of `members` (the creator among them) administered by
// `admins` (the creator among them, each a member): its first key
// generation, device and chain are made here and registered with the server;
// the group and its contact are then stored. Returns the group id.
// Errors before any request: "GROUPS_USER_UNREGISTERED",
// "GROUPS_CREATE_SELF_NOT_ADMIN", "GROUPS_CREATE_ADMIN_NOT_MEMBER",
// "INVALID_UUID_SLICE", "NOT_UNIQUE". Once the server has created the group,
// any later failure carries "group <id>" in its details (that group has no
// chain and cannot be used). A chain start the server applied is a success,
// its answer lost or not, and so is a creation whose local write failed (the
// records stay in memory; the group's next refresh restores them). A chain
// start whose outcome cannot be told is kept with the current device (its
// error says "is not known"); the next group call settles it, and a
// CreateGroup asking for the same group (name, members, admins, keys) then
// returns its id instead of making a second group.
// Pre-generated keys this device holds are "NOT_UNIQUE" too, before any
// request (checkNewKeyPair, sdk/storage/held_keys.hpp; checked again after
// the members' refresh), unless they are those of the pending creation the
// call repeats. Given keys are written down before the creation request and
// held for a repeat of this creation until its group is stored: a creation
// whose answer was lost cannot be settled, and its repeat makes the group
// with them; the server refusing it (a 4xx) frees them.
Result<std::string> CreateGroup(State& state, const std::string& groupName, const std::vector<std::string>& members,
                                const std::vector<std::string>& admins,
                                const std::optional<PreGeneratedKeys>& preGeneratedKeys);

// Adds `members` (none already in the group) to the group; `admins` (each
// among `members`; none = empty) become admins. Every key generation of the
// group is wrapped for every device of every new member, and the chain gets a
// "members" block listing old members then new ones. Needs the current user
// to be an admin ("GROUPS_NOT_ADMIN").
Status AddGroupMembers(State& state, const std::string& groupId, const std::vector<std::string>& members,
                       const std::optional<std::vector<std::string>>& admins);

// Removes `members` (each a current member; a repeated id counts once). The
// chain gets a "members" block of the remaining members. Keys are not renewed.
Status RemoveGroupMembers(State& state, const std::string& groupId, const std::vector<std::string>& members);

// Sets (`toAdd`) and clears (`toRemove`) admin flags of members; server-side
// only, no chain block. An id in both lists ends without the flag.
Status SetGroupAdmins(State& state, const std::string& groupId, const std::vector<std::string>& toAdd,
                      const std::vector<std::string>& toRemove);

// Whether the group's keys are due for renewal (they expire within 180
// days) and the current user, an admin, may renew them. A stored group
// expiring later answers false without a request; otherwise the group is
// refreshed first. A member that is not admin gets false.
Result<bool> ShouldRenewGroup(State& state, const std::string& groupId);

// A new key generation for the group: a "renewal" block signed with the
// outgoing key, the new keys wrapped for every device of every member, every
// temporary key of the group re-sealed for the new generation. The outgoing
// generation stays readable as an old key. Needs an admin. Pre-generated
// keys this device holds (the group's own among them) are refused before
// any request: "NOT_UNIQUE" (checkNewKeyPair), checked again after the
// refreshes. Given keys are written down before the renewal request and held
// until its outcome is known (the group's next change settles it); a call
// repeating, with the same keys, a renewal of unknown outcome is done
// without a request when the server applied it, and renews when it did not.
Status RenewGroupKey(State& state, const std::string& groupId,
                     const std::optional<PreGeneratedKeys>& preGeneratedKeys);

// ------------------------------------------- two-man-rule temporary keys
//
// A temporary key lets someone who proves an authentication factor (with
// the server's factor JWT) and holds an over-encryption key handed over out
// of band join a group: the temporary key T seals every key generation of
// the group; T itself is sealed with the over-encryption key, and for the
// group device (with the device's signature) so that a renewal re-seals it.

// The temporary keys of a listing or search: the page count of the last
// answer and the keys of every page fetched, in page order.
struct ListedGroupTMRTemporaryKeys {
  std::int64_t NbPage = 0;
  std::vector<GroupTMRTemporaryKey> Keys;
};

// Search options: GroupId empty = every group; Page below 1 = page 1; All =
// every page from Page on.
struct SearchGroupTMRTemporaryKeysOpts {
  std::string GroupId;
  std::int64_t Page = 0;
  bool All = false;
};

// A new temporary key of the group for `authFactor`, sealed with the 64-byte
// `overEncryptionKey`. Needs an admin. `isAdmin`: who converts it becomes an
// admin. Returns the server's record.
Result<GroupTMRTemporaryKey> CreateGroupTMRTemporaryKey(State& state, const std::string& groupId,
                                                        const common_models::AuthFactor& authFactor, bool isAdmin,
                                                        ByteView overEncryptionKey);

// The group's temporary keys (the server lets admins only), page `page`, or
// every page from it on within the paging rule (sdk/api/paging.hpp): a page
// asked is always requested; with `all`, a listing the rule refuses is an
// error, never part of the keys.
Result<ListedGroupTMRTemporaryKeys> ListGroupTMRTemporaryKeys(State& state, const std::string& groupId,
                                                              std::int64_t page, bool all);

Status DeleteGroupTMRTemporaryKey(State& state, const std::string& groupId, const std::string& temporaryKeyId);

// The temporary keys the holder of `tmrJWT` may convert.
Result<ListedGroupTMRTemporaryKeys> SearchGroupTMRTemporaryKeys(
    State& state, const std::string& tmrJWT, const std::optional<SearchGroupTMRTemporaryKeysOpts>& options);

// The current user joins the group through the temporary key: every
// generation is opened with T, the newest checked against the group's chain,
// a "members" block adds the current user, and every generation is wrapped
// for the current user's devices. The group and its contact are stored
// before success (a failed write after the server's success is logged, as
// for every group change). Wrong over-encryption key:
// "SYMKEY_DECRYPT_MAC_MISMATCH".
Status ConvertGroupTMRTemporaryKey(State& state, const std::string& groupId, const std::string& temporaryKeyId,
                                   const std::string& tmrJWT, ByteView overEncryptionKey, bool deleteOnConvert);

}  // namespace morva::sdk::groups
