// Group key renewal and the advice of when it is due.
#include <chrono>
#include <map>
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
#include "utils/encoding.hpp"
#include "utils/validators.hpp"

namespace morva::sdk::groups {

namespace {

constexpr std::int64_t kRenewalAdvice = 15'552'000;  // 180 days
constexpr std::chrono::seconds kRenewedKeyLifetime{157'680'000};
// One temporary key re-sealed for the new generation `k`: its group wrap is
// opened and its signature checked with the outgoing keys, then both are made
// again with the new ones.
Result<gTMRTKRenewed> resealTemporaryKey(State& state, const GroupTMRTemporaryKey& temporary, const groupKey& outgoing,
                                         const asymkey::PrivateKey& newEncryption, const asymkey::PrivateKey& newSigning,
                                         ByteView encodedK) {
  MORVA_ASSIGN_OR_RETURN(Bytes wrapped, utils::Base64Decode(temporary.EncryptedSymKeyGroup));
  MORVA_ASSIGN_OR_RETURN(Bytes signature, utils::Base64Decode(temporary.SymKeySignature));
  auto opened = outgoing.EncryptionPrivateKey.Decrypt(wrapped);
  if (!opened) {
    LogFields(state.logger(), spdlog::level::err, "RenewGroupKey: Cannot decrypt retrived symKey.", {});
    return Fail(ErrorGroupsRenewGroupKeyCannotDecryptTMRTempKey.AddDetails(opened.error().Text()));
  }
  MORVA_TRY(outgoing.SigningPrivateKey.Public().Verify(*opened, signature));
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey t, symmetric_key::Decode(*opened));
  const SecureBytes encodedT = t.Encode();
  MORVA_ASSIGN_OR_RETURN(Bytes data, t.Encrypt(encodedK));
  MORVA_ASSIGN_OR_RETURN(Bytes signed_, newSigning.Sign(encodedT));
  MORVA_ASSIGN_OR_RETURN(Bytes forGroup, newEncryption.Public().Encrypt(encodedT));
  return gTMRTKRenewed{.Data = utils::Base64Encode(data),
                       .Signature = utils::Base64Encode(signed_),
                       .EncryptedSymkeyGroup = utils::Base64Encode(forGroup)};
}

}  // namespace

Result<bool> ShouldRenewGroup(State& state, const std::string& groupId) {
  MORVA_ASSIGN_OR_RETURN(GroupHold hold, holdDevice(state));
  MORVA_TRY(utils::CheckUUID(groupId));
  const std::int64_t threshold = Time::Now().Unix() + kRenewalAdvice;
  const auto& log = state.logger();
  LogFields(log, spdlog::level::trace, "ShouldRenewGroup: called",
            {{"groupId", groupId}, {"maxExpiration", Time::FromUnixLocal(threshold).Format()}});
  if (std::optional<group> stored = state.store().groups.get(groupId); !stored) {
    LogFields(log, spdlog::level::trace, "ShouldRenewGroup: group not known => retrieving the group",
              {{"groupId", groupId}});
  } else if (stored->DeviceExpires.Unix() > threshold) {
    LogFields(log, spdlog::level::trace,
              "ShouldRenewGroup: group already known, with long device expiration => returning false",
              {{"groupId", groupId}, {"deviceExpires", stored->DeviceExpires.Format()}});
    return false;
  } else {
    LogFields(log, spdlog::level::trace,
              "ShouldRenewGroup: group already known, but with short device expiration => updating the group, to "
              "check if it was already renewed",
              {{"groupId", groupId}, {"deviceExpires", stored->DeviceExpires.Format()}});
  }
  hold.ids = std::make_unique<utils::MutexGroupGuard>(state.locks().contactsLockGroup, std::vector<std::string>{groupId});
  MORVA_TRY(contacts::getUpdatedContactUnlocked(state, groupId));
  std::optional<group> g = state.store().groups.get(groupId);
  if (!g) return Fail(ErrorGroupsNotMember);
  MORVA_ASSIGN_OR_RETURN(bool admin, isGroupAdmin(state, *g));
  if (!admin) {
    LogFields(log, spdlog::level::trace, "ShouldRenewGroup: current user not group admin => cannot renew",
              {{"groupId", groupId}});
    return false;
  }
  if (std::optional<group> again = state.store().groups.get(groupId)) g = std::move(again);
  const bool shouldRenew = g->DeviceExpires.Unix() < threshold;
  LogFields(log, spdlog::level::trace, "ShouldRenewGroup: group retrieved",
            {{"groupId", groupId},
             {"deviceExpires", g->DeviceExpires.Format()},
             {"shouldRenew", shouldRenew ? "true" : "false"}});
  return shouldRenew;
}

