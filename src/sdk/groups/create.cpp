// Group creation: the first key generation, the group device and its chain,
// registration with the server, then the local group and contact records.
#include <algorithm>
#include <chrono>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "sdk/common/errors.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/groups/groups.hpp"
#include "sdk/groups/internal.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/instance/state.hpp"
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

// Stores the group and contact of a creation the server completed, unless a
// refresh stored them meanwhile.
void storeCreated(State& state, const pendingGroup& made) {
  if (!state.store().groups.get(made.Group.Id)) state.store().groups.set(made.Group);
  if (!state.store().contacts.get(made.Contact.Id)) state.store().contacts.set(made.Contact);
  saveAfterServerChange(state, "CreateGroup", true);
}

// The group `p` records is the one asked for: same name, members in order,
// admins, and (when given) keys.
bool asksFor(const pendingGroup& p, const std::string& name, const std::vector<std::string>& members,
             const std::vector<std::string>& admins, const std::optional<PreGeneratedKeys>& keys) {
  if (p.Name != name || p.Group.Members.size() != members.size()) return false;
  for (std::size_t i = 0; i < members.size(); ++i) {
    const groupMember& m = p.Group.Members[i];
    if (m.Id != members[i] || m.IsAdmin != utils::SliceIncludes(admins, m.Id)) return false;
  }
  for (const std::string& admin : admins) {
    if (!utils::SliceIncludes(members, admin)) return false;
  }
  return !keys || (p.Group.CurrentKey.SigningPrivateKey.Public().GetHash() == keys->SigningKey.Public().GetHash() &&
                   p.Group.CurrentKey.EncryptionPrivateKey.Public().GetHash() ==
                       keys->EncryptionKey.Public().GetHash());
}

// A group an earlier call made and reported as unknown, now settled as
// started, taken out of the pending list to be handed back.
std::optional<std::string> takeStartedGroup(State& state, const std::string& name,
                                            const std::vector<std::string>& members,
                                            const std::vector<std::string>& admins,
                                            const std::optional<PreGeneratedKeys>& keys) {
  const std::string me = state.currentUserId();
  utils::MutexGroupGuard ownIdLock(state.locks().contactsLockGroup, {me});
  currentDevice device = state.store().currentDevice.get();
  auto asked = std::ranges::find_if(device.PendingGroups, [&](const pendingGroup& p) {
    return p.Started && asksFor(p, name, members, admins, keys);
  });
  if (asked == device.PendingGroups.end()) return std::nullopt;
  std::string id = asked->Group.Id;
  device.PendingGroups.erase(asked);
  state.keepCurrentDevice(std::move(device), "CreateGroup", "the handed-back group");
  return id;
}

