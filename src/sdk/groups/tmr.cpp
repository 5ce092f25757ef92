// Group two-man-rule temporary keys: creation, listing, search, deletion
// and conversion into membership.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "sdk/api/paging.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/groups/groups.hpp"
#include "sdk/groups/internal.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/keys/keys.hpp"
#include "sdk/keys/unwrap.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/storage/keyring.hpp"
#include "utils/encoding.hpp"
#include "utils/slices.hpp"
#include "utils/validators.hpp"

namespace morva::sdk::groups {

namespace {

// Page `page` (below 1: 1), and with `all` the following ones within the
// paging rule (sdk/api/paging.hpp). An absent entry of an answer names no
// key and is skipped.
template <class Fetch>
Result<ListedGroupTMRTemporaryKeys> pageThrough(std::string_view listing, std::int64_t page, bool all, Fetch&& fetch) {
  ListedGroupTMRTemporaryKeys out;
  MORVA_TRY(ForEachPage(listing, page, all, [&](std::int64_t p) -> Result<PageSeen> {
    MORVA_ASSIGN_OR_RETURN(listGroupTMRTemporaryKeysResponse answer, fetch(p));
    out.NbPage = answer.NbPage;
    PageSeen seen{.NbPage = answer.NbPage};
    for (auto& k : answer.Results) {
      if (!k) continue;
      seen.Ids.push_back(k->Id);
      out.Keys.push_back(std::move(*k));
    }
    return seen;
  }));
  return out;
}

// One generation of the group as the temporary key delivers it.
struct Delivered {
  groupKey Key;
  SecureBytes EncodedK;  // the generation's session key, to wrap for own devices
  Time Created;
  std::int64_t Expires = 0;
};

// An entry of the fetch a conversion can use: its generation is present and
// names itself with an id (stored, and sent in later requests).
Status checkEntry(const std::optional<groupDeviceKeyData>& entry) {
  if (!entry) return Fail(ErrorGroupsRetrievedUnexpectedNumEncMK.AddDetails("an absent generation entry"));
  if (!entry->GroupDeviceKey) {
    return Fail(ErrorGroupsRetrievedUnexpectedNumEncMK.AddDetails("a generation without its group device key"));
  }
  MORVA_TRY(utils::CheckUUID(entry->GroupDeviceKey->MessageId));
  return Ok();
}

Result<Delivered> openGeneration(const symmetric_key::SymKey& t, const groupDeviceKeyData& entry) {
  const groupDeviceKey& gdk = *entry.GroupDeviceKey;  // checked by checkEntry
  MORVA_ASSIGN_OR_RETURN(Bytes sealed, utils::Base64Decode(entry.Data));
  MORVA_ASSIGN_OR_RETURN(SecureBytes m, t.DecryptSecure(sealed));
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey k, symmetric_key::Decode(m));
  Delivered d{.Key = groupKey{.MessageId = gdk.MessageId}, .EncodedK = std::move(m), .Created = gdk.Created,
              .Expires = gdk.KeyExpirationDate};
  MORVA_ASSIGN_OR_RETURN(d.Key.EncryptionPrivateKey, keys::decryptPrivateKey(k, gdk.EncryptedEncryptionPrivateKey));
  MORVA_ASSIGN_OR_RETURN(d.Key.SigningPrivateKey, keys::decryptPrivateKey(k, gdk.EncryptedSigningPrivateKey));
  return d;
}

// The generation whose keys are those the group's chain names for its
// device: the group's current one. Creation times could be equal or missing,
// so they cannot tell which one is current.
Result<std::size_t> currentGeneration(const std::vector<Delivered>& generations, const device& groupDevice) {
  for (std::size_t i = 0; i < generations.size(); ++i) {
    const groupKey& k = generations[i].Key;
    if (k.EncryptionPrivateKey.Public().GetHash() == groupDevice.EncryptionKey.GetHash() &&
        k.SigningPrivateKey.Public().GetHash() == groupDevice.SigningKey.GetHash()) {
      return i;
    }
  }
  return Fail(ErrorSigchainIntegrityEncryptionKeyHash.AddDetails("no generation holds the group device's keys"));
}

// The ids of the chain's last "members" block.
std::vector<std::string> chainMembers(const contact& groupContact) {
  const auto& blocks = groupContact.Sigchain.Blocks;
  for (auto it = blocks.rbegin(); it != blocks.rend(); ++it) {
    if (it->Transaction.Operation.Type == sigchain::TypeMembers) {
      return it->Transaction.Operation.Members.value_or(std::vector<std::string>{});
    }
  }
  return {};
}

// The temporary key a creation whose request failed with `err` made all the
// same (its answer lost, cut short, a 500 or unreadable), found in the
// group's full listing by its group wrap, which no other key shares (the
// wrap of a fresh key, randomised): `err` when the listing has none, `err`
// saying the outcome is not known when the listing cannot be read.
Result<GroupTMRTemporaryKey> createdAfterAll(State& state, const createGroupTMRTemporaryKeyRequest& request,
                                             const Error& err) {
  auto listed = listGTMRK(state, request.GroupId, 1, true, true);
  if (!listed) {
    return Fail(WithContext(err, "whether the server made the temporary key is not known: the group's temporary "
                                 "keys could not be listed (" + listed.error().Text() + ")"));
  }
  for (GroupTMRTemporaryKey& k : listed->Keys) {
    if (k.EncryptedSymKeyGroup != request.EncryptedSymKeyGroup) continue;
    LogFields(state.logger(), spdlog::level::info,
              "CreateGroupTMRTemporaryKey: the server made the temporary key whose request failed",
              {{"groupId", request.GroupId}, {"error", err.Text()}});
    // As the creation's answer has it: without the full listing's members.
    k.EncryptedSymKeyGroup.clear();
    k.SymKeySignature.clear();
    return std::move(k);
  }
  return Forward(err);
}

// ---- ConvertGroupTMRTemporaryKey, step by step

// What the conversion's fetch brings: the temporary key and the group's key
// generations sealed with it, each entry checked (checkEntry).
struct Fetched {
  gtmrtk Temporary;
  std::vector<groupDeviceKeyData> Entries;
};

Result<Fetched> fetchConversion(State& state, const std::string& groupId, const std::string& temporaryKeyId,
                                const std::string& tmrJWT) {
  auto fetch = autoLogin(state, [&state](const getGroupTMRTemporaryKeyRequest& r) {
    return state.apiClient().getGroupTMRTemporaryKey(r);
  });
  std::optional<gtmrtk> temporary;
  std::vector<groupDeviceKeyData> entries;
  const Status paged = ForEachPage("getGroupTMRTemporaryKeyResponse", 1, true, [&](std::int64_t page) -> Result<PageSeen> {
    MORVA_ASSIGN_OR_RETURN(getGroupTMRTemporaryKeyResponse answer,
                           fetch(getGroupTMRTemporaryKeyRequest{
                               .GroupId = groupId, .TemporaryKeyId = temporaryKeyId, .TmrJWT = tmrJWT, .Page = page}));
    temporary = std::move(answer.Gtmrtk);
    PageSeen seen{.NbPage = answer.NbPage};
    for (auto& e : answer.Results) {
      MORVA_TRY(checkEntry(e));
      seen.Ids.push_back(e->GroupDeviceKey->MessageId);
      entries.push_back(std::move(*e));
    }
    return seen;
  });
  MORVA_TRY(paged);
  LogTrace(state.logger(), "ConvertGroupTMRTemporaryKey: got messages to convert",
           {{"messagesToConvert len:", std::to_string(entries.size())}});
  if (!temporary) return Fail(ErrorGroupsRetrievedUnexpectedNumEncMK.AddDetails("no temporary key in the answer"));
  if (entries.empty()) return Fail(ErrorGroupsRetrievedUnexpectedNumEncMK.AddDetails("no key generation to convert"));
  return Fetched{.Temporary = std::move(*temporary), .Entries = std::move(entries)};
}

// The temporary key, opened with the over-encryption key, then every
// generation it delivers, in the fetch's order.
Result<std::vector<Delivered>> openGenerations(State& state, ByteView overEncryptionKey, const Fetched& fetched) {
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey overEncryption, symmetric_key::Decode(overEncryptionKey));
  MORVA_ASSIGN_OR_RETURN(Bytes sealedT, utils::Base64Decode(fetched.Temporary.EncryptedSymKeyRoek));
  MORVA_ASSIGN_OR_RETURN(SecureBytes encodedT, overEncryption.DecryptSecure(sealedT));
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey t, symmetric_key::Decode(encodedT));

  LogTrace(state.logger(), "ConvertGroupTMRTemporaryKey: start converting keys");
  std::vector<Delivered> generations;
  generations.reserve(fetched.Entries.size());
  for (const groupDeviceKeyData& entry : fetched.Entries) {
    MORVA_ASSIGN_OR_RETURN(Delivered d, openGeneration(t, entry));
    generations.push_back(std::move(d));
  }
  LogTrace(state.logger(), "ConvertGroupTMRTemporaryKey: finished keys conversion");
  return generations;
}

