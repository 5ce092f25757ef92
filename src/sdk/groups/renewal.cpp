// Group key renewal and the advice of when it is due.
#include <chrono>
#include <map>
#include <memory>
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
#include "sdk/storage/held_keys.hpp"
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

// ---- RenewGroupKey, step by step

// The request's new keys: the public ones, and the private ones sealed with
// the new generation's key `k`.
Result<renewGroupKeyRequest> renewalRequest(const std::string& groupId, const PreGeneratedKeys& keys,
                                            const symmetric_key::SymKey& k) {
  renewGroupKeyRequest request{.GroupId = groupId,
                               .EncryptPubkey = keys.EncryptionKey.Public().ToB64(),
                               .SigningPubkey = keys.SigningKey.Public().ToB64()};
  MORVA_ASSIGN_OR_RETURN(request.EncryptedEncryptionPrivkey, sealPrivateKey(k, keys.EncryptionKey));
  MORVA_ASSIGN_OR_RETURN(request.EncryptedSigningPrivkey, sealPrivateKey(k, keys.SigningKey));
  return request;
}

// The generation's key wrapped for every device of every member (their
// contacts refreshed; the caller holds their locks).
Result<std::vector<encryptedMessageKey2>> wrapForMembers(State& state, const group& g, ByteView encodedK) {
  const std::vector<std::string> members = memberIds(g);
  MORVA_TRY(utils::CheckUUIDSlice(members));
  MORVA_TRY(utils::CheckSliceUnique(members));
  MORVA_ASSIGN_OR_RETURN(updatedContacts refreshed, contacts::getUpdatedContactsUnlocked(state, members));
  std::vector<encryptedMessageKey2> wrapped;
  for (const auto& c : refreshed.Contacts) {
    MORVA_TRY(wrapForDevices(encodedK, *c, wrapped));
  }
  return wrapped;
}

// Every temporary key of the group re-sealed for the new generation, by id.
Result<std::map<std::string, gTMRTKRenewed>> resealTemporaryKeys(State& state, const std::string& groupId,
                                                                 const group& g, const PreGeneratedKeys& keys,
                                                                 ByteView encodedK) {
  LogTrace(state.logger(), "RenewGroupKey: Listing group TMR temporary keys...");
  MORVA_ASSIGN_OR_RETURN(ListedGroupTMRTemporaryKeys listed, listGTMRK(state, groupId, 1, true, true));
  const std::vector<GroupTMRTemporaryKey>& temporaryKeys = listed.Keys;
  LogTrace(state.logger(), "RenewGroupKey: Got group TMR temporary keys to convert",
           {{"nbr to convert", std::to_string(temporaryKeys.size())}});
  std::map<std::string, gTMRTKRenewed> resealed;
  for (const GroupTMRTemporaryKey& temporary : temporaryKeys) {
    // The id keys the request's map and the server's record.
    MORVA_TRY(utils::CheckUUID(temporary.Id));
    MORVA_ASSIGN_OR_RETURN(resealed[temporary.Id], resealTemporaryKey(state, temporary, g.CurrentKey, keys.EncryptionKey,
                                                                      keys.SigningKey, encodedK));
  }
  LogTrace(state.logger(), "RenewGroupKey: All group TMR temporary keys converted");
  return resealed;
}

// The "renewal" block naming the new keys, signed by the outgoing ones and
// chained to the group's refreshed chain.
Result<sigchain::Block> renewalBlock(const GroupHold& hold, const PreGeneratedKeys& keys) {
  const auto& blocks = hold.groupContact.Sigchain.Blocks;
  if (blocks.empty() || hold.groupContact.Devices.empty()) {
    return Fail(ErrorGroupsNotMember.AddDetails("the group's chain or device is missing"));
  }
  const group& g = hold.record;
  return sigchain::CreateSigchainTransaction({.Type = std::string(sigchain::TypeRenewal),
                                              .EncryptionKey = keys.EncryptionKey.Public(),
                                              .SigningKey = keys.SigningKey.Public(),
                                              .DeviceId = g.DeviceId,
                                              .SignerDeviceId = g.DeviceId,
                                              .ExpireAfter = kRenewedKeyLifetime,
                                              .SigningPrivateKey = g.CurrentKey.SigningPrivateKey,
                                              .Position = blocks.back().Transaction.Position + 1,
                                              .PreviousHash = blocks.back().Signature.Hash});
}