// The creation's outcome stays unknown: `made` waits in the current device
// for a later call to settle it against the chain.
void keepUnknownGroup(State& state, pendingGroup made) {
  const std::string me = state.currentUserId();
  utils::MutexGroupGuard ownIdLock(state.locks().contactsLockGroup, {me});
  currentDevice device = state.store().currentDevice.get();
  device.PendingGroups.push_back(std::move(made));
  state.keepCurrentDevice(std::move(device), "CreateGroup", "the group of unknown outcome");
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

Status startChain(State& state, const std::string& groupId, const FirstBlocks& blocks) {
  auto init = handleLocked(state, autoLogin(state, [&state](const initGroupSigchainRequest& r) {
                             return state.apiClient().initGroupSigchain(r);
                           }), 3);
  MORVA_TRY(init(initGroupSigchainRequest{
      .GroupId = groupId, .TransactionData = blocks.Creation, .TransactionDataMembers = blocks.Members}));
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
// the chain holds `made`'s blocks; `err` when it does not; when the chain
// cannot be read, `made` waits in the current device and `err` says that the
// outcome is not known.
Status startedAfterAll(State& state, pendingGroup& made, const Error& err) {
  auto started = chainHolds(state, made.Group.Id, made.Contact.Sigchain.Blocks.back());
  if (!started) {
    keepUnknownGroup(state, std::move(made));
    return Fail(WithContext(err, "whether the group's chain was started is not known (" + started.error().Text() +
                                     "); a CreateGroup asking for the same group hands it back if it was"));
  }
  if (!*started) return Forward(err);
  return Ok();
}

}  // namespace

void settlePendingGroups(State& state) {
  auto waiting = [](const currentDevice& d) {
    return std::ranges::any_of(d.PendingGroups, [](const pendingGroup& p) { return !p.Started; });
  };
  if (!waiting(state.store().currentDevice.get())) return;
  const std::string me = state.currentUserId();
  utils::MutexGroupGuard ownIdLock(state.locks().contactsLockGroup, {me});
  currentDevice device = state.store().currentDevice.get();
  bool changed = false;
  for (auto it = device.PendingGroups.begin(); it != device.PendingGroups.end();) {
    if (it->Started) {
      ++it;
      continue;
    }
    auto started = chainHolds(state, it->Group.Id, it->Contact.Sigchain.Blocks.back());
    if (!started) {
      LogFields(state.logger(), spdlog::level::debug, "CreateGroup: a group of unknown outcome is still unknown",
                {{"groupId", it->Group.Id}, {"error", started.error().Text()}});
      ++it;
      continue;
    }
    changed = true;
    if (!*started) {
      it = device.PendingGroups.erase(it);
      continue;
    }
    storeCreated(state, *it);
    it->Started = true;
    ++it;
  }
  if (changed) state.keepCurrentDevice(std::move(device), "CreateGroup", "the settled groups");
}

Result<std::string> CreateGroup(State& state, const std::string& groupName, const std::vector<std::string>& members,
                                const std::vector<std::string>& admins,
                                const std::optional<PreGeneratedKeys>& preGeneratedKeys) {
  MORVA_ASSIGN_OR_RETURN(auto deviceHold, state.openOperation());
  MORVA_TRY(checkAsked(state.currentUserId(), members, admins));
  // A retry of a creation whose outcome was not known gets that group, made
  // once, rather than a second one.
  settlePendingGroups(state);
  if (auto made = takeStartedGroup(state, groupName, members, admins, preGeneratedKeys)) {
    LogInfo(state.logger(), "CreateGroup: handing back the group an earlier call made");
    return std::move(*made);
  }
  if (preGeneratedKeys) MORVA_TRY(preGeneratedKeys->Check());
  MORVA_ASSIGN_OR_RETURN(PreGeneratedKeys newKeys, groupKeyPairs(state, preGeneratedKeys, "CreateGroup"));
  MORVA_ASSIGN_OR_RETURN(createGroupRequest request, creationRequest(state, groupName, members, admins, newKeys));

  auto create = autoLogin(state, [&state](const createGroupRequest& r) { return state.apiClient().createGroup(r); });
  MORVA_ASSIGN_OR_RETURN(createGroupResponse answer, create(request));
  // From here on the group exists on the server: every failure names it.
  const std::string groupId = answer.Group.TovanUser.Id;
  const std::string context = "group " + groupId;
  auto named = [&context](const Error& err) { return Fail(WithContext(err, context)); };
  if (auto st = checkCreated(answer); !st) {
    if (utils::CheckUUID(groupId)) return named(st.error());
    return Forward(st.error());
  }
  auto blocks = firstBlocks(newKeys, answer.Group.DeviceId, members);
  if (!blocks) return named(blocks.error());
  const Status sent = startChain(state, groupId, *blocks);
  pendingGroup made = createdRecords(groupName, answer, newKeys, members, admins, std::move(*blocks));
  if (!sent) {
    if (auto started = startedAfterAll(state, made, sent.error()); !started) return named(started.error());
  }
  storeCreated(state, made);
  return groupId;
}

}  // namespace morva::sdk::groups