// Puts the generations in the order the group record keeps them: the
// current one (the one holding the keys of the group's single device) last,
// the others oldest first.
Status placeGenerations(const contact& groupContact, std::vector<Delivered>& generations) {
  if (groupContact.Sigchain.Blocks.empty() || groupContact.Devices.size() != 1) {
    return Fail(ErrorSigchainIntegritySigchainMissingDevice.AddDetails("the group's chain names no single device"));
  }
  MORVA_ASSIGN_OR_RETURN(std::size_t current, currentGeneration(generations, groupContact.Devices.front()));
  std::rotate(generations.begin() + static_cast<std::ptrdiff_t>(current),
              generations.begin() + static_cast<std::ptrdiff_t>(current) + 1, generations.end());
  std::stable_sort(generations.begin(), generations.end() - 1,
                   [](const Delivered& a, const Delivered& b) { return a.Created.Unix() < b.Created.Unix(); });
  return Ok();
}

// Each generation's key wrapped for every device of the current user (its
// own contact refreshed), in the generations' order.
Result<std::vector<emkAndId>> wrapForOwnDevices(State& state, const std::string& me,
                                                const std::vector<Delivered>& generations) {
  MORVA_ASSIGN_OR_RETURN(contact own, contacts::getUpdatedContactUnlocked(state, me));
  if (own.Devices.empty()) return Fail(ErrorGroupsUserUnregistered.AddDetails("the current user has no device"));
  std::vector<emkAndId> mine;
  for (const Delivered& d : generations) {
    emkAndId entry{.MessageId = d.Key.MessageId};
    for (const device& dev : own.Devices) {
      MORVA_ASSIGN_OR_RETURN(Bytes wrapped, dev.EncryptionKey.Encrypt(d.EncodedK));
      entry.MessageKeys.push_back(encryptedMessageKey2{.CreatedForKey = dev.Id,
                                                       .CreatedForKeyHash = dev.EncryptionKey.GetHash(),
                                                       .Key = utils::B64toS64(utils::Base64Encode(wrapped))});
    }
    mine.push_back(std::move(entry));
  }
  return mine;
}