Status RenewGroupKey(State& state, const std::string& groupId, const std::optional<PreGeneratedKeys>& preGeneratedKeys) {
  MORVA_ASSIGN_OR_RETURN(GroupHold hold, holdDevice(state));
  MORVA_TRY(utils::CheckUUID(groupId));
  LogFields(state.logger(), spdlog::level::trace, "RenewGroupKey: called", {{"groupId", groupId}});
  // Refused before the group is refreshed: nothing is asked of the server
  // for keys that could never be used.
  if (preGeneratedKeys) MORVA_TRY(preGeneratedKeys->Check());
  MORVA_TRY(holdGroupAndMembers(state, hold, groupId));
  group& g = hold.record;
  LogFields(state.logger(), spdlog::level::trace, "RenewGroupKey: retrieved group",
            {{"groupId", groupId}, {"deviceExpires", g.DeviceExpires.Format()}});

  MORVA_ASSIGN_OR_RETURN(PreGeneratedKeys newKeys, groupKeyPairs(state, preGeneratedKeys, "RenewGroupKey"));
  const asymkey::PrivateKey& encryptionKey = newKeys.EncryptionKey;
  const asymkey::PrivateKey& signingKey = newKeys.SigningKey;

  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey k, symmetric_key::Generate());
  renewGroupKeyRequest request{.GroupId = groupId,
                               .EncryptPubkey = encryptionKey.Public().ToB64(),
                               .SigningPubkey = signingKey.Public().ToB64()};
  MORVA_ASSIGN_OR_RETURN(Bytes sealedEncryption, k.Encrypt(encryptionKey.Encode()));
  MORVA_ASSIGN_OR_RETURN(Bytes sealedSigning, k.Encrypt(signingKey.Encode()));
  request.EncryptedEncryptionPrivkey = utils::Base64Encode(sealedEncryption);
  request.EncryptedSigningPrivkey = utils::Base64Encode(sealedSigning);

  const std::vector<std::string> members = memberIds(g);
  MORVA_TRY(utils::CheckUUIDSlice(members));
  MORVA_TRY(utils::CheckSliceUnique(members));
  MORVA_ASSIGN_OR_RETURN(updatedContacts refreshed, contacts::getUpdatedContactsUnlocked(state, members));
  const SecureBytes encodedK = k.Encode();
  for (const auto& c : refreshed.Contacts) {
    MORVA_TRY(wrapForDevices(encodedK, *c, request.MessageKeys));
  }

  LogTrace(state.logger(), "RenewGroupKey: Listing group TMR temporary keys...");
  MORVA_ASSIGN_OR_RETURN(ListedGroupTMRTemporaryKeys listed, listGTMRK(state, groupId, 1, true, true));
  const std::vector<GroupTMRTemporaryKey>& temporaryKeys = listed.Keys;
  LogFields(state.logger(), spdlog::level::trace, "RenewGroupKey: Got group TMR temporary keys to convert",
            {{"nbr to convert", std::to_string(temporaryKeys.size())}});
  for (const GroupTMRTemporaryKey& temporary : temporaryKeys) {
    // The id keys the request's map and the server's record.
    MORVA_TRY(utils::CheckUUID(temporary.Id));
    MORVA_ASSIGN_OR_RETURN(request.GroupTMRTemporaryKeys[temporary.Id],
                           resealTemporaryKey(state, temporary, g.CurrentKey, encryptionKey, signingKey, encodedK));
  }
  LogTrace(state.logger(), "RenewGroupKey: All group TMR temporary keys converted");
  LogFields(state.logger(), spdlog::level::trace, "RenewGroupKey: Generating sigchain transaction",
            {{"groupId", groupId}});

  const auto& blocks = hold.groupContact.Sigchain.Blocks;
  if (blocks.empty() || hold.groupContact.Devices.empty()) {
    return Fail(ErrorGroupsNotMember.AddDetails("the group's chain or device is missing"));
  }
  MORVA_ASSIGN_OR_RETURN(request.TransactionData,
                         sigchain::CreateSigchainTransaction({.Type = std::string(sigchain::TypeRenewal),
                                                              .EncryptionKey = encryptionKey.Public(),
                                                              .SigningKey = signingKey.Public(),
                                                              .DeviceId = g.DeviceId,
                                                              .SignerDeviceId = g.DeviceId,
                                                              .ExpireAfter = kRenewedKeyLifetime,
                                                              .SigningPrivateKey = g.CurrentKey.SigningPrivateKey,
                                                              .Position = blocks.back().Transaction.Position + 1,
                                                              .PreviousHash = blocks.back().Signature.Hash}));

  auto send = handleLocked(state, autoLogin(state, [&state](const renewGroupKeyRequest& r) {
                             return state.apiClient().renewGroupKey(r);
                           }), 3);
  auto answer = send(request);
  // The id names the generation locally and in later requests.
  if (Status named = answer ? utils::CheckUUID(answer->GroupDeviceKey.MessageId) : Status(Forward(answer.error()));
      !named) {
    MORVA_TRY(settleChange(state, "RenewGroupKey", groupId, request.TransactionData, named.error()));
    // Applied, but the new generation's id and expiry were in the answer:
    // the group's refresh adopts the generation from the server's listing
    // (or, failing that, the next refresh of the group does).
    if (auto again = contacts::getUpdatedContactUnlocked(state, groupId); !again) {
      LogFields(state.logger(), spdlog::level::warn, "RenewGroupKey: the renewed group could not be refreshed",
                {{"groupId", groupId}, {"error", again.error().Text()}});
    }
    return Ok();
  }

  g.OldKeys.push_back(std::move(g.CurrentKey));
  g.CurrentKey = groupKey{.MessageId = answer->GroupDeviceKey.MessageId,
                          .SigningPrivateKey = signingKey,
                          .EncryptionPrivateKey = encryptionKey};
  g.DeviceExpires = Time::FromUnixLocal(answer->GroupDeviceKey.KeyExpirationDate);
  const std::string deviceExpires = g.DeviceExpires.Format();
  contact updated = std::move(hold.groupContact);
  updated.Sigchain.Blocks.push_back(std::move(request.TransactionData));
  updated.Devices.front().SigningKey = signingKey.Public();
  updated.Devices.front().EncryptionKey = encryptionKey.Public();
  state.store().groups.set(std::move(g));
  state.store().contacts.set(std::move(updated));
  saveAfterServerChange(state, "RenewGroupKey", true);
  LogFields(state.logger(), spdlog::level::trace, "RenewGroupKey: group keys renewed",
            {{"groupId", groupId}, {"deviceExpires", deviceExpires}});
  return Ok();
}

}  // namespace morva::sdk::groups