// The renewal's answer; one whose new generation has no usable id fails as
// a request whose answer was lost.
Result<renewGroupKeyResponse> sendRenewal(State& state, const renewGroupKeyRequest& request) {
  auto send = handleLocked(state, autoLogin(state, [&state](const renewGroupKeyRequest& r) {
                             return state.apiClient().renewGroupKey(r);
                           }), 3);
  MORVA_ASSIGN_OR_RETURN(renewGroupKeyResponse answer, send(request));
  // The id names the generation locally and in later requests.
  MORVA_TRY(utils::CheckUUID(answer.GroupDeviceKey.MessageId));
  return answer;
}

// A renewal whose request failed with `err` that the group's chain holds all
// the same: its new generation's id and expiry were in the answer, so the
// group's refresh adopts the generation from the server's listing (or,
// failing that, the next refresh of the group does). `held`, the entry
// keeping a caller's pair, is settled once the outcome is known; while it
// is not, the entry waits for the group's next refresh.
Status renewedAfterAll(State& state, const std::string& groupId, const sigchain::Block& block,
                       const std::string& held, const Error& err) {
  const Result<bool> applied = chainHolds(state, groupId, block);
  if (Status settled = settledBy(state, "RenewGroupKey", groupId, applied, err); !settled) {
    // Not applied, as the chain shows: the pair is free again.
    if (applied.has_value() && !held.empty()) {
      takePendingGroup(state, "RenewGroupKey", held, "the pair of a renewal not applied");
    }
    return settled;
  }
  if (auto again = contacts::getUpdatedContactUnlocked(state, groupId); !again) {
    LogFields(state.logger(), spdlog::level::warn, "RenewGroupKey: the renewed group could not be refreshed",
              {{"groupId", groupId}, {"error", again.error().Text()}});
  }
  // The pair is the group's once the refresh adopted it and it is on disk;
  // until then the group's next refresh settles the entry.
  const std::optional<pendingGroup> entry = findPendingEntry(*state.store().currentDevice.snapshot(), held);
  if (entry && storedGroupHoldsPair(state, *entry) && saveAfterServerChange(state, "RenewGroupKey", true)) {
    takePendingGroup(state, "RenewGroupKey", held, "the pair of the renewal");
  }
  return Ok();
}

// The server has the new generation: it becomes the group's current key (the
// outgoing one joins the old keys), and the group's contact gets the block
// and the device's new public keys. Whether both stores were written.
bool recordRenewal(State& state, const std::string& groupId, GroupHold& hold, sigchain::Block block,
                   const PreGeneratedKeys& keys, const groupDeviceKey& generation) {
  group& g = hold.record;
  g.OldKeys.push_back(std::move(g.CurrentKey));
  g.CurrentKey = groupKey{
      .MessageId = generation.MessageId, .SigningPrivateKey = keys.SigningKey, .EncryptionPrivateKey = keys.EncryptionKey};
  g.DeviceExpires = Time::FromUnixLocal(generation.KeyExpirationDate);
  const std::string deviceExpires = g.DeviceExpires.Format();
  contact updated = std::move(hold.groupContact);
  updated.Sigchain.Blocks.push_back(std::move(block));
  updated.Devices.front().SigningKey = keys.SigningKey.Public();
  updated.Devices.front().EncryptionKey = keys.EncryptionKey.Public();
  state.store().groups.set(std::move(g));
  state.store().contacts.set(std::move(updated));
  const bool written = saveAfterServerChange(state, "RenewGroupKey", true);
  LogTrace(state.logger(), "RenewGroupKey: group keys renewed",
           {{"groupId", groupId}, {"deviceExpires", deviceExpires}});
  return written;
}

// ---- a caller's pair, held from the request that carries it until the
// renewal's outcome is known

// Whether `p` is a renewal of the group to `keys` whose outcome was not
// learnt: a call asking for it again repeats it.
bool renews(const pendingGroup& p, const std::string& groupId, const PreGeneratedKeys& keys) {
  return pendingRenewal(p) && p.Group.Id == groupId &&
         entryHasPair(p, keys.EncryptionKey.Public(), keys.SigningKey.Public());
}

