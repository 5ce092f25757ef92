// Records of the group endpoints of the Tovan API client: creation, chain
// start, key generations (devices), members, admins and key renewal.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sdk/api/api_records.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "sdk/common/time.hpp"

namespace morva::sdk {

// ------------------------------------------------------------------ requests

struct createGroupRequest {
  std::string GroupName;                                  // "group_name"
  std::string EncryptionPublicKey;                        // "encrypt_pubkey": key text
  std::string SigningPublicKey;                           // "signing_pubkey": key text
  std::string EncryptedEncryptionPrivateKey;              // "encrypted_encryption_privkey"
  std::string EncryptedSigningPrivateKey;                 // "encrypted_signing_privkey"
  std::vector<std::string> Members;                       // "members"
  std::vector<std::string> Admins;                        // "admins"
  std::vector<encryptedMessageKey2> EncryptedMessageKeys;  // "message_keys"
};

struct emkAndId {
  std::string MessageId;                          // "message_id"
  std::vector<encryptedMessageKey2> MessageKeys;  // "message_keys"
};

struct initGroupSigchainRequest {
  std::string GroupId;                     // path
  sigchain::Block TransactionData;         // "transaction_data"
  sigchain::Block TransactionDataMembers;  // "transaction_data_members"
};

struct listGroupDevicesRequest {
  std::string GroupId;       // path
  std::string AfterMessage;  // query "after_message"; empty = every generation
};

struct listGroupMembersRequest {
  std::string GroupId;        // path
  std::int64_t PageSize = 0;  // query "page_size"; 0 = 100
};

struct addGroupMembersRequest {
  std::string GroupId;  // path
  // "edited_tovanusers_device_messages": user id -> the session keys wrapped for its devices
  std::map<std::string, std::vector<emkAndId>> EditedTovanUsersDeviceMessages;
  sigchain::Block TransactionDataMembers;  // "transaction_data_members"
  std::vector<std::string> AddedAdmins;    // "added_admins"
};

struct removeGroupMembersRequest {
  std::string GroupId;                     // path
  std::vector<std::string> TovanUsersId;   // "tovanusers_id": users removed
  sigchain::Block TransactionDataMembers;  // "transaction_data_members"
};

// One temporary key re-sealed for the renewed group key.
struct gTMRTKRenewed {
  std::string Data;                  // "data"
  std::string Signature;             // "signature"
  std::string EncryptedSymkeyGroup;  // "encrypted_symkey_group"
};

struct renewGroupKeyRequest {
  std::string GroupId;                                      // path
  sigchain::Block TransactionData;                          // "transaction_data"
  std::string EncryptPubkey;                                // "encrypt_pubkey": key text
  std::string SigningPubkey;                                // "signing_pubkey": key text
  std::string EncryptedEncryptionPrivkey;                   // "encrypted_encryption_privkey"
  std::string EncryptedSigningPrivkey;                      // "encrypted_signing_privkey"
  std::vector<encryptedMessageKey2> MessageKeys;            // "message_keys"
  std::map<std::string, gTMRTKRenewed> GroupTMRTemporaryKeys;  // "group_tmr_keys_data"
};

struct setGroupAdminsRequestElement {
  std::string Id;        // "tovanuser_id"
  bool IsAdmin = false;  // "is_admin"
};

struct setGroupAdminsRequest {
  std::string GroupId;                                // path
  std::vector<setGroupAdminsRequestElement> Members;  // "members"
};

// ------------------------------------------------------------------ answers

// One key generation of a group.
struct groupDeviceKey {
  Time Created;                               // "created"
  std::string GeneratedByUserId;              // "generated_by_user_id"
  std::string GroupId;                        // "group_id"
  std::string MessageId;                      // "message_id": the session holding this generation's key
  std::string EncryptedEncryptionPrivateKey;  // "encrypted_encryption_privkey"
  std::string EncryptedSigningPrivateKey;     // "encrypted_signing_privkey"
  std::int64_t KeyExpirationDate = 0;         // "key_expiration_date": Unix seconds
};

struct createGroupResponseGroup {
  Time Created;                     // "created"
  bool IsGroupInitialized = false;  // "is_group_initialized"
  serializedUser TovanUser;         // "tovanuser"
  std::string DeviceId;             // "device_id"
  std::string PrimaryEmail;         // "primary_email"
};

struct createGroupResponse {
  createGroupResponseGroup Group;  // "group"
  groupDeviceKey GroupDeviceKey;   // "groupdevicekey": the first generation
};

// One page of key generations; members matched in any letter case.
struct listGroupDevicesAPIResponse {
  std::string Status;                   // Status
  std::int64_t NbPage = 0;              // NbPage
  std::vector<groupDeviceKey> Results;  // Results
};

struct listGroupDevicesResponse {
  std::vector<groupDeviceKey> DeviceKeys;  // every page joined
};

struct apiGroupMember {
  std::string DisplayName;  // "display_name"
  std::string Id;           // "id"
  bool IsAdmin = false;     // "is_admin"
};

// One page of members: "results" with its exact key, Status and NbPage in
// any letter case.
struct listGroupMembersAPIResponse {
  std::vector<apiGroupMember> Results;  // "results"
  std::string Status;                   // Status
  std::int64_t NbPage = 0;              // NbPage
};

struct listGroupMembersResponse {
  std::vector<apiGroupMember> GroupMember;  // every page joined
};

struct renewGroupKeyResponseGroup {
  Time Created;              // "created"
  serializedUser Tovanuser;  // "tovanuser"
  std::string DeviceId;      // "deviceId": not "device_id" as in the creation answer
};

struct renewGroupKeyResponse {
  renewGroupKeyResponseGroup Group;  // "group"
  groupDeviceKey GroupDeviceKey;     // "groupdevicekey": the new generation
};

JsonStatus apiDecode(const ApiJson& v, groupDeviceKey& out);
JsonStatus apiDecode(const ApiJson& v, createGroupResponseGroup& out);
JsonStatus apiDecode(const ApiJson& v, createGroupResponse& out);
JsonStatus apiDecode(const ApiJson& v, listGroupDevicesAPIResponse& out);
JsonStatus apiDecode(const ApiJson& v, apiGroupMember& out);
JsonStatus apiDecode(const ApiJson& v, listGroupMembersAPIResponse& out);
JsonStatus apiDecode(const ApiJson& v, renewGroupKeyResponseGroup& out);
JsonStatus apiDecode(const ApiJson& v, renewGroupKeyResponse& out);

ApiOutJson apiEncode(const createGroupRequest& v);
ApiOutJson apiEncode(const emkAndId& v);
ApiOutJson apiEncode(const initGroupSigchainRequest& v);
ApiOutJson apiEncode(const addGroupMembersRequest& v);
ApiOutJson apiEncode(const removeGroupMembersRequest& v);
ApiOutJson apiEncode(const gTMRTKRenewed& v);
ApiOutJson apiEncode(const renewGroupKeyRequest& v);
ApiOutJson apiEncode(const setGroupAdminsRequestElement& v);
ApiOutJson apiEncode(const setGroupAdminsRequest& v);

}  // namespace morva::sdk
