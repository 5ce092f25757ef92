// Groups from C: creation, membership, admins, key renewal and two-man-rule
// temporary keys.
#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "c_sdk/frame.hpp"
#include "c_sdk/instance_registry.hpp"
#include "c_sdk/list_registry.hpp"
#include "c_sdk/record_lists.hpp"
#include "sdk/groups/groups.hpp"
#include "sdk/instance/state.hpp"

using namespace morva;

// Resolves the pre-generated keys, reads both arrays, then creates the group. A failure at any
// step returns before the later steps run, and `*groupId` is not written.
MORVA_EXPORT int MorvaSdk_CreateGroup(MorvaSdk* sdk, const char* groupName, MorvaStringArray* members,
                                      MorvaStringArray* admins, const char* encryptionPrivateKey,
                                      const char* signingPrivateKey, char** groupId, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    // The keys are checked first, so a bad key fails the call before any array handle is pinned.
    MORVA_ASSIGN_OR_RETURN(auto keys, c_sdk::ResolvePreGeneratedKeys(encryptionPrivateKey, signingPrivateKey));
    // A NULL `members` or `admins` array becomes an empty list. A handle that was never handed out
    // or was already freed fails the whole call (`ItemsOf`).
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> memberIds, c_sdk::ItemsOf(members));
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> adminIds, c_sdk::ItemsOf(admins));
    MORVA_ASSIGN_OR_RETURN(std::string id,
                           sdk::groups::CreateGroup(state, c_sdk::FromCString(groupName), memberIds, adminIds, keys));
    *groupId = c_sdk::ToCString(id);
    return Ok();
  });
}

// Both arrays are read before the groups call. A NULL `admins` reaches `AddGroupMembers` as an
// empty list, and a released handle fails the call before anything is sent.
MORVA_EXPORT int MorvaSdk_AddGroupMembers(MorvaSdk* sdk, const char* groupId, MorvaStringArray* members,
                                          MorvaStringArray* admins, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> memberIds, c_sdk::ItemsOf(members));
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> adminIds, c_sdk::ItemsOf(admins));
    return sdk::groups::AddGroupMembers(state, c_sdk::FromCString(groupId), memberIds, adminIds);
  });
}

// A NULL `members` reaches `RemoveGroupMembers` as an empty list.
MORVA_EXPORT int MorvaSdk_RemoveGroupMembers(MorvaSdk* sdk, const char* groupId, MorvaStringArray* members,
                                             MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> memberIds, c_sdk::ItemsOf(members));
    return sdk::groups::RemoveGroupMembers(state, c_sdk::FromCString(groupId), memberIds);
  });
}

// Either `toAdd` or `toRemove` may be NULL and is passed on as an empty list, so one call can add
// admins only, remove admins only, or do both.
MORVA_EXPORT int MorvaSdk_SetGroupAdmins(MorvaSdk* sdk, const char* groupId, MorvaStringArray* toAdd,
                                         MorvaStringArray* toRemove, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> added, c_sdk::ItemsOf(toAdd));
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> removed, c_sdk::ItemsOf(toRemove));
    return sdk::groups::SetGroupAdmins(state, c_sdk::FromCString(groupId), added, removed);
  });
}

// Key resolution works as in `MorvaSdk_CreateGroup`, and a bad key fails before `RenewGroupKey`
// runs.
MORVA_EXPORT int MorvaSdk_RenewGroupKey(MorvaSdk* sdk, const char* groupId, const char* encryptionPrivateKey,
                                        const char* signingPrivateKey, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(auto keys, c_sdk::ResolvePreGeneratedKeys(encryptionPrivateKey, signingPrivateKey));
    return sdk::groups::RenewGroupKey(state, c_sdk::FromCString(groupId), keys);
  });
}

MORVA_EXPORT int MorvaSdk_ShouldRenewGroup(MorvaSdk* sdk, const char* groupId, int* shouldRenew, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(bool renew, sdk::groups::ShouldRenewGroup(state, c_sdk::FromCString(groupId)));
    *shouldRenew = renew ? 1 : 0;
    return Ok();
  });
}

