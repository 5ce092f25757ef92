// Group creation: the first key generation, the group device and its chain,
// registration with the server, then the local group and contact records.
#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sdk/common/errors.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/groups/groups.hpp"
#include "sdk/groups/internal.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/storage/held_keys.hpp"
#include "sdk/storage/pending_keys.hpp"
#include "utils/slices.hpp"
#include "utils/encoding.hpp"
#include "utils/validators.hpp"

namespace morva::sdk::groups {

namespace {

// Lifetime of the group device's first keys.
constexpr std::chrono::seconds kGroupKeyLifetime{157'680'000};

// What the server's answer names: ids that go into paths, locks and stores
// must be canonical UUIDs.
Status checkCreated(const createGroupResponse& answer) {
  MORVA_TRY(utils::CheckUUID(answer.Group.TovanUser.Id));
  MORVA_TRY(utils::CheckUUID(answer.Group.DeviceId));
  MORVA_TRY(utils::CheckUUID(answer.GroupDeviceKey.MessageId));
  return Ok();
}

// The new group's ids must be new here (checkNewGroupIds). Checked before
// the chain start, so that a chain is not started for a group that cannot be
// stored, and again when the group is stored (storeCreatedGroup), under both
// ids' locks, against what other calls stored meanwhile.
Status checkNewIds(State& state, const createGroupResponse& answer) {
  return checkNewGroupIds(state.store(), answer.Group.TovanUser.Id, answer.Group.DeviceId);
}

// Stores the group and contact of a creation the server completed, under the
// contact locks of both new ids in one call: a refresh storing the group
// holds the group id's, and another creation naming either id holds it too,
// so of two creations naming each other's ids one stores and the other is
// refused. A record stored meanwhile must be this group's: a refresh may have
// brought it; anything else under the ids is refused ("NOT_UNIQUE"). True
// when a record was added: the caller writes the stores.
Result<bool> storeCreated(State& state, const pendingGroup& made) {
  utils::MutexGroupGuard idLocks(state.locks().contactsLockGroup, {made.Group.Id, made.Group.DeviceId});
  return storeCreatedGroup(state.store(), made, state.groupStoreHook());
}

// A test of a pending entry: whether it is what a call asks for.
using pendingGroupFilter = std::function<bool(const pendingGroup&)>;

// The group `p` records is the one asked for: same name, the same members
// and admins (in any order), and the same keys when given; a call without
// keys repeats only a creation made without them.
bool asksFor(const pendingGroup& p, const std::string& name, const std::vector<std::string>& members,
             const std::vector<std::string>& admins, const std::optional<PreGeneratedKeys>& keys) {
  // Both member lists are free of repeats (checkAsked, and the creation was
  // made from a checked list), and every admin asked is a member.
  if (pendingRenewal(p) || p.Name != name || p.Group.Members.size() != members.size()) return false;
  const IdLookup asked(members);
  const IdLookup adminSet(admins);
  for (const groupMember& m : p.Group.Members) {
    if (!asked.contains(m.Id) || m.IsAdmin != adminSet.contains(m.Id)) return false;
  }
  if (!keys) return !p.GivenKeys;
  return entryHasPair(p, keys->EncryptionKey.Public(), keys->SigningKey.Public());
}

// Without a caller's pair, the creation this call may repeat: the first
// that names its group and asks for the same group, its pair reserved for
// this call, so that while the call runs no other call settles, bounds or
// takes it. Looked up and reserved under the current device's change lock,
// which a bound holds too: a bound either ran first (the entry is gone) or
// finds the entry held. An empty hold when there is none.
keysInFlight::Hold holdRepeatedCreation(State& state, const pendingGroupFilter& asked) {
  std::lock_guard changes(state.locks().currentDeviceChangeLock);
  const std::shared_ptr<const currentDevice> now = state.store().currentDevice.snapshot();
  for (const pendingGroup& p : now->PendingGroups) {
    const device* pair = createdGroupDevice(p);
    if (!pendingCreation(p) || pair == nullptr || !asked(p)) continue;
    // One another call holds (its own retry) is that call's.
    if (auto held = state.locks().newKeyPairs.reserve(pair->EncryptionKey, pair->SigningKey, "repeated")) {
      return std::move(*held);
    }
  }
  return {};
}

// A group an earlier call made and reported as unknown, now settled as
// started, handed back to this call: once only, and only when what is stored
// under its ids is the group it made.
Result<std::optional<std::string>> takeStartedGroup(State& state, const pendingGroupFilter& repeated) {
  std::optional<pendingGroup> asked;
  const std::shared_ptr<const currentDevice> now = state.store().currentDevice.snapshot();
  for (const pendingGroup& p : now->PendingGroups) {
    if (pendingCreation(p) && p.Started && repeated(p)) {
      asked = p;
      break;
    }
  }
  if (!asked) return std::optional<std::string>();
  const std::string& id = asked->Group.Id;
  const std::string key = pendingEntryKey(*asked);
  auto stored = storeCreated(state, *asked);
  if (!stored) {
    // Not a group this call can hand back, now or later.
    takePendingGroup(state, "CreateGroup", key, "the group of a refused id");
    return Fail(WithContext(stored.error(), "group " + id));
  }
  if (*stored) saveAfterServerChange(state, "CreateGroup", true);
  if (!takePendingGroup(state, "CreateGroup", key, "the handed-back group")) return std::optional<std::string>();
  return std::optional<std::string>(id);
}

// The creation of the same group with the same keys whose first answer was
// lost (a caller's pair): the key of its entry, empty when there is none.
// This call repeats it and may use its pair.
std::string unansweredRepeat(State& state, const pendingGroupFilter& repeated) {
  const std::shared_ptr<const currentDevice> now = state.store().currentDevice.snapshot();
  for (const pendingGroup& p : now->PendingGroups) {
    if (unansweredCreation(p) && repeated(p)) return pendingEntryKey(p);
  }
  return {};
}

// A caller's pair whose creation ends with its outcome unknown (its answer
// lost, a refused repeat, a chain never started): once the call lets the
// pair go, its entry counts for the bound of kept unanswered creations, as
// the one whose answer was most recently known lost (moved last: the
// oldest leave first). The pair goes back under the current device's change
// lock, which the bound holds too, so another call reserving it meanwhile
// (its repeat) finds its entry there and the bound passes over it.
void boundOnceLost(State& state, keysInFlight::Hold& reserved) {
  auto lostHere = [&](const pendingGroup& p) { return unansweredCreation(p) && heldBy(p, reserved); };
  if (std::ranges::none_of(state.store().currentDevice.snapshot()->PendingGroups, lostHere)) return;
  std::vector<std::string> bounded;
  state.keepCurrentDevice("CreateGroup", "the creation whose answer was lost", [&](currentDevice& d) {
    auto own = std::ranges::find_if(d.PendingGroups, lostHere);
    if (own == d.PendingGroups.end()) return false;
    std::rotate(own, std::next(own), d.PendingGroups.end());
    reserved = keysInFlight::Hold();
    boundPendingGroups(d, bounded, state.locks().newKeyPairs);
    return true;
  });
  logBounded(state, "CreateGroup", bounded);
}

// The creation this call repeats, when the settlement could not read its
// chain (`unread`): whether it made its group cannot be told yet, and a group
// made now could be the second of one call. The call fails with nothing
// sent, saying so.
Status checkRepeatSettled(State& state, const pendingGroupFilter& repeated, const std::optional<Error>& unread) {
  if (!unread) return Ok();
  const std::shared_ptr<const currentDevice> now = state.store().currentDevice.snapshot();
  auto earlier = std::ranges::find_if(
      now->PendingGroups, [&](const pendingGroup& p) { return pendingCreation(p) && !p.Started && repeated(p); });
  if (earlier == now->PendingGroups.end()) return Ok();
  return Fail(WithContext(*unread, "the outcome of the earlier creation of the group " + earlier->Group.Id +
                                       " is not known yet (its chain could not be read); a CreateGroup asking for "
                                       "the same group hands it back once it can be told"));
}

// The entry of `d` under `key` (pendingEntryKey); end() when there is none.
std::vector<pendingGroup>::iterator entryAt(currentDevice& d, std::string_view key) {
  return std::ranges::find_if(d.PendingGroups, [&](const pendingGroup& p) { return pendingEntryKey(p) == key; });
}

// A caller's pair goes to the server with the creation request, sealed for
// the members, and the answer may be lost: the pair is written down first
// (a failed write sends nothing), held for a retry of this creation until
// the group is stored. A retry finds the entry of the creation it repeats
// there already. The key of its entry.
Result<std::string> keepUnansweredCreation(State& state, const std::string& groupName,
                                           const std::vector<std::string>& members,
                                           const std::vector<std::string>& admins, const PreGeneratedKeys& keys) {
  pendingGroup held{.Name = groupName, .GivenKeys = true};
  held.Group.CurrentKey = groupKey{.SigningPrivateKey = keys.SigningKey, .EncryptionPrivateKey = keys.EncryptionKey};
  const IdLookup adminSet(admins);
  for (const std::string& id : members) held.Group.Members.push_back(groupMember{.Id = id, .IsAdmin = adminSet.contains(id)});
  held.Contact = contact{.IsGroup = true,
                         .Devices = {device{.SigningKey = keys.SigningKey.Public(), .EncryptionKey = keys.EncryptionKey.Public()}}};
  std::string key = pendingEntryKey(held);
  std::vector<std::string> bounded;
  MORVA_TRY(state.storeCurrentDevice([&](currentDevice& d) {
    if (entryAt(d, key) != d.PendingGroups.end()) return false;
    d.PendingGroups.push_back(held);
    boundPendingGroups(d, bounded, state.locks().newKeyPairs);
    return true;
  }));
  logBounded(state, "CreateGroup", bounded);
  return key;
}

// `made` in place of the entry `held` (none: added).
void placeEntry(currentDevice& d, const pendingGroup& made, const std::string& held) {
  auto it = entryAt(d, held);
  if (!held.empty() && it != d.PendingGroups.end()) {
    *it = made;
  } else {
    d.PendingGroups.push_back(made);
  }
}

// Before the chain-start request the creation's entry names its group on
// disk (ids, blocks, keys), in place of the entry `held` that kept a
// caller's pair while the first answer was awaited: a crash while the chain
// start is in flight leaves what a retry is handed the group by, as a Close
// does, and the next group call or open settles it from the chain. A failed
// write sends nothing. The key of the entry.
Result<std::string> keepNamedCreation(State& state, const pendingGroup& made, const std::string& held) {
  MORVA_TRY(state.storeCurrentDevice([&](currentDevice& d) {
    placeEntry(d, made, held);
    return true;
  }));
  return pendingEntryKey(made);
}

// The creation's group is not on disk yet: `made` waits, started, for a
// later call or open to store it again.
void keepUnwrittenGroup(State& state, const pendingGroup& made) {
  state.keepCurrentDevice("CreateGroup", "the group not yet on disk", [&](currentDevice& d) {
    placeEntry(d, made, pendingEntryKey(made));
    return true;
  });
}

// The server never started the chain: the group record it made cannot be
// used. A caller's pair stays held for a retry of the creation, as when the
// first answer was lost (the record holds it sealed for the members); any
// other entry leaves.
void forgetUnstartedGroup(State& state, const pendingGroup& made) {
  const std::string key = pendingEntryKey(made);
  state.keepCurrentDevice("CreateGroup", "the creation whose chain never started", [&](currentDevice& d) {
    auto it = entryAt(d, key);
    if (it == d.PendingGroups.end()) return false;
    if (it->GivenKeys) {
      forgetCreatedGroup(*it);
    } else {
      d.PendingGroups.erase(it);
    }
    return true;
  });
}

// A request the server answered with a refusal (a 4xx status) was not
// applied: a pair it carried is free again. Any other failure may come
// after the server applied it.
bool refusedByServer(const Error& err) {
  const utils::APIError* api = err.AsAPI();
  return api != nullptr && api->Status >= 400 && api->Status < 500;
}

// ---- CreateGroup, step by step

// The group asked for is one this user may create: an account, itself an
// admin, the admins among the members, the members canonical and distinct.
// The member refresh checks the ids too, but only after two key pairs were
// made: a bad list is refused before that work.
Status checkAsked(const std::string& me, const std::vector<std::string>& members,
                  const std::vector<std::string>& admins) {
  if (me.empty()) return Fail(ErrorGroupsUserUnregistered);
  if (!utils::SliceIncludes(admins, me)) return Fail(ErrorGroupsCreateSelfNotAdmin);
  const IdLookup memberSet(members);
  for (const std::string& admin : admins) {
    if (!memberSet.contains(admin)) return Fail(ErrorGroupsCreateAdminNotMember);
  }
  MORVA_TRY(utils::CheckUUIDSlice(members));
  MORVA_TRY(utils::CheckSliceUnique(members));
  return Ok();
}

// The creation request: the group device's public keys, its private keys
// sealed with a new key k, and k wrapped for every device of every member.
Result<createGroupRequest> creationRequest(State& state, const std::string& groupName,
                                           const std::vector<std::string>& members,
                                           const std::vector<std::string>& admins, const PreGeneratedKeys& keys) {
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey k, symmetric_key::Generate());
  createGroupRequest request{.GroupName = groupName,
                             .EncryptionPublicKey = keys.EncryptionKey.Public().ToB64(),
                             .SigningPublicKey = keys.SigningKey.Public().ToB64(),
                             .Members = members,
                             .Admins = admins};
  MORVA_ASSIGN_OR_RETURN(request.EncryptedEncryptionPrivateKey, sealPrivateKey(k, keys.EncryptionKey));
  MORVA_ASSIGN_OR_RETURN(request.EncryptedSigningPrivateKey, sealPrivateKey(k, keys.SigningKey));

