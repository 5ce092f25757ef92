// Records of the user and signature-chain endpoints of the Tovan API client:
// account creation, login, challenge, JWT push, search, chain extension,
// chain retrieval and the users check.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common_models/models.hpp"
#include "sdk/api/api_records.hpp"
#include "sdk/sigchain/sigchain.hpp"

namespace morva::sdk {

// ------------------------------------------------------------------ requests

struct createAccountRequest {
  std::string EncryptionPublicKey;  // "encryption_pub_key": key text
  std::string SigningPublicKey;     // "signing_pub_key": key text
  std::string DisplayName;          // "display_name"
  std::string DeviceName;           // "device_name"
  std::string SignupJWT;            // "additional_jwt"
};

struct loginRequest {
  std::string UserId;             // "uid"
  std::string DeviceId;           // "device_id"
  std::string KeyId;              // "key_id"
  std::string SignedChallenge;    // "signed_challenge": standard base64 of the signature
  std::string SigningPubkeyHash;  // "signing_pubkey_hash", omit when empty
};

struct addSigChainTransactionRequest {
  sigchain::Block TransactionData;  // "transaction_data"
  bool IntegrityCheck = false;      // "integrity_check"
};

// The search type naming a user by its id on this server.
inline constexpr std::string_view kSearchTypeUserId = "TQ";

struct searchRequest {
  common_models::ConnectorType Type;  // "type": kSearchTypeUserId for a user id on this server
  std::string Value;                  // "value"
};

struct pushJWTRequest {
  std::string JWT;  // "jwt"
};

struct retrieveSigchainRequest {
  std::string UserId;               // path
  std::int64_t FromTransaction = 0;  // query "from"; 0 = from the start (no member)
  std::int64_t PageSize = 0;         // query "page_size"; 0 = 100
};

struct checkUsersRequest {
  std::vector<std::string> Users;  // "users"
};

// ------------------------------------------------------------------ answers

struct getChallengeResponse {
  std::string NextChallenge;  // "next_chall"
};

struct serializedTeamJoined {
  std::string Id;  // "id"
};

struct serializedAdditionalJWTStatus {
  std::string Status;                // "status": "success" when the JWT was accepted
  serializedTeamJoined TeamJoined;    // "team_joined": an object here
  apiConnectorData ConnectorAdded;    // "connector_added"
  std::string ErrorCode;             // "error_code"
  std::string Detail;                // "detail"
};

struct createAccountResponse {
  std::string Status;                               // "status"
  serializedUser User;                              // "user"
  std::string DeviceId;                             // "device_id"
  serializedDevice DeviceData;                      // "device_data"
  std::string Challenge;                            // "challenge"
  serializedAdditionalJWTStatus AdditionalJWTStatus;  // "additional_jwt_status"
};

struct pushJWTResponse {
  std::string Status;               // "status"
  std::string TeamJoined;           // "team_joined": a plain text here
  apiConnectorData ConnectorAdded;  // "connector_added"
};

struct searchResponse {
  std::string UserId;              // "user"
  bool UserTeamDisabled = false;   // "user_team_disabled"
  std::string SigchainLastHash;    // "sigchain_last_hash"
  std::string DisplayName;         // "display_name"
  std::string Status;              // "status"
  bool IsGroup = false;            // "is_group"
  std::vector<apiDevice> Keys;     // "keys"
};

// One block of a chain page. Every member is matched in any letter case;
// only Transaction is used.
struct wrappedBlock {
  Time Created;                  // Created
  std::string Hash;              // Hash
  std::int64_t Position = 0;     // Position
  sigchain::Block Transaction;   // Transaction
};

// One page of a chain. Every member is matched in any letter case: the page
// count is read from "NbPage", "nbpage", ... and never from "nb_page".
struct retrieveSigchainApiResponse {
  std::string Status;                // Status
  std::int64_t NbPage = 0;           // NbPage
  std::vector<wrappedBlock> Results;  // Results
};

// The whole chain: the blocks of every page, joined in order.
struct retrieveSigchainResponse {
  std::vector<sigchain::Block> Blocks;  // "blocks"
};

struct checkUsersResponse {
  std::map<std::string, std::string> Users;  // "users": user id -> last block hash
};

JsonStatus apiDecode(const ApiJson& v, getChallengeResponse& out);
JsonStatus apiDecode(const ApiJson& v, serializedTeamJoined& out);
JsonStatus apiDecode(const ApiJson& v, serializedAdditionalJWTStatus& out);
JsonStatus apiDecode(const ApiJson& v, createAccountResponse& out);
JsonStatus apiDecode(const ApiJson& v, pushJWTResponse& out);
JsonStatus apiDecode(const ApiJson& v, searchResponse& out);
JsonStatus apiDecode(const ApiJson& v, wrappedBlock& out);
JsonStatus apiDecode(const ApiJson& v, retrieveSigchainApiResponse& out);
JsonStatus apiDecode(const ApiJson& v, checkUsersResponse& out);
// The plain answer without a tree (see FlatAnswerReader): one per ten
// contacts of every refresh.
bool flatDecode(std::string_view body, checkUsersResponse& out);
// A chain page read straight into its blocks (sigchain::BlockEvents), with
// no tree; false (the tree reader decides) on anything it would read
// otherwise.
bool flatDecode(std::string_view body, retrieveSigchainApiResponse& out);

ApiOutJson apiEncode(const createAccountRequest& v);
ApiOutJson apiEncode(const loginRequest& v);
ApiOutJson apiEncode(const addSigChainTransactionRequest& v);
ApiOutJson apiEncode(const searchRequest& v);
ApiOutJson apiEncode(const pushJWTRequest& v);
ApiOutJson apiEncode(const checkUsersRequest& v);
// The same bytes as the general writer gives for apiEncode(v), written directly.
Result<std::string> checkUsersBody(const checkUsersRequest& v);

}  // namespace morva::sdk
