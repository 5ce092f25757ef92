// The admin test and the opening every group change shares.
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/common/errors.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/groups/internal.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/instance/wrappers.hpp"
#include "utils/slices.hpp"
#include "utils/encoding.hpp"

namespace morva::sdk::groups {

// Returns true from the stored member list alone when it marks the current user as admin; any
// other case asks the server through retrieveGroupInfo on the stored group contact and answers
// from the list it returns, so a stored non-admin entry still costs one request.
Result<bool> isGroupAdmin(State& state, const group& g) {
  const std::string me = state.currentUserId();
  // An empty current user id means no registered user, and no lookup is made.
  if (me.empty()) return Fail(ErrorGroupsUserUnregistered);
  for (const groupMember& m : g.Members) {
    if (m.Id == me && m.IsAdmin) return true;
  }
  // Not listed as admin here: the stored list may be stale, ask the server.
  std::optional<contact> groupContact = state.store().contacts.get(g.Id);
  // The server can only be asked through the stored group contact; without it the user is treated
  // as not a member.
  if (!groupContact) return Fail(ErrorGroupsNotMember.AddDetails("no contact for group " + g.Id));
  MORVA_ASSIGN_OR_RETURN(group refreshed, contacts::retrieveGroupInfo(state, *groupContact));
  for (const groupMember& m : refreshed.Members) {
    if (m.Id == me) return m.IsAdmin;
  }
  // The refreshed list does not name the current user at all, which is told apart from being a
  // plain member.
  return Fail(ErrorMemberNotInGroup);
}

// Turns a false answer into ErrorGroupsNotAdmin; lookup errors pass through unchanged.
Status checkGroupAdmin(State& state, const group& g) {
  MORVA_ASSIGN_OR_RETURN(bool admin, isGroupAdmin(state, g));
  if (!admin) return Fail(ErrorGroupsNotAdmin);
  return Ok();
}

// settlePendingGroups runs only once openOperation has succeeded; a failure returns before any
// pending entry is touched.
Result<GroupHold> holdDevice(State& state) {
  GroupHold hold;
  MORVA_ASSIGN_OR_RETURN(hold.device, state.openOperation());
  settlePendingGroups(state);
  return hold;
}

// Locks the group id together with `others` in one guard, then, under that lock, refreshes the
// group contact, settles this group's renewals against it, loads the record and checks admin
// rights, in that order.
Status holdGroup(State& state, GroupHold& hold, const std::string& groupId, std::vector<std::string> others) {
  others.push_back(groupId);
  hold.ids = std::make_unique<utils::MutexGroupGuard>(state.locks().contactsLockGroup, std::move(others));

  // Fails with ErrorContactsContactRemoved when the refresh no longer finds the group.
  MORVA_ASSIGN_OR_RETURN(hold.groupContact, contacts::getUpdatedContactUnlocked(state, groupId));
  settleRenewals(state, groupId, hold.groupContact);
  std::optional<group> stored = state.store().groups.get(groupId);
  if (!stored) return Fail(ErrorGroupsNotMember);
  hold.record = std::move(*stored);
  // Success leaves hold.record as the stored record after the check.
  MORVA_TRY(checkGroupAdmin(state, hold.record));
  // The admin check may have refreshed the member list.
  if (std::optional<group> again = state.store().groups.get(groupId)) hold.record = std::move(*again);
  return Ok();
}

std::vector<std::string> memberIds(const group& g) {
  std::vector<std::string> ids;
  ids.reserve(g.Members.size());
  for (const groupMember& m : g.Members) ids.push_back(m.Id);
  return ids;
}

// The members to lock are only known for sure after the refresh done under the lock, so it locks
// the stored members, refreshes, and retries when the refreshed list names someone not locked.
// Example: stored {A,B}, refreshed {A,B,C}; C is uncovered, so it relocks {A,B,C}, and a refresh
// that lists only locked ids returns. Members that left need no lock.
Status holdGroupAndMembers(State& state, GroupHold& hold, const std::string& groupId) {
  constexpr int kAttempts = 3;
  std::optional<group> stored = state.store().groups.get(groupId);
  std::vector<std::string> locked = stored ? memberIds(*stored) : std::vector<std::string>{};
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    MORVA_TRY(holdGroup(state, hold, groupId, locked));
    std::vector<std::string> now = memberIds(hold.record);
    const bool covered = std::all_of(now.begin(), now.end(), [&](const std::string& id) { return utils::SliceIncludes(locked, id); });
    if (covered) return Ok();
    // Releases the old guard before holdGroup builds the new one, so two guards over overlapping
    // ids are never held at once.
    hold.ids.reset();
    locked = std::move(now);
  }
  return Fail(Error::Plain("the group's member list kept changing while its members were being locked"));
}