// The group record the conversion stores: the members the chain's last
// "members" block lists, with the current user added when missing, and the
// generations as keys (placeGenerations' order). The server's listing must
// agree with the chain and only says who is admin: signing the listing as
// given would let one faulty answer rewrite the group for good.
Result<group> convertedRecord(State& state, const std::string& groupId, const contact& groupContact,
                              const gtmrtk& temporary, const std::string& me, const std::vector<Delivered>& generations) {
  auto listMembers = autoLogin(state, [&state](const listGroupMembersRequest& r) {
    return state.apiClient().listGroupMembers(r);
  });
  MORVA_ASSIGN_OR_RETURN(listGroupMembersResponse listed,
                         listMembers(listGroupMembersRequest{.GroupId = groupId, .PageSize = 0}));
  const std::vector<std::string> chained = chainMembers(groupContact);
  std::vector<std::string> listedIds;
  for (const auto& m : listed.GroupMember) listedIds.push_back(m.Id);
  if (!utils::SliceSameMembers(chained, listedIds)) return Fail(ErrorGroupsMemberDifferFromSigchain);
  group record;
  record.Id = groupId;
  record.DeviceId = groupContact.Devices.front().Id;
  for (const std::string& id : chained) {
    bool admin = false;
    for (const auto& m : listed.GroupMember) admin = admin || (m.Id == id && m.IsAdmin);
    record.Members.push_back(groupMember{.Id = id, .IsAdmin = admin});
  }
  if (!utils::SliceIncludes(chained, me)) record.Members.push_back(groupMember{.Id = me, .IsAdmin = temporary.IsAdmin});
  LogTrace(state.logger(), "ConvertGroupTMRTemporaryKey: Creating groupUser...");

  record.DeviceExpires = Time::FromUnixLocal(generations.back().Expires);
  for (std::size_t i = 0; i + 1 < generations.size(); ++i) record.OldKeys.push_back(generations[i].Key);
  record.CurrentKey = generations.back().Key;
  return record;
}