  MORVA_ASSIGN_OR_RETURN(updatedContacts refreshed, contacts::getUpdatedContacts(state, members));
  const SecureBytes encodedKey = k.Encode();
  for (const auto& c : refreshed.Contacts) {
    MORVA_TRY(wrapForDevices(encodedKey, *c, request.EncryptedMessageKeys));
  }
  return request;
}

// The group chain's first two blocks, made at one time by the group device:
// its creation and the first member list.
struct FirstBlocks {
  sigchain::Block Creation;
  sigchain::Block Members;
  std::int64_t CreatedAt = 0;  // Unix seconds
};

Result<FirstBlocks> firstBlocks(const PreGeneratedKeys& keys, const std::string& deviceId,
                                const std::vector<std::string>& members) {
  const auto now = std::chrono::system_clock::now();
  FirstBlocks out{.CreatedAt = std::chrono::time_point_cast<std::chrono::seconds>(now).time_since_epoch().count()};
  MORVA_ASSIGN_OR_RETURN(out.Creation,
                         sigchain::CreateSigchainTransaction({.Type = std::string(sigchain::TypeCreation),
                                                              .EncryptionKey = keys.EncryptionKey.Public(),
                                                              .SigningKey = keys.SigningKey.Public(),
                                                              .DeviceId = deviceId,
                                                              .SignerDeviceId = deviceId,
                                                              .ExpireAfter = kGroupKeyLifetime,
                                                              .CreatedAt = now,
                                                              .SigningPrivateKey = keys.SigningKey,
                                                              .Position = 0}));
  MORVA_ASSIGN_OR_RETURN(out.Members, sigchain::CreateSigchainTransaction({.Type = std::string(sigchain::TypeMembers),
                                                                           .Members = members,
                                                                           .DeviceId = deviceId,
                                                                           .SignerDeviceId = deviceId,
                                                                           .CreatedAt = now,
                                                                           .SigningPrivateKey = keys.SigningKey,
                                                                           .Position = 1,
                                                                           .PreviousHash = out.Creation.Signature.Hash}));
  return out;
}

Status startChain(State& state, const std::string& groupId, const sigchain::Block& creation,
                  const sigchain::Block& members) {
  auto init = handleLocked(state, autoLogin(state, [&state](const initGroupSigchainRequest& r) {
                             return state.apiClient().initGroupSigchain(r);
                           }), 3);
  MORVA_TRY(init(initGroupSigchainRequest{.GroupId = groupId, .TransactionData = creation, .TransactionDataMembers = members}));
  return Ok();
}

// What a started creation stores: the group with its first key generation
// and its members, and the group's contact with its first two blocks.
pendingGroup createdRecords(const std::string& groupName, const createGroupResponse& answer,
                            const PreGeneratedKeys& keys, const std::vector<std::string>& members,
                            const std::vector<std::string>& admins, FirstBlocks blocks) {
  const std::string& groupId = answer.Group.TovanUser.Id;
  const std::string& deviceId = answer.Group.DeviceId;
  pendingGroup made{.Name = groupName};
  group& record = made.Group;
  record.Id = groupId;
  record.DeviceId = deviceId;
  record.DeviceExpires =
      Time::FromUnixLocal(blocks.CreatedAt + static_cast<std::int64_t>(kGroupKeyLifetime.count()));
  record.CurrentKey = groupKey{.MessageId = answer.GroupDeviceKey.MessageId,
                               .SigningPrivateKey = keys.SigningKey,
                               .EncryptionPrivateKey = keys.EncryptionKey};
  const IdLookup adminSet(admins);
  for (const std::string& id : members) record.Members.push_back(groupMember{.Id = id, .IsAdmin = adminSet.contains(id)});
  made.Contact = contact{
      .Id = groupId,
      .IsGroup = true,
      .Sigchain = sigchain::Sigchain{.Blocks = {std::move(blocks.Creation), std::move(blocks.Members)}},
      .Devices = {device{
          .Id = deviceId, .SigningKey = keys.SigningKey.Public(), .EncryptionKey = keys.EncryptionKey.Public()}}};
  return made;
}

// A chain start whose answer was lost, cut short or came as an error after
// the server applied it did start the chain, and the group is whole:
// reporting it as failed would have the caller make a second one. Ok when
// the chain holds `made`'s blocks; `err` when it does not (forgetUnstartedGroup);
// when the chain cannot be read, `made` waits in the current device, as it
// was written before the chain start, and `err` says that the outcome is not
// known.
Status startedAfterAll(State& state, const pendingGroup& made, const Error& err) {
  auto started = chainHolds(state, made.Group.Id, made.Contact.Sigchain.Blocks.back());
  if (!started) {
    return Fail(WithContext(err, "whether the group's chain was started is not known (" + started.error().Text() +
                                     "); a CreateGroup asking for the same group hands it back if it was"));
  }
  if (!*started) {
    forgetUnstartedGroup(state, made);
    return Forward(err);
  }
  return Ok();
}

}  // namespace