// Without given keys the result is an empty hold; given keys must pass Check before their public
// halves are reserved.
Result<keysInFlight::Hold> reserveGivenPair(State& state, const std::optional<PreGeneratedKeys>& given) {
  if (!given) return keysInFlight::Hold();
  MORVA_TRY(given->Check());
  return state.locks().newKeyPairs.reserve(given->EncryptionKey.Public(), given->SigningKey.Public(), "pre-generated");
}

// Erases every pending entry whose key equals `key` and returns what keepCurrentDevice returns for
// a callback reporting whether anything was erased.
bool takePendingGroup(State& state, std::string_view op, std::string_view key, std::string_view what) {
  return state.keepCurrentDevice(op, what, [&](currentDevice& d) {
    return std::erase_if(d.PendingGroups, [&](const pendingGroup& p) { return pendingEntryKey(p) == key; }) > 0;
  });
}

// One info line per group whose pending pair was bounded away.
void logBounded(State& state, std::string_view op, const std::vector<std::string>& bounded) {
  for (const std::string& group : bounded) {
    LogFields(state.logger(), spdlog::level::info,
              std::string(op) + ": a group key pair that no retry claimed is no longer kept for one",
              {{"group", group}});
  }
}

// False when no keys record is stored for the entry's group.
bool storedGroupHoldsPair(State& state, const pendingGroup& entry) {
  const std::optional<group> stored = state.store().groups.getKeys(entry.Group.Id);
  return stored && groupHoldsPair(*stored, entry);
}

// For this group's pending renewals that still hold keys: a renewal whose block the refreshed
// chain lacks, or whose group is no longer stored, is dropped; one applied to a stored group that
// holds its pair keeps its entry but loses its keys; one applied whose pair the stored group does
// not hold is left as it is.
void settleRenewals(State& state, const std::string& groupId, const contact& refreshed) {
  const std::shared_ptr<const currentDevice> now = state.store().currentDevice.snapshot();
  auto settles = [&](const pendingGroup& p) {
    return pendingRenewal(p) && holdsGroupKeys(p) && p.Group.Id == groupId;
  };
  // With nothing to settle the current device record is not rewritten.
  if (std::ranges::none_of(now->PendingGroups, settles)) return;
  std::vector<std::string> leaving;
  std::vector<std::string> adopted;
  const bool stored = state.store().groups.contains(groupId);
  for (const pendingGroup& r : now->PendingGroups) {
    if (!settles(r)) continue;
    // Applied means the refreshed chain contains the last block the renewal's own contact carried.
    const bool applied = chainHoldsBlock(refreshed.Sigchain.Blocks, r.Contact.Sigchain.Blocks.back());
    // Not applied, or applied to a group this device has left since: the
    // pair is free here. Applied to the stored group: its pair is that
    // group's once it is on disk.
    if (!applied || !stored) {
      leaving.push_back(pendingEntryKey(r));
    } else if (storedGroupHoldsPair(state, r)) {
      adopted.push_back(pendingEntryKey(r));
    }
  }
  // Keys are stripped only once both stores are on disk; a failed write leaves adopted entries
  // with their keys for a later settle.
  if (!adopted.empty() && !saveAfterServerChange(state, "RenewGroupKey", true)) adopted.clear();
  std::vector<std::string> bounded;
  // A single current-device update erases the dropped entries, strips adopted keys and bounds the
  // rest; the bounded groups are logged after it.
  state.keepCurrentDevice("RenewGroupKey", "the settled renewals", [&](currentDevice& d) {
    bool changed = std::erase_if(d.PendingGroups, [&](const pendingGroup& p) {
                     return utils::SliceIncludes(leaving, pendingEntryKey(p));
                   }) > 0;
    // Once its pair is the group's on disk, the entry waits without its keys
    // for the repeat of the call that reported the outcome unknown, which it
    // tells that the renewal is done.
    for (pendingGroup& p : d.PendingGroups) {
      if (holdsGroupKeys(p) && utils::SliceIncludes(adopted, pendingEntryKey(p))) {
        dropGroupKeys(p);
        changed = true;
      }
    }
    return boundPendingGroups(d, bounded, state.locks().newKeyPairs) || changed;
  });
  logBounded(state, "RenewGroupKey", bounded);
}

// Given keys are returned as they are; otherwise a fresh pair is generated, its first half used
// for encryption and its second for signing.
Result<PreGeneratedKeys> groupKeyPairs(State& state, const std::optional<PreGeneratedKeys>& given,
                                       std::string_view op) {
  if (given) {
    LogTrace(state.logger(), std::string(op) + ": Using pre-generated keys.");
    return *given;
  }
  LogTrace(state.logger(), std::string(op) + ": Generating keys...");
  MORVA_ASSIGN_OR_RETURN(auto pair, generateKeyPair(state));
  return PreGeneratedKeys{.EncryptionKey = std::move(pair.first), .SigningKey = std::move(pair.second)};
}