// The group's contact after the conversion: its chain with a "members" block
// listing `record`'s members, signed by the group's current key, checked as
// a whole against the device's keys.
Result<contact> convertedContact(const contact& groupContact, const group& record) {
  const sigchain::Block& last = groupContact.Sigchain.Blocks.back();
  MORVA_ASSIGN_OR_RETURN(sigchain::Block block,
                         sigchain::CreateSigchainTransaction({.Type = std::string(sigchain::TypeMembers),
                                                              .Members = memberIds(record),
                                                              .DeviceId = record.DeviceId,
                                                              .SignerDeviceId = record.DeviceId,
                                                              .SigningPrivateKey = record.CurrentKey.SigningPrivateKey,
                                                              .Position = last.Transaction.Position + 1,
                                                              .PreviousHash = last.Signature.Hash}));
  contact updated{.Id = record.Id, .IsGroup = true, .Sigchain = groupContact.Sigchain};
  updated.Sigchain.Blocks.push_back(std::move(block));
  MORVA_ASSIGN_OR_RETURN(sigchain::CheckSigchainTransactionsResult checked,
                         sigchain::CheckSigchainTransactions(updated.Sigchain.Blocks, false));
  updated.Devices.push_back(device{.Id = record.DeviceId,
                                   .SigningKey = record.CurrentKey.SigningPrivateKey.Public(),
                                   .EncryptionKey = record.CurrentKey.EncryptionPrivateKey.Public()});
  MORVA_TRY(checkKeyringMatchesSigChain(checked, updated.Devices));
  return updated;
}

// Sends the conversion; a failed request the server applied all the same
// counts as sent (settleChange).
Status sendConversion(State& state, const convertGroupTMRTemporaryKeyRequest& request) {
  auto convert = autoLogin(state, [&state](const convertGroupTMRTemporaryKeyRequest& r) {
    return state.apiClient().convertGroupTMRTemporaryKey(r);
  });
  if (auto sent = convert(request); !sent) {
    MORVA_TRY(settleChange(state, "ConvertGroupTMRTemporaryKey", request.GroupId, request.TransactionDataMembers,
                           sent.error()));
  }
  return Ok();
}

}  // namespace


Result<ListedGroupTMRTemporaryKeys> listGTMRK(State& state, const std::string& groupId, std::int64_t page, bool all,
                                              bool full) {
  LogTrace(state.logger(), "listGTMRK: listing group TMR temp keys...",
           {{"all", all ? "true" : "false"},
            {"full", full ? "true" : "false"},
            {"groupId", groupId},
            {"page", std::to_string(page)}});
  auto list = autoLogin(state, [&state](const listGroupTMRTemporaryKeysRequest& r) {
    return state.apiClient().listGroupTMRTemporaryKeys(r);
  });
  return pageThrough("listGroupTMRTemporaryKeysResponse", page, all, [&](std::int64_t p) {
    return list(listGroupTMRTemporaryKeysRequest{.GroupId = groupId, .Page = p, .Full = full});
  });
}