std::optional<Error> settlePendingGroups(State& state, const keysInFlight::Hold* own) {
  const std::shared_ptr<const currentDevice> now = state.store().currentDevice.snapshot();
  std::vector<pendingGroup> waiting;
  pendingGroupSettlement settled;
  std::optional<Error> ownUnknown;
  // The entry of a call running meanwhile (its chain start or its repeat in
  // flight) is that call's to settle.
  auto othersHold = [&](const pendingGroup& p) {
    return runningCallHolds(p, state.locks().newKeyPairs) && (own == nullptr || !heldBy(p, *own));
  };
  // A creation whose first answer was lost cannot be settled, and a renewal
  // holding its keys is settled by its group's next refresh (holdGroup):
  // only creations that name their group are asked for here. An entry
  // without its keys has its group on disk and waits for a retry, unless
  // this device left the group since (removed from it, its team disabled):
  // then there is nothing to hand back.
  std::ranges::copy_if(now->PendingGroups, std::back_inserter(waiting), [&](const pendingGroup& p) {
    if (unansweredCreation(p) || othersHold(p)) return false;
    if (holdsGroupKeys(p)) return !pendingRenewal(p);
    if (groupLeftSince(state.store(), p)) {
      LogFields(state.logger(), spdlog::level::info,
                pendingRenewal(p) ? "RenewGroupKey: a renewed group's pair is no longer kept: the group is no longer "
                                    "stored here"
                                  : "CreateGroup: a created group is dropped: it is no longer stored here",
                {{"groupId", p.Group.Id}});
      settled.Leaving.insert(pendingEntryKey(p));
    }
    return false;
  });
  if (waiting.empty() && settled.Leaving.empty()) return std::nullopt;
  // The chains are asked first (a request may log in, and a login may
  // change the current device); the list is changed after, entry by entry.
  for (const pendingGroup& p : waiting) {
    const std::string key = pendingEntryKey(p);
    if (!p.Started) {
      auto holds = chainHolds(state, p.Group.Id, p.Contact.Sigchain.Blocks.back());
      if (!holds) {
        LogFields(state.logger(), spdlog::level::debug, "CreateGroup: a group of unknown outcome is still unknown",
                  {{"groupId", p.Group.Id}, {"error", holds.error().Text()}});
        if (own != nullptr && heldBy(p, *own)) ownUnknown = holds.error();
        continue;
      }
      if (!*holds) {
        // The server made the group record, with the pair sealed for the
        // members, and never its chain: a caller's pair stays held for a
        // retry of the creation, as when its answer was lost.
        (p.GivenKeys ? settled.Unanswered : settled.Leaving).insert(key);
        continue;
      }
    }
    if (auto stored = storeCreated(state, p); !stored) {
      LogFields(state.logger(), spdlog::level::warn,
                "CreateGroup: a started group is dropped: its id names something else here",
                {{"groupId", p.Group.Id}, {"error", stored.error().Text()}});
      settled.Leaving.insert(key);
      continue;
    }
    settled.Started.insert(key);
    settled.Stored.insert(key);
  }
  // Both stores are written whether or not a record was added here: one a
  // refresh or an earlier settlement stored may not have reached the disk,
  // and an entry keeps its keys until its group is there.
  if (!settled.Started.empty() && !saveAfterServerChange(state, "CreateGroup", true)) settled.Stored.clear();
  if (settled.Started.empty() && settled.Leaving.empty() && settled.Unanswered.empty()) return ownUnknown;
  std::vector<std::string> bounded;
  state.keepCurrentDevice("CreateGroup", "the settled groups",
                          [&](currentDevice& d) {
                            return settlePendingGroupList(d, settled, bounded, state.locks().newKeyPairs);
                          });
  logBounded(state, "CreateGroup", bounded);
  return ownUnknown;
}

