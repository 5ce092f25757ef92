// Records of the group two-man-rule temporary key endpoints of the Tovan API
// client: listing, creation, deletion, search, and the conversion of a
// temporary key into group membership (bearer header).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/api/api_groups.hpp"
#include "sdk/api/api_records.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "sdk/common/time.hpp"

namespace morva::sdk {

// ------------------------------------------------------------------ requests

struct listGroupTMRTemporaryKeysRequest {
  std::string GroupId;    // path
  std::int64_t Page = 0;  // query "page"
  bool Full = false;      // query "full=true" when set
};

struct createGroupTMRTemporaryKeyRequest {
  std::string GroupId;                                  // path
  bool IsAdmin = false;                                 // "is_admin"
  std::string AuthFactorType;                           // "auth_factor_type"
  std::string AuthFactorValue;                          // "auth_factor_value"
  std::string EncryptedSymKeyRoek;                      // "encrypted_symkey_roek"
  std::string EncryptedSymKeyGroup;                     // "encrypted_symkey_group"
  std::string SymkeySignature;                          // "symkey_signature"
  std::map<std::string, std::string> EncGroupDeviceKeys;  // "data"
};

struct deleteGroupTMRTemporaryKeyRequest {
  std::string GroupId;         // path
  std::string TemporaryKeyId;  // path
};

struct getGroupTMRTemporaryKeyRequest {
  std::string GroupId;         // path
  std::string TemporaryKeyId;  // path
  std::string TmrJWT;          // bearer header
  std::int64_t Page = 0;       // query "page"
};

struct convertGroupTMRTemporaryKeyRequest {
  std::string GroupId;          // path
  std::string TemporaryKeyId;   // path
  std::string TmrJWT;           // bearer header
  bool DeleteOnConvert = false;  // "delete_on_convert"
  // "edited_tovanusers_device_messages": user id -> session keys for its devices
  std::map<std::string, std::vector<emkAndId>> UserDevicesMessages;
  sigchain::Block TransactionDataMembers;  // "transaction_data_members"
};

struct searchGroupTMRTemporaryKeysRequest {
  std::string GroupId;    // query "group_id"; empty = every group
  std::string TmrJWT;     // bearer header
  std::int64_t Page = 0;  // query "page"
};

// ------------------------------------------------------------------ answers

// A group two-man-rule temporary key.
struct GroupTMRTemporaryKey {
  std::string Id;                    // "id"
  std::string GroupId;               // "group_id"
  Time Created;                      // "created"
  bool IsAdmin = false;              // "is_admin"
  std::string CreatedById;           // "created_by_id"
  std::string AuthFactorType;        // "auth_factor_type"
  std::string EncryptedSymKeyGroup;  // "encrypted_symkey_group"
  std::string SymKeySignature;       // "symkey_signature"
};

// One page of temporary keys; the caller pages with NbPage.
struct listGroupTMRTemporaryKeysResponse {
  std::string Status;                                       // "status"
  std::int64_t NbPage = 0;                                  // "nb_page"
  std::vector<std::optional<GroupTMRTemporaryKey>> Results;  // "results"
};
using searchGroupTMRTemporaryKeysResponse = listGroupTMRTemporaryKeysResponse;

// The temporary key as the conversion listing returns it: its id comes in
// the member named "status" (there is no "id" member).
struct gtmrtk {
  std::string Id;                   // "status"
  std::string GroupId;              // "group_id"
  Time Created;                     // "created"
  bool IsAdmin = false;             // "is_admin"
  std::string CreatedById;          // "created_by_id"
  std::string AuthFactorType;       // "auth_factor_type"
  std::string EncryptedSymKeyRoek;  // "encrypted_symkey_roek"
  std::string SymKeySignature;      // "symkey_signature"
};

struct groupDeviceKeyData {
  std::string Data;                             // "data"
  std::optional<groupDeviceKey> GroupDeviceKey;  // "group_device_key"
};

struct getGroupTMRTemporaryKeyResponse {
  std::string Status;                                    // "status"
  std::int64_t NbPage = 0;                               // "nb_page"
  std::optional<gtmrtk> Gtmrtk;                          // "gtmrtk"
  std::vector<std::optional<groupDeviceKeyData>> Results;  // "results"
};

JsonStatus apiDecode(const ApiJson& v, GroupTMRTemporaryKey& out);
JsonStatus apiDecode(const ApiJson& v, listGroupTMRTemporaryKeysResponse& out);
JsonStatus apiDecode(const ApiJson& v, gtmrtk& out);
JsonStatus apiDecode(const ApiJson& v, groupDeviceKeyData& out);
JsonStatus apiDecode(const ApiJson& v, getGroupTMRTemporaryKeyResponse& out);

ApiOutJson apiEncode(const createGroupTMRTemporaryKeyRequest& v);
ApiOutJson apiEncode(const convertGroupTMRTemporaryKeyRequest& v);

}  // namespace morva::sdk