Result<ListedGroupTMRTemporaryKeys> ListGroupTMRTemporaryKeys(State& state, const std::string& groupId,
                                                              std::int64_t page, bool all) {
  MORVA_ASSIGN_OR_RETURN(GroupHold hold, holdDevice(state));
  return listGTMRK(state, groupId, page, all, false);
}

Status DeleteGroupTMRTemporaryKey(State& state, const std::string& groupId, const std::string& temporaryKeyId) {
  MORVA_ASSIGN_OR_RETURN(GroupHold hold, holdDevice(state));
  auto remove = autoLogin(state, [&state](const deleteGroupTMRTemporaryKeyRequest& r) {
    return state.apiClient().deleteGroupTMRTemporaryKey(r);
  });
  MORVA_TRY(remove(deleteGroupTMRTemporaryKeyRequest{.GroupId = groupId, .TemporaryKeyId = temporaryKeyId}));
  return Ok();
}

Result<ListedGroupTMRTemporaryKeys> SearchGroupTMRTemporaryKeys(
    State& state, const std::string& tmrJWT, const std::optional<SearchGroupTMRTemporaryKeysOpts>& options) {
  MORVA_ASSIGN_OR_RETURN(GroupHold hold, holdDevice(state));
  const SearchGroupTMRTemporaryKeysOpts opts = options.value_or(SearchGroupTMRTemporaryKeysOpts{});
  LogTrace(state.logger(), "Calling SearchGroupTMRTemporaryKeys",
           {{"opts", "{GroupId:" + opts.GroupId + " Page:" + std::to_string(opts.Page) +
                         " All:" + (opts.All ? "true" : "false") + "}"}});
  auto search = autoLogin(state, [&state](const searchGroupTMRTemporaryKeysRequest& r) {
    return state.apiClient().searchGroupTMRTemporaryKeys(r);
  });
  return pageThrough("searchGroupTMRTemporaryKeysResponse", opts.Page, opts.All, [&](std::int64_t p) {
    LogTrace(state.logger(), "SearchGroupTMRTemporaryKeys: fetching next page...",
             {{"currentPage", std::to_string(p)}});
    return search(searchGroupTMRTemporaryKeysRequest{.GroupId = opts.GroupId, .TmrJWT = tmrJWT, .Page = p});
  });
}

Result<GroupTMRTemporaryKey> CreateGroupTMRTemporaryKey(State& state, const std::string& groupId,
                                                        const common_models::AuthFactor& authFactor, bool isAdmin,
                                                        ByteView overEncryptionKey) {
  MORVA_ASSIGN_OR_RETURN(GroupHold hold, holdDevice(state));
  LogTrace(state.logger(), "Calling CreateGroupTMRTemporaryKey...", {{"groupId", groupId}});
  // Checked before the lock: a lock per unchecked id would keep a mutex for
  // every garbage id.
  MORVA_TRY(utils::CheckUUID(groupId));
  MORVA_TRY(utils::CheckAuthFactor(authFactor));
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey overEncryption, symmetric_key::Decode(overEncryptionKey));
  MORVA_TRY(holdGroup(state, hold, groupId, {}));
  const group& g = hold.record;

  LogTrace(state.logger(), "CreateGroupTMRTemporaryKey: Generating new temporary symKey");
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey t, symmetric_key::Generate());
  const SecureBytes encodedT = t.Encode();
  createGroupTMRTemporaryKeyRequest request{
      .GroupId = groupId, .IsAdmin = isAdmin, .AuthFactorType = authFactor.Type, .AuthFactorValue = authFactor.Value};
  MORVA_ASSIGN_OR_RETURN(Bytes roek, overEncryption.Encrypt(encodedT));
  MORVA_ASSIGN_OR_RETURN(Bytes forGroup, g.CurrentKey.EncryptionPrivateKey.Public().Encrypt(encodedT));
  MORVA_ASSIGN_OR_RETURN(Bytes signature, g.CurrentKey.SigningPrivateKey.Sign(encodedT));
  request.EncryptedSymKeyRoek = utils::Base64Encode(roek);
  request.EncryptedSymKeyGroup = utils::Base64Encode(forGroup);
  request.SymkeySignature = utils::Base64Encode(signature);

  LogTrace(state.logger(), "CreateGroupTMRTemporaryKey: All key instantiated. Generating userDevicesMessages...");
  std::vector<const groupKey*> generations;
  for (const groupKey& old : g.OldKeys) generations.push_back(&old);
  generations.push_back(&g.CurrentKey);
  for (const groupKey* generation : generations) {
    MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey k, keys::retrieveMessageKeyDirectOnly(state, generation->MessageId));
    MORVA_ASSIGN_OR_RETURN(Bytes sealed, t.Encrypt(k.Encode()));
    request.EncGroupDeviceKeys[generation->MessageId] = utils::Base64Encode(sealed);
  }

  auto create = autoLogin(state, [&state](const createGroupTMRTemporaryKeyRequest& r) {
    return state.apiClient().createGroupTMRTemporaryKey(r);
  });
  auto created = create(request);
  if (created) return created;
  return createdAfterAll(state, request, created.error());
}