Result<std::string> CreateGroup(State& state, const std::string& groupName, const std::vector<std::string>& members,
                                const std::vector<std::string>& admins,
                                const std::optional<PreGeneratedKeys>& preGeneratedKeys) {
  MORVA_ASSIGN_OR_RETURN(auto deviceHold, state.openOperation());
  MORVA_TRY(checkAsked(state.currentUserId(), members, admins));
  // A retry of a creation whose outcome was not known gets that group, made
  // once, rather than a second one. The pair it repeats is reserved before
  // anything is settled: the caller's, or the one of the creation asked for
  // again. From then on the entry holding it is this call's alone.
  const pendingGroupFilter asked = [&](const pendingGroup& p) {
    return asksFor(p, groupName, members, admins, preGeneratedKeys);
  };
  MORVA_ASSIGN_OR_RETURN(keysInFlight::Hold reserved, reserveGivenPair(state, preGeneratedKeys));
  if (!preGeneratedKeys) reserved = holdRepeatedCreation(state, asked);
  const pendingGroupFilter repeated = [&](const pendingGroup& p) { return asked(p) && heldBy(p, reserved); };
  const std::optional<Error> unread = settlePendingGroups(state, &reserved);
  MORVA_TRY(checkRepeatSettled(state, repeated, unread));
  MORVA_ASSIGN_OR_RETURN(std::optional<std::string> handedBack, takeStartedGroup(state, repeated));
  if (handedBack) {
    LogInfo(state.logger(), "CreateGroup: handing back the group an earlier call made");
    return std::move(*handedBack);
  }
  // The pair of a creation this call repeats whose first answer was lost is
  // this call's own. A creation of unknown outcome that names its group
  // holds its keys: until its outcome is known, a second group would get the
  // first one's keys.
  const std::string repeats = preGeneratedKeys ? unansweredRepeat(state, repeated) : std::string();
  if (preGeneratedKeys) {
    MORVA_TRY(checkNewKeyPair(state.store(), preGeneratedKeys->EncryptionKey.Public(),
                              preGeneratedKeys->SigningKey.Public(), repeats));
  }
  MORVA_ASSIGN_OR_RETURN(PreGeneratedKeys newKeys, groupKeyPairs(state, preGeneratedKeys, "CreateGroup"));
  if (!preGeneratedKeys) {
    // The new pair is this call's, as its entry will be.
    MORVA_ASSIGN_OR_RETURN(reserved, state.locks().newKeyPairs.reserve(newKeys.EncryptionKey.Public(),
                                                                      newKeys.SigningKey.Public(), "new"));
  }
  MORVA_ASSIGN_OR_RETURN(createGroupRequest request, creationRequest(state, groupName, members, admins, newKeys));
  std::string held;
  if (preGeneratedKeys) {
    // Again with the members' refresh (the own user among them): another
    // device of this account may have taken the pair since it was cached.
    MORVA_TRY(checkNewKeyPair(state.store(), newKeys.EncryptionKey.Public(), newKeys.SigningKey.Public(), repeats));
    MORVA_ASSIGN_OR_RETURN(held, keepUnansweredCreation(state, groupName, members, admins, newKeys));
  }

  // However the call ends from here, a creation it leaves with its answer
  // lost counts for the bound once its pair goes back.
  struct BoundOnceLost {
    State& state;
    keysInFlight::Hold& reserved;
    ~BoundOnceLost() { boundOnceLost(state, reserved); }
  } boundAtEnd{state, reserved};
  auto create = autoLogin(state, [&state](const createGroupRequest& r) { return state.apiClient().createGroup(r); });
  auto created = create(request);
  if (!created) {
    if (held.empty()) return Forward(created.error());
    if (refusedByServer(created.error())) {
      if (repeats.empty()) {
        takePendingGroup(state, "CreateGroup", held, "the pair of a refused creation");
        return Forward(created.error());
      }
      // A refused repeat says nothing of the earlier request, whose group
      // record may hold the pair.
      return Fail(WithContext(created.error(), "its key pair stays kept for a CreateGroup asking for the same group "
                                               "with the same keys: an earlier request may have made the group"));
    }
    return Fail(WithContext(created.error(), "whether the server made the group is not known; its key pair is kept "
                                             "for a CreateGroup asking for the same group with the same keys"));
  }
  createGroupResponse& answer = *created;
  // From here on the group exists on the server: every failure names it. A
  // caller's pair stays held for a retry of this creation until its group is
  // stored here.
  const std::string groupId = answer.Group.TovanUser.Id;
  const std::string context = "group " + groupId;
  auto named = [&context](const Error& err) { return Fail(WithContext(err, context)); };
  if (auto st = checkCreated(answer); !st) {
    if (utils::CheckUUID(groupId)) return named(st.error());
    return Forward(st.error());
  }
  if (auto st = checkNewIds(state, answer); !st) return named(st.error());
  auto blocks = firstBlocks(newKeys, answer.Group.DeviceId, members);
  if (!blocks) return named(blocks.error());
  pendingGroup made = createdRecords(groupName, answer, newKeys, members, admins, std::move(*blocks));
  made.GivenKeys = preGeneratedKeys.has_value();
  {
    auto entry = keepNamedCreation(state, made, held);
    if (!entry) return named(entry.error());
    held = std::move(*entry);
  }
  if (const Status sent = startChain(state, groupId, made.Contact.Sigchain.Blocks.front(),
                                     made.Contact.Sigchain.Blocks.back());
      !sent) {
    if (auto started = startedAfterAll(state, made, sent.error()); !started) return named(started.error());
  }
  auto stored = storeCreated(state, made);
  if (!stored) return named(stored.error());
  // The group is stored: the entry leaves once it is on disk. Until then it
  // waits as a started creation, and the next open or group call stores the
  // group again.
  if (!*stored || saveAfterServerChange(state, "CreateGroup", true)) {
    takePendingGroup(state, "CreateGroup", held, "the created group");
  } else {
    made.Started = true;
    keepUnwrittenGroup(state, made);
  }
  return groupId;
}

}  // namespace morva::sdk::groups