// The block follows the held chain's last block, signed by the record's device with the current
// signing key; a last block at position 7 gives position 8 and chains to that block's hash.
Result<sigchain::Block> membersBlock(const GroupHold& hold, const std::vector<std::string>& members) {
  const auto& blocks = hold.groupContact.Sigchain.Blocks;
  if (blocks.empty()) return Fail(ErrorGroupsNotMember.AddDetails("the group's chain is empty"));
  const sigchain::Block& last = blocks.back();
  return sigchain::CreateSigchainTransaction({.Type = std::string(sigchain::TypeMembers),
                                              .Members = members,
                                              .DeviceId = hold.record.DeviceId,
                                              .SignerDeviceId = hold.record.DeviceId,
                                              .SigningPrivateKey = hold.record.CurrentKey.SigningPrivateKey,
                                              .Position = last.Transaction.Position + 1,
                                              .PreviousHash = last.Signature.Hash});
}

// Only the in-memory store is updated; hold.groupContact is moved out and must not be read
// afterwards.
void keepBlock(GroupHold& hold, sigchain::Block block, State& state) {
  hold.groupContact.Sigchain.Blocks.push_back(std::move(block));
  state.store().contacts.set(std::move(hold.groupContact));
}

// Reads the chain from the block's own position, so the block, if applied, is in the first page.
Result<bool> chainHolds(State& state, const std::string& groupId, const sigchain::Block& block) {
  auto retrieve = autoLogin(state, [&state](const retrieveSigchainRequest& r) {
    return state.apiClient().retrieveSigchain(r);
  });
  MORVA_ASSIGN_OR_RETURN(
      retrieveSigchainResponse fetched,
      retrieve(retrieveSigchainRequest{.UserId = groupId, .FromTransaction = block.Transaction.Position}));
  return chainHoldsBlock(fetched.Blocks, block);
}

Status settleChange(State& state, std::string_view op, const std::string& groupId, const sigchain::Block& block,
                    const Error& err) {
  return settledBy(state, op, groupId, chainHolds(state, groupId, block), err);
}

// A failed read returns the original error with context saying the outcome is unknown; a chain
// without the block returns the original error; a chain with it logs the applied change and
// succeeds.
Status settledBy(State& state, std::string_view op, const std::string& groupId, const Result<bool>& held,
                 const Error& err) {
  if (!held) {
    return Fail(WithContext(err, fmt::format("whether the server applied the change is not known: the group's chain "
                                             "could not be read ({})",
                                             held.error().Text())));
  }
  if (!*held) return Forward(err);
  LogFields(state.logger(), spdlog::level::info, std::string(op) + ": the server applied the change whose request failed",
            {{"groupId", groupId}, {"error", err.Text()}});
  return Ok();
}

// Each write's status goes to keepAfterServerChange; the result is true only when every store
// asked for was written.
bool saveAfterServerChange(State& state, std::string_view op, bool contacts) {
  // The contacts store is written even when the groups store was not: any
  // later write would carry the contact anyway, and a group record left
  // behind the chain on disk is what the refresh's resync mends.
  const Status groupsWritten = state.saveGroups();
  state.keepAfterServerChange(op, "the groups store", groupsWritten);
  if (!contacts) return groupsWritten.has_value();
  const Status contactsWritten = state.saveContacts();
  state.keepAfterServerChange(op, "the contacts store", contactsWritten);
  return groupsWritten && contactsWritten;
}

// The encoded private key is encrypted with the symmetric key and returned as base64.
Result<std::string> sealPrivateKey(const symmetric_key::SymKey& key, const asymkey::PrivateKey& privateKey) {
  MORVA_ASSIGN_OR_RETURN(Bytes sealed, key.Encrypt(privateKey.Encode()));
  return utils::Base64Encode(sealed);
}

// Appends one wrapped key per device of `c`, in device order; on failure the entries already
// appended stay in `out`.
Status wrapForDevices(ByteView encodedKey, const contact& c, std::vector<encryptedMessageKey2>& out) {
  for (const device& d : c.Devices) {
    MORVA_ASSIGN_OR_RETURN(Bytes wrapped, d.EncryptionKey.Encrypt(encodedKey));
    out.push_back(encryptedMessageKey2{
        .CreatedForKey = d.Id, .CreatedForKeyHash = d.EncryptionKey.GetHash(), .Key = utils::Base64Encode(wrapped)});
  }
  return Ok();
}

}  // namespace morva::sdk::groups