// Whether a renewal made `keys` the current keys of `g`: a renewal to them
// the server applied, whatever became of its pending entry since (a bound
// may have let it go once it had no keys to hold). The group's first
// generation is no renewal's.
bool renewedTo(const group& g, const PreGeneratedKeys& keys) {
  return !g.OldKeys.empty() && generationIsPair(g.CurrentKey, keys.EncryptionKey.Public(), keys.SigningKey.Public());
}

// The renewal is sent with the caller's pair sealed for every member: the
// pair is written down first (a failed write sends nothing), with the block
// that tells whether the server applied it. The key of its entry.
Result<std::string> keepPendingRenewal(State& state, const GroupHold& hold, const sigchain::Block& block,
                                       const PreGeneratedKeys& keys) {
  const group& g = hold.record;
  pendingGroup held{.GivenKeys = true};
  held.Group.Id = g.Id;
  held.Group.DeviceId = g.DeviceId;
  held.Group.CurrentKey = groupKey{.SigningPrivateKey = keys.SigningKey, .EncryptionPrivateKey = keys.EncryptionKey};
  held.Contact = contact{
      .Id = g.Id,
      .IsGroup = true,
      .Sigchain = sigchain::Sigchain{.Blocks = {hold.groupContact.Sigchain.Blocks.back(), block}},
      .Devices = {device{.Id = g.DeviceId, .SigningKey = keys.SigningKey.Public(), .EncryptionKey = keys.EncryptionKey.Public()}}};
  MORVA_TRY(state.storeCurrentDevice([&](currentDevice& d) {
    d.PendingGroups.push_back(held);
    return true;
  }));
  return pendingEntryKey(held);
}

}  // namespace