// ---------------------------------------------- two-man-rule temporary keys

namespace {

// Copies each string field into a C string and turns `IsAdmin` into 1 or 0. `Created` is `Unix()`
// widened to long long. The record leaves `out` through `release()` only after every field is set.
MorvaGroupTMRTemporaryKey* NewTemporaryKey(const sdk::GroupTMRTemporaryKey& k) {
  auto out = c_sdk::NewRecord(&MorvaGroupTMRTemporaryKey_Free);
  out->Id = c_sdk::ToCString(k.Id);
  out->GroupId = c_sdk::ToCString(k.GroupId);
  out->IsAdmin = k.IsAdmin ? 1 : 0;
  out->CreatedById = c_sdk::ToCString(k.CreatedById);
  out->Created = static_cast<long long>(k.Created.Unix());
  out->AuthFactorType = c_sdk::ToCString(k.AuthFactorType);
  return out.release();
}

// The page count and a registered list of the keys, in order.
MorvaGroupTMRTemporaryKeysArray* NewTemporaryKeys(const sdk::groups::ListedGroupTMRTemporaryKeys& listed) {
  auto list = std::make_shared<c_sdk::GroupTMRTemporaryKeysArray>();
  // Records are added in the order of `listed.Keys`, and from here on the list owns each record.
  for (const auto& k : listed.Keys) list->Add(NewTemporaryKey(k));
  // The list is filled before it is registered, so the caller's handle never sees a partly built
  // list.
  return c_sdk::Register<MorvaGroupTMRTemporaryKeysArray>(list);
}

// Narrows a 64-bit page count to int. For example, -3 gives 0, 7 gives 7, and 5000000000 gives
// INT_MAX (2147483647).
int PageCount(std::int64_t n) { return static_cast<int>(std::clamp<std::int64_t>(n, 0, INT_MAX)); }

}  // namespace

MORVA_EXPORT void MorvaGroupTMRTemporaryKey_Free(MorvaGroupTMRTemporaryKey* key) {
  // A NULL record is a no-op, so freeing NULL is allowed.
  if (key == nullptr) return;
  std::free(key->Id);
  std::free(key->GroupId);
  std::free(key->CreatedById);
  std::free(key->AuthFactorType);
  // The four string fields are freed before the record that holds them.
  std::free(key);
}

MORVA_EXPORT void MorvaSearchGroupTMRTemporaryKeysOpts_Free(MorvaSearchGroupTMRTemporaryKeysOpts* opts) {
  if (opts == nullptr) return;
  // Only `GroupId` is freed, and the struct itself stays with the caller. Setting the field to
  // NULL makes a second call free NULL instead of freeing the same pointer twice.
  std::free(opts->GroupId);
  opts->GroupId = nullptr;
}

MORVA_EXPORT MorvaGroupTMRTemporaryKeysArray* MorvaGroupTMRTemporaryKeysArray_New(void) {
  return c_sdk::NewRecordList<MorvaGroupTMRTemporaryKeysArray>();
}

MORVA_EXPORT void MorvaGroupTMRTemporaryKeysArray_Add(MorvaGroupTMRTemporaryKeysArray* handle,
                                                      MorvaGroupTMRTemporaryKey* key) {
  // The list takes the record. By `RecordList::Discard`, a record handed to a released list is
  // freed, so the caller gives it up in either case.
  c_sdk::AddRecord(handle, key);
}

MORVA_EXPORT MorvaGroupTMRTemporaryKey* MorvaGroupTMRTemporaryKeysArray_Get(MorvaGroupTMRTemporaryKeysArray* handle,
                                                                            int index) {
  // The record is lent, not copied: it stays owned by the list and is freed by the list's `_Free`.
  return c_sdk::GetRecord(handle, index);
}

MORVA_EXPORT int MorvaGroupTMRTemporaryKeysArray_Size(MorvaGroupTMRTemporaryKeysArray* handle) {
  return c_sdk::RecordListSize(handle);
}

MORVA_EXPORT void MorvaGroupTMRTemporaryKeysArray_Free(MorvaGroupTMRTemporaryKeysArray* handle) {
  // Frees every record in the list, which invalidates any pointer obtained from `_Get`.
  c_sdk::FreeRecordList(handle);
}

