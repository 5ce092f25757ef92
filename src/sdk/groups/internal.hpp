// What the group operations share (used by src/sdk/groups/*.cpp only).
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "sdk/accounts/records.hpp"
#include "sdk/api/api_records.hpp"
#include "sdk/groups/groups.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/storage/held_keys.hpp"
#include "sdk/storage/models.hpp"
#include "sdk/storage/pending_keys.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/errors.hpp"
#include "utils/mutex_group.hpp"

namespace morva::sdk::groups {

// Whether the current user is an admin of `g`: a listed admin answers
// without a request; otherwise the member list is refreshed once
// ("GROUPS_USER_UNREGISTERED", "MEMBER_NOT_IN_GROUP").
Result<bool> isGroupAdmin(State& state, const group& g);
// "GROUPS_NOT_ADMIN" unless isGroupAdmin.
Status checkGroupAdmin(State& state, const group& g);

// The locks and refreshed records of an operation that changes a group. The
// group's contact lock and those of `others` are taken in one sorted call.
struct GroupHold {
  std::shared_lock<utils::WriterFirstSharedMutex> device;
  std::unique_ptr<utils::MutexGroupGuard> ids;
  contact groupContact;  // refreshed; its last block is the base of a new block
  group record;          // the stored group after the refresh
};

// The common opening of a group change, in two steps around the caller's
// own argument checks. First the current-device lock (shared), the instance
// state check and the settlement of pending creations (settlePendingGroups).
Result<GroupHold> holdDevice(State& state);
// Then the contact locks of the group and of `others` (one sorted call), the
// group refreshed, the group's pending renewals settled by the chain it
// brought (settleRenewals), the stored group required ("GROUPS_NOT_MEMBER")
// and the current user required to be an admin.
Status holdGroup(State& state, GroupHold& hold, const std::string& groupId, std::vector<std::string> others);

// holdGroup over the group and every member it has: the members are read
// from the stored group, locked with the group in one sorted call, and the
// refreshed list is checked again (the locks are taken anew, a few times at
// most, when the refresh brought members not locked yet).
Status holdGroupAndMembers(State& state, GroupHold& hold, const std::string& groupId);

// The renewals of the group to a caller's pair whose outcome was not learnt
// (sdk::pendingGroup), told by `refreshed`, the group's contact refreshed
// after they were sent: one the chain does not hold at its position was
// never applied and leaves (its pair is free again), as does one applied to
// a group this device no longer stores. One applied, once the stored group
// holds its pair and is on disk, drops its keys and waits for the repeat of
// the call that reported its outcome unknown (within the bound of entries
// without keys). The caller holds the group's contact lock.
void settleRenewals(State& state, const std::string& groupId, const contact& refreshed);
// Whether the stored group `entry` names holds the entry's pair (a renewal
// the group's refresh adopted).
bool storedGroupHoldsPair(State& state, const pendingGroup& entry);

// Ids of the group's members, in stored order.
std::vector<std::string> memberIds(const group& g);

// Keys a caller gave for a group: usable (PreGeneratedKeys::Check) and
// reserved for the caller's run (keysInFlight), so that no other call brings
// them in meanwhile, and so that the pending entry holding them, should this
// call repeat one, is this call's (runningCallHolds). Reserved before the
// call settles or reads any pending entry; whether they are new here
// (checkNewKeyPair) the caller checks once it knows which entry it repeats.
// Nothing to hold when none were given.
Result<keysInFlight::Hold> reserveGivenPair(State& state, const std::optional<PreGeneratedKeys>& given);

// Takes the pending group entry `key` (pendingEntryKey) out of the current
// device; false when another call took it first.
bool takePendingGroup(State& state, std::string_view op, std::string_view key, std::string_view what);
// Logs the pending group entries a bound dropped (boundPendingGroups).
void logBounded(State& state, std::string_view op, const std::vector<std::string>& bounded);

// The given key pairs (the caller has checked them, PreGeneratedKeys::Check,
// before anything was sent), or two new ones at the instance's key size;
// `op` names the operation in the trace line that says which.
Result<PreGeneratedKeys> groupKeyPairs(State& state, const std::optional<PreGeneratedKeys>& given,
                                       std::string_view op);

// A "members" block listing `members`, signed by the group's current key and
// chained to the last block of the group's refreshed chain.
Result<sigchain::Block> membersBlock(const GroupHold& hold, const std::vector<std::string>& members);

// Appends `block`, which the server accepted, to the stored group contact:
// the next change then finds the chain up to date instead of fetching,
// validating and listing the whole group again.
void keepBlock(GroupHold& hold, sigchain::Block block, State& state);

// Whether the server's chain of the group holds `block` at its position; an
// error when the chain cannot be read.
Result<bool> chainHolds(State& state, const std::string& groupId, const sigchain::Block& block);

// The outcome of a group change whose request failed with `err`, told by the
// group's chain: the server may have applied it although its answer was
// lost, cut short, a 500 or unreadable, or although a re-sent request was
// refused for a change that had happened. Ok when the chain holds `block`;
// `err` when it does not; `err` saying that the outcome is not known when
// the chain cannot be read.
Status settleChange(State& state, std::string_view op, const std::string& groupId, const sigchain::Block& block,
                    const Error& err);
// The same from what the chain was seen to hold (chainHolds).
Status settledBy(State& state, std::string_view op, const std::string& groupId, const Result<bool>& held,
                 const Error& err);

// Settles the groups whose creation an earlier call left unknown against
// their chains (sdk::pendingGroup): a started one is stored, one never
// started is dropped (or, with a caller's pair, waits for a retry as a
// creation whose answer was lost), one whose chain cannot be read waits; a
// started one whose group is not on disk yet is stored and written again.
// An entry whose group is on disk drops its keys and waits for a retry. The
// chains are read first; each started group is then stored under its ids'
// contact locks and the pending list changed after
// (State::keepCurrentDevice). An entry another running call holds
// (runningCallHolds) is that call's to settle, and is passed over; `own`
// is what the calling operation reserved, whose entry it settles here. The
// failed chain read of that entry, whose outcome therefore stays unknown;
// none otherwise. No id lock may be held by the caller.
std::optional<Error> settlePendingGroups(State& state, const keysInFlight::Hold* own = nullptr);

// Writes the groups store and, with `contacts`, the contacts store, after a
// change the server applied. A failed write is logged, not returned in place
// of the server's success: the caller would repeat a change that is done (a
// second group, a member added twice). The records stay in memory and go
// with the store's next write; a record left behind on disk is brought back
// in step with the group's chain by the next refresh of the group. True when
// every write went through.
bool saveAfterServerChange(State& state, std::string_view op, bool contacts);

// A private key of the group device sealed with a generation's key `key`
// (base64), as the server keeps it for the members.
Result<std::string> sealPrivateKey(const symmetric_key::SymKey& key, const asymkey::PrivateKey& privateKey);

// `encodedKey` (a key's 64-byte encoding) wrapped for every device of `c`,
// in order, appended to `out`.
Status wrapForDevices(ByteView encodedKey, const contact& c, std::vector<encryptedMessageKey2>& out);

// The group's temporary keys, page `page` (below 1: page 1) or every page
// from it on (within the paging rule, sdk/api/paging.hpp); `full` adds their
// group wraps and signatures.
Result<ListedGroupTMRTemporaryKeys> listGTMRK(State& state, const std::string& groupId, std::int64_t page, bool all,
                                              bool full);

// Constant-time membership tests over ids that outlive it: checking one list
// of ids against another stays linear for groups of tens of thousands.
class IdLookup {
 public:
  explicit IdLookup(const std::vector<std::string>& ids) : ids_(ids.begin(), ids.end()) {}
  explicit IdLookup(const std::vector<groupMember>& members) {
    ids_.reserve(members.size());
    for (const groupMember& m : members) ids_.insert(m.Id);
  }
  bool contains(std::string_view id) const { return ids_.contains(id); }

 private:
  std::unordered_set<std::string_view> ids_;
};

}  // namespace morva::sdk::groups
