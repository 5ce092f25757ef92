// Group creation: the first key generation, the group device and its chain,
// registration with the server, then the local group and contact records.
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
#include "sdk/instance/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/state.hpp"
#include "utils/encoding.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {

using groups_detail::contains;

namespace {

// Lifetime of the group device's first keys.
constexpr std::chrono::seconds kGroupKeyLifetime{157'680'000};

Result<std::string> sealPrivateKey(const symmetric_key::SymKey& key, const asymkey::PrivateKey& privateKey) {
  MORVA_ASSIGN_OR_RETURN(Bytes sealed, key.Encrypt(privateKey.Encode()));
  return utils::Base64Encode(sealed);
}

// What the server's answer names: ids that go into paths, locks and stores
// must be canonical UUIDs.
Status checkCreated(const createGroupResponse& answer) {
  MORVA_TRY(utils::CheckUUID(answer.Group.TovanUser.Id));
  MORVA_TRY(utils::CheckUUID(answer.Group.DeviceId));
  MORVA_TRY(utils::CheckUUID(answer.GroupDeviceKey.MessageId));
  return Ok();
}

// Whether the server's chain of the group ends with `last`, the members
// block just sent: a chain start whose answer was lost, cut short or came as
// an error after the server applied it did start the chain, and the group is
// whole. Reporting it as failed would have the caller make a second group.
bool chainStarted(State& state, const std::string& groupId, const sigchain::Block& last) {
  auto retrieve = autoLogin(state, [&state](const retrieveSigchainRequest& r) {
    return state.apiClient().retrieveSigchain(r);
  });
  auto fetched = retrieve(retrieveSigchainRequest{.UserId = groupId});
  return fetched && fetched->Blocks.size() == 2 && fetched->Blocks.back().Signature.Hash == last.Signature.Hash;
}

}  // namespace

Result<std::string> CreateGroup(State& state, const std::string& groupName, const std::vector<std::string>& members,
                                const std::vector<std::string>& admins,
                                const std::optional<PreGeneratedKeys>& preGeneratedKeys) {
  std::shared_lock deviceHold(state.locks().currentDeviceLock);
  MORVA_TRY(state.checkSdkState(true));
  const std::string me = state.currentUserId();
  if (me.empty()) return Fail(ErrorGroupsUserUnregistered);
  if (!contains(admins, me)) return Fail(ErrorGroupsCreateSelfNotAdmin);
  const groups_detail::IdLookup memberSet(members);
  for (const std::string& admin : admins) {
    if (!memberSet.contains(admin)) return Fail(ErrorGroupsCreateAdminNotMember);
  }
  // The member refresh checks these too, but only after two key pairs were
  // made: a bad list is refused before that work.
  MORVA_TRY(utils::CheckUUIDSlice(members));
  MORVA_TRY(utils::CheckSliceUnique(members));
  if (preGeneratedKeys) MORVA_TRY(preGeneratedKeys->Check());

  MORVA_ASSIGN_OR_RETURN(PreGeneratedKeys newKeys, groups_detail::groupKeyPairs(state, preGeneratedKeys, "CreateGroup"));
  const asymkey::PrivateKey& encryptionKey = newKeys.EncryptionKey;
  const asymkey::PrivateKey& signingKey = newKeys.SigningKey;
  const asymkey::PublicKey& encryptionPublic = encryptionKey.Public();
  const asymkey::PublicKey& signingPublic = signingKey.Public();

  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey k, symmetric_key::Generate());
  createGroupRequest request{.GroupName = groupName,
                             .EncryptionPublicKey = encryptionPublic.ToB64(),
                             .SigningPublicKey = signingPublic.ToB64(),
                             .Members = members,
                             .Admins = admins};
  MORVA_ASSIGN_OR_RETURN(request.EncryptedEncryptionPrivateKey, sealPrivateKey(k, encryptionKey));
  MORVA_ASSIGN_OR_RETURN(request.EncryptedSigningPrivateKey, sealPrivateKey(k, signingKey));

  MORVA_ASSIGN_OR_RETURN(updatedContacts refreshed, contacts::getUpdatedContacts(state, members));
  const SecureBytes encodedKey = k.Encode();
  for (const auto& c : refreshed.Contacts) {
    MORVA_TRY(groups_detail::wrapForDevices(encodedKey, *c, request.EncryptedMessageKeys));
  }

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
  const std::string deviceId = answer.Group.DeviceId;

  const auto now = std::chrono::system_clock::now();
  const auto createdAt = std::chrono::time_point_cast<std::chrono::seconds>(now);
  auto creation = sigchain::CreateSigchainTransaction({.Type = std::string(sigchain::TypeCreation),
                                                       .EncryptionKey = encryptionPublic,
                                                       .SigningKey = signingPublic,
                                                       .DeviceId = deviceId,
                                                       .SignerDeviceId = deviceId,
                                                       .ExpireAfter = kGroupKeyLifetime,
                                                       .CreatedAt = now,
                                                       .SigningPrivateKey = signingKey,
                                                       .Position = 0});
  if (!creation) return named(creation.error());
  auto membersBlock = sigchain::CreateSigchainTransaction({.Type = std::string(sigchain::TypeMembers),
                                                           .Members = members,
                                                           .DeviceId = deviceId,
                                                           .SignerDeviceId = deviceId,
                                                           .CreatedAt = now,
                                                           .SigningPrivateKey = signingKey,
                                                           .Position = 1,
                                                           .PreviousHash = creation->Signature.Hash});
  if (!membersBlock) return named(membersBlock.error());

  auto init = handleLocked(state, autoLogin(state, [&state](const initGroupSigchainRequest& r) {
                             return state.apiClient().initGroupSigchain(r);
                           }), 3);
  if (auto st = init(initGroupSigchainRequest{
          .GroupId = groupId, .TransactionData = *creation, .TransactionDataMembers = *membersBlock});
      !st && !chainStarted(state, groupId, *membersBlock)) {
    return named(st.error());
  }

  group record;
  record.Id = groupId;
  record.DeviceId = deviceId;
  record.DeviceExpires =
      Time::FromUnixLocal(createdAt.time_since_epoch().count() + static_cast<std::int64_t>(kGroupKeyLifetime.count()));
  record.CurrentKey = groupKey{.MessageId = answer.GroupDeviceKey.MessageId,
                               .SigningPrivateKey = signingKey,
                               .EncryptionPrivateKey = encryptionKey};
  const groups_detail::IdLookup adminSet(admins);
  for (const std::string& id : members) record.Members.push_back(groupMember{.Id = id, .IsAdmin = adminSet.contains(id)});
  state.store().groups.set(std::move(record));
  state.store().contacts.set(contact{
      .Id = groupId,
      .IsGroup = true,
      .Sigchain = sigchain::Sigchain{.Blocks = {std::move(*creation), std::move(*membersBlock)}},
      .Devices = {device{.Id = deviceId, .SigningKey = signingPublic, .EncryptionKey = encryptionPublic}}});
  groups_detail::saveAfterServerChange(state, "CreateGroup", true);
  return groupId;
}

}  // namespace morva::sdk