MORVA_EXPORT int MorvaSdk_CreateGroupTMRTemporaryKey(MorvaSdk* sdk, const char* groupId, const char* authFactorType,
                                                     const char* authFactorValue, int isAdmin,
                                                     const unsigned char* overEncryptionKey, int overEncryptionKeyLen,
                                                     MorvaGroupTMRTemporaryKey** result, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    // The factor's type and value are copied into std::string before the call.
    const common_models::AuthFactor factor{.Type = c_sdk::FromCString(authFactorType),
                                           .Value = c_sdk::FromCString(authFactorValue)};
    // `isAdmin` is true for any non-zero value. The over-encryption key is passed as a view of
    // `overEncryptionKeyLen` bytes.
    MORVA_ASSIGN_OR_RETURN(sdk::GroupTMRTemporaryKey key,
                           sdk::groups::CreateGroupTMRTemporaryKey(state, c_sdk::FromCString(groupId), factor, isAdmin != 0,
                                                           c_sdk::FromCView(overEncryptionKey, overEncryptionKeyLen)));
    *result = NewTemporaryKey(key);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_ListGroupTMRTemporaryKeys(MorvaSdk* sdk, const char* groupId, int page, int all, int* nbPage,
                                                    MorvaGroupTMRTemporaryKeysArray** result, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    // A non-zero `all` is passed as true, together with `page`.
    MORVA_ASSIGN_OR_RETURN(sdk::groups::ListedGroupTMRTemporaryKeys listed,
                           sdk::groups::ListGroupTMRTemporaryKeys(state, c_sdk::FromCString(groupId), page, all != 0));
    *result = NewTemporaryKeys(listed);
    *nbPage = PageCount(listed.NbPage);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_DeleteGroupTMRTemporaryKey(MorvaSdk* sdk, const char* groupId, const char* temporaryKeyId,
                                                     MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    return sdk::groups::DeleteGroupTMRTemporaryKey(state, c_sdk::FromCString(groupId), c_sdk::FromCString(temporaryKeyId));
  });
}

MORVA_EXPORT int MorvaSdk_SearchGroupTMRTemporaryKeys(MorvaSdk* sdk, const char* tmrJWT,
                                                      const MorvaSearchGroupTMRTemporaryKeysOpts* options,
                                                      int* nbPage, MorvaGroupTMRTemporaryKeysArray** result,
                                                      MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    // A NULL `options` passes no options at all rather than zeroed ones.
    std::optional<sdk::groups::SearchGroupTMRTemporaryKeysOpts> opts;
    if (options != nullptr) {
      // `GroupId` is copied into std::string, so the C options can be freed with `_Free` once the
      // call returns.
      opts = sdk::groups::SearchGroupTMRTemporaryKeysOpts{
          .GroupId = c_sdk::FromCString(options->GroupId), .Page = options->Page, .All = options->All != 0};
    }
    MORVA_ASSIGN_OR_RETURN(sdk::groups::ListedGroupTMRTemporaryKeys listed,
                           sdk::groups::SearchGroupTMRTemporaryKeys(state, c_sdk::FromCString(tmrJWT), opts));
    *result = NewTemporaryKeys(listed);
    *nbPage = PageCount(listed.NbPage);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_ConvertGroupTMRTemporaryKey(MorvaSdk* sdk, const char* groupId, const char* temporaryKeyId,
                                                      const char* tmrJWT, const unsigned char* overEncryptionKey,
                                                      int overEncryptionKeyLen, int deleteOnConvert,
                                                      MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    // A non-zero `deleteOnConvert` is passed as true. The over-encryption key is a view of
    // `overEncryptionKeyLen` bytes, as in creation.
    return sdk::groups::ConvertGroupTMRTemporaryKey(state, c_sdk::FromCString(groupId), c_sdk::FromCString(temporaryKeyId),
                                            c_sdk::FromCString(tmrJWT),
                                            c_sdk::FromCView(overEncryptionKey, overEncryptionKeyLen),
                                            deleteOnConvert != 0);
  });
}