Status ConvertGroupTMRTemporaryKey(State& state, const std::string& groupId, const std::string& temporaryKeyId,
                                   const std::string& tmrJWT, ByteView overEncryptionKey, bool deleteOnConvert) {
  MORVA_ASSIGN_OR_RETURN(GroupHold hold, holdDevice(state));
  LogTrace(state.logger(), "Calling ConvertGroupTMRTemporaryKey",
           {{"groupId", groupId}, {"temporaryKeyId", temporaryKeyId}});
  MORVA_TRY(utils::CheckUUID(groupId));
  MORVA_TRY(utils::CheckUUID(temporaryKeyId));
  const std::string me = state.currentUserId();
  if (me.empty()) return Fail(ErrorGroupsUserUnregistered);
  // The group and the current user's own contact (refreshed for its
  // devices) in one sorted call.
  hold.ids = std::make_unique<utils::MutexGroupGuard>(state.locks().contactsLockGroup,
                                                      std::vector<std::string>{groupId, me});

  MORVA_ASSIGN_OR_RETURN(Fetched fetched, fetchConversion(state, groupId, temporaryKeyId, tmrJWT));
  MORVA_ASSIGN_OR_RETURN(std::vector<Delivered> generations, openGenerations(state, overEncryptionKey, fetched));
  MORVA_ASSIGN_OR_RETURN(contact groupContact, contacts::getUpdatedContactUnlocked(state, groupId));
  MORVA_TRY(placeGenerations(groupContact, generations));
  convertGroupTMRTemporaryKeyRequest request{
      .GroupId = groupId, .TemporaryKeyId = temporaryKeyId, .TmrJWT = tmrJWT, .DeleteOnConvert = deleteOnConvert};
  MORVA_ASSIGN_OR_RETURN(request.UserDevicesMessages[me], wrapForOwnDevices(state, me, generations));
  LogTrace(state.logger(), "ConvertGroupTMRTemporaryKey: retrieveGroupInfo...", {{"groupContact", groupId}});
  MORVA_ASSIGN_OR_RETURN(group record, convertedRecord(state, groupId, groupContact, fetched.Temporary, me, generations));

  LogTrace(state.logger(), "ConvertGroupTMRTemporaryKey: create sigchain transaction");
  MORVA_ASSIGN_OR_RETURN(contact updated, convertedContact(groupContact, record));
  request.TransactionDataMembers = updated.Sigchain.Blocks.back();

  LogTrace(state.logger(), "ConvertGroupTMRTemporaryKey: api call and save.");
  MORVA_TRY(sendConversion(state, request));
  state.store().groups.set(std::move(record));
  state.store().contacts.set(std::move(updated));
  saveAfterServerChange(state, "ConvertGroupTMRTemporaryKey", true);
  return Ok();
}

}  // namespace morva::sdk::groups
