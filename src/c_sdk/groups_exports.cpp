// Groups from C: creation, membership, admins and key renewal.
#include <string>
#include <vector>

#include "c_sdk/frame.hpp"
#include "c_sdk/instance_registry.hpp"
#include "c_sdk/list_registry.hpp"
#include "sdk/groups/groups.hpp"
#include "sdk/state.hpp"

using namespace morva;

MORVA_EXPORT int MorvaSdk_CreateGroup(MorvaSdk* sdk, const char* groupName, MorvaStringArray* members,
                                      MorvaStringArray* admins, const char* encryptionPrivateKey,
                                      const char* signingPrivateKey, char** groupId, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(auto keys, c_sdk::ResolvePreGeneratedKeys(encryptionPrivateKey, signingPrivateKey));
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> memberIds, c_sdk::ItemsOf(members));
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> adminIds, c_sdk::ItemsOf(admins));
    MORVA_ASSIGN_OR_RETURN(std::string id,
                           sdk::CreateGroup(state, c_sdk::FromCString(groupName), memberIds, adminIds, keys));
    *groupId = c_sdk::ToCString(id);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_AddGroupMembers(MorvaSdk* sdk, const char* groupId, MorvaStringArray* members,
                                          MorvaStringArray* admins, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> memberIds, c_sdk::ItemsOf(members));
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> adminIds, c_sdk::ItemsOf(admins));
    return sdk::AddGroupMembers(state, c_sdk::FromCString(groupId), memberIds, adminIds);
  });
}

MORVA_EXPORT int MorvaSdk_RemoveGroupMembers(MorvaSdk* sdk, const char* groupId, MorvaStringArray* members,
                                             MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> memberIds, c_sdk::ItemsOf(members));
    return sdk::RemoveGroupMembers(state, c_sdk::FromCString(groupId), memberIds);
  });
}

MORVA_EXPORT int MorvaSdk_SetGroupAdmins(MorvaSdk* sdk, const char* groupId, MorvaStringArray* toAdd,
                                         MorvaStringArray* toRemove, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> added, c_sdk::ItemsOf(toAdd));
    MORVA_ASSIGN_OR_RETURN(std::vector<std::string> removed, c_sdk::ItemsOf(toRemove));
    return sdk::SetGroupAdmins(state, c_sdk::FromCString(groupId), added, removed);
  });
}

MORVA_EXPORT int MorvaSdk_RenewGroupKey(MorvaSdk* sdk, const char* groupId, const char* encryptionPrivateKey,
                                        const char* signingPrivateKey, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(auto keys, c_sdk::ResolvePreGeneratedKeys(encryptionPrivateKey, signingPrivateKey));
    return sdk::RenewGroupKey(state, c_sdk::FromCString(groupId), keys);
  });
}

MORVA_EXPORT int MorvaSdk_ShouldRenewGroup(MorvaSdk* sdk, const char* groupId, int* shouldRenew, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(bool renew, sdk::ShouldRenewGroup(state, c_sdk::FromCString(groupId)));
    *shouldRenew = renew ? 1 : 0;
    return Ok();
  });
}