Result<bool> ShouldRenewGroup(State& state, const std::string& groupId) {
  MORVA_ASSIGN_OR_RETURN(GroupHold hold, holdDevice(state));
  MORVA_TRY(utils::CheckUUID(groupId));
  const std::int64_t threshold = Time::Now().Unix() + kRenewalAdvice;
  const auto& log = state.logger();
  LogTrace(log, "ShouldRenewGroup: called",
           {{"groupId", groupId}, {"maxExpiration", Time::FromUnixLocal(threshold).Format()}});
  if (std::optional<group> stored = state.store().groups.get(groupId); !stored) {
    LogTrace(log, "ShouldRenewGroup: group not known => retrieving the group", {{"groupId", groupId}});
  } else if (stored->DeviceExpires.Unix() > threshold) {
    LogTrace(log, "ShouldRenewGroup: group already known, with long device expiration => returning false",
             {{"groupId", groupId}, {"deviceExpires", stored->DeviceExpires.Format()}});
    return false;
  } else {
    LogTrace(log,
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
    LogTrace(log, "ShouldRenewGroup: current user not group admin => cannot renew", {{"groupId", groupId}});
    return false;
  }
  if (std::optional<group> again = state.store().groups.get(groupId)) g = std::move(again);
  const bool shouldRenew = g->DeviceExpires.Unix() < threshold;
  LogTrace(log, "ShouldRenewGroup: group retrieved",
           {{"groupId", groupId},
            {"deviceExpires", g->DeviceExpires.Format()},
            {"shouldRenew", shouldRenew ? "true" : "false"}});
  return shouldRenew;
}

Status RenewGroupKey(State& state, const std::string& groupId, const std::optional<PreGeneratedKeys>& preGeneratedKeys) {
  GroupHold hold;
  MORVA_ASSIGN_OR_RETURN(hold.device, state.openOperation());
  MORVA_TRY(utils::CheckUUID(groupId));
  LogTrace(state.logger(), "RenewGroupKey: called", {{"groupId", groupId}});
  // The pair is reserved before anything is settled: a pending renewal to it
  // that this call repeats is then this call's (no bound drops it), and the
  // group's refresh settles it (holdGroup).
  MORVA_ASSIGN_OR_RETURN(keysInFlight::Hold reserved, reserveGivenPair(state, preGeneratedKeys));
  settlePendingGroups(state, &reserved);
  const std::shared_ptr<const currentDevice> atStart = state.store().currentDevice.snapshot();
  auto earlier = std::ranges::find_if(atStart->PendingGroups, [&](const pendingGroup& p) {
    return preGeneratedKeys && renews(p, groupId, *preGeneratedKeys);
  });
  const std::string repeats = earlier != atStart->PendingGroups.end() ? pendingEntryKey(*earlier) : std::string();
  // Refused before the group is refreshed: nothing is asked of the server
  // for keys that could never be used, or that this device holds already.
  // A repeat's pair may be the group's already (its renewal applied): it is
  // checked once that renewal is settled, below.
  if (preGeneratedKeys && repeats.empty()) {
    const std::optional<group> stored = state.store().groups.getKeys(groupId);
    if (!stored || !renewedTo(*stored, *preGeneratedKeys)) {
      MORVA_TRY(checkNewKeyPair(state.store(), preGeneratedKeys->EncryptionKey.Public(),
                                preGeneratedKeys->SigningKey.Public()));
    }
  }
  MORVA_TRY(holdGroupAndMembers(state, hold, groupId));
  if (!repeats.empty()) {
    if (chainHoldsBlock(hold.groupContact.Sigchain.Blocks, earlier->Contact.Sigchain.Blocks.back())) {
      // Applied, and this call is done. The entry is this call's to take once
      // the pair is the group's on disk (the settlement then dropped its
      // keys); until then it keeps holding the pair for the group's next
      // change to settle.
      const std::optional<pendingGroup> entry = findPendingEntry(*state.store().currentDevice.snapshot(), repeats);
      if (entry && !holdsGroupKeys(*entry)) takePendingGroup(state, "RenewGroupKey", repeats, "the repeated renewal");
      LogInfo(state.logger(), "RenewGroupKey: the keys asked for are the group's: an earlier call's renewal was applied");
      return Ok();
    }
    // Never applied: the settlement let the entry go, and the pair, reserved
    // for this call, is free for this renewal.
  }
  if (preGeneratedKeys && renewedTo(hold.record, *preGeneratedKeys)) {
    LogInfo(state.logger(), "RenewGroupKey: the keys asked for are the group's: a renewal to them was applied");
    return Ok();
  }
  const group& g = hold.record;
  LogTrace(state.logger(), "RenewGroupKey: retrieved group",
           {{"groupId", groupId}, {"deviceExpires", g.DeviceExpires.Format()}});

  MORVA_ASSIGN_OR_RETURN(PreGeneratedKeys newKeys, groupKeyPairs(state, preGeneratedKeys, "RenewGroupKey"));
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey k, symmetric_key::Generate());
  MORVA_ASSIGN_OR_RETURN(renewGroupKeyRequest request, renewalRequest(groupId, newKeys, k));
  const SecureBytes encodedK = k.Encode();
  MORVA_ASSIGN_OR_RETURN(request.MessageKeys, wrapForMembers(state, g, encodedK));
  // Again with what the refreshes brought: the group's generations, and the
  // members' devices (another device of this account may have taken the
  // pair since it was cached).
  if (preGeneratedKeys) {
    MORVA_TRY(checkNewKeyPair(state.store(), preGeneratedKeys->EncryptionKey.Public(),
                              preGeneratedKeys->SigningKey.Public()));
  }
  MORVA_ASSIGN_OR_RETURN(request.GroupTMRTemporaryKeys, resealTemporaryKeys(state, groupId, g, newKeys, encodedK));
  LogTrace(state.logger(), "RenewGroupKey: Generating sigchain transaction", {{"groupId", groupId}});
  MORVA_ASSIGN_OR_RETURN(request.TransactionData, renewalBlock(hold, newKeys));
  std::string held;
  if (preGeneratedKeys) {
    MORVA_ASSIGN_OR_RETURN(held, keepPendingRenewal(state, hold, request.TransactionData, newKeys));
  }

  auto answer = sendRenewal(state, request);
  if (!answer) return renewedAfterAll(state, groupId, request.TransactionData, held, answer.error());
  const bool written = recordRenewal(state, groupId, hold, std::move(request.TransactionData), newKeys,
                                     answer->GroupDeviceKey);
  if (!held.empty() && written) takePendingGroup(state, "RenewGroupKey", held, "the pair of the renewal");
  return Ok();
}

}  // namespace morva::sdk::groups
