// Records of the session endpoints of the Tovan API client ("messages" on the
// wire): creation, retrieval (one or many), adding keys and proxies, and
// revocation.
//
// The lookup flags of the requests that act on an existing session travel in
// the query: "?lookup_proxy_key=1|0&lookup_group_key=1|0".
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/api/api_records.hpp"
#include "sdk/common/time.hpp"

namespace morva::sdk {

// ------------------------------------------------------------------ requests

struct createMessageRequest {
  std::string MetaData;                     // "meta_data", omit when empty
  bool AllowDownload = false;               // "allow_download", omit when empty
  bool NotForMe = false;                    // "not_for_me", omit when empty
  bool MultiStatus = false;                 // "multistatus", omit when empty
  std::vector<encryptedMessageKey> Tokens;  // "tokens", omit when empty
  std::optional<Time> SelfDestructDate;     // "date", omit when empty
  // "rights": always sent; null when absent.
  std::optional<std::map<std::string, RecipientRights>> Rights;
};

struct retrieveMessageRequest {
  std::string Id;               // path
  bool LookupProxyKey = false;  // query
  bool LookupGroupKey = false;  // query
};

struct retrieveMultipleMessagesRequest {
  std::vector<std::string> MessageIds;  // "messages_ids"
  bool LookupProxyKey = false;          // query
  bool LookupGroupKey = false;          // query
};

struct addKeysRequest {
  std::string Id;                                  // path
  bool LookupProxyKey = false;                     // query
  bool LookupGroupKey = false;                     // query
  bool MultiStatus = false;                        // "multistatus": must be true
  std::vector<encryptedMessageKey> EncryptedMessageKeys;  // "tokens"
  std::map<std::string, RecipientRights> Rights;  // "rights"

  // A copy with both lookup flags set; *this is left unchanged.
  addKeysRequest forceLookups() const;
};

struct addKeyProxyRequest {
  std::string Id;                        // path
  bool LookupProxyKey = false;           // query
  bool LookupGroupKey = false;           // query
  std::string ProxyMessage;              // "proxy_message": the proxy session's id
  std::string Data;                      // "data": this session's key sealed with the proxy's key
  std::optional<RecipientRights> Rights;  // "acl", omit when empty

  addKeyProxyRequest forceLookups() const;
};

struct revokeRecipientsRequest {
  std::string MessageId;                // path
  bool LookupProxyKey = false;          // query
  bool LookupGroupKey = false;          // query
  std::vector<std::string> UserIds;     // "user_ids", omit when empty
  std::vector<std::string> ProxyMkIds;  // "proxy_mk_ids", omit when empty
  std::string RevokeAll;                // "revoke", omit when empty: "all", "others" or ""

  revokeRecipientsRequest forceLookups() const;
};

// ------------------------------------------------------------------ answers

struct addKeySerializerErrors {
  std::vector<std::string> Tokens;  // "tokens"
};

struct createMessageResponse {
  std::string Message;                                          // "message": the new session id
  std::vector<std::string> FailedCreatedForKey;                 // "failed_created_for_key"
  std::vector<std::string> SucceededCreatedForKey;              // "succeeded_created_for_key"
  std::optional<addKeySerializerErrors> AddKeySerializerErrors;  // "add_key_serializer_errors"
};

struct proxyMessageRetrieved {
  Time Created;                 // "created"
  std::string CreatedById;      // "created_by_id"
  std::string MessageId;        // "message_id"
  std::string ProxyMessageId;   // "proxy_message_id"
  std::string Data;             // "data"
  bool Revoked = false;         // "revoked"
  Time RevokedDate;             // "revoked_date"
  bool AclRead = false;         // "acl_read"
  bool AclForward = false;      // "acl_forward"
  bool AclRevoke = false;       // "acl_revoke"
};

struct proxyKeyInfo {
  std::optional<proxyMessageRetrieved> ProxyMk;            // "proxy_mk"
  std::optional<tokenRetrieved> EncryptedProxyMessageKey;  // "encrypted_proxy_message_key"
};

struct retrieveMessageResponse {
  std::string OwnerId;                        // "owner"
  std::string MetaData;                       // "meta_data"
  std::vector<tokenRetrieved> Token;          // "token"
  std::string GroupId;                        // "group"
  std::optional<proxyKeyInfo> ProxyKeyInfo;  // "proxy_key_info"
};

struct retrieveMultipleMessagesMessage {
  std::optional<tokenRetrieved> EncryptedMessageKey;  // "token"
  std::string GroupId;                                // "group"
  // "proxy_key_infos": plural here, unlike retrieveMessageResponse.
  std::optional<proxyKeyInfo> ProxyKeyInfo;
};

struct retrieveMultipleMessagesResponse {
  // "results": session id -> its answer (absent when null).
  std::map<std::string, std::optional<retrieveMultipleMessagesMessage>> Results;
};

struct AddKeysResponse {
  std::int64_t StatusCode = 0;      // "status": HTTP-like status of the item
  std::optional<TovanError> Error;  // "error"
};

struct AddKeysMultiStatusResponse {
  std::map<std::string, AddKeysResponse> Status;  // "status": one entry per item
};

struct addKeyProxyResponse {
  std::string StatusCode;                      // "status"
  std::optional<proxyMessageRetrieved> Proxy;  // "proxy_message_key"
};

struct RevokeRecipientsRevokeAll {
  std::map<std::string, std::string> UserIds;     // "user_ids"
  std::map<std::string, std::string> ProxyMkIds;  // "proxy_mk_ids"
};

struct RevokeRecipientsResponse {
  std::map<std::string, std::string> UserIds;     // "user_ids": id -> status text
  std::map<std::string, std::string> ProxyMkIds;  // "proxy_mk_ids"
  RevokeRecipientsRevokeAll RevokeAll;            // "revoke_all"
};

JsonStatus apiDecode(const ApiJson& v, addKeySerializerErrors& out);
JsonStatus apiDecode(const ApiJson& v, createMessageResponse& out);
// The plain answer without a tree (see FlatAnswerReader): it lists every
// device the key was wrapped for.
bool flatDecode(std::string_view body, createMessageResponse& out);
JsonStatus apiDecode(const ApiJson& v, proxyMessageRetrieved& out);
JsonStatus apiDecode(const ApiJson& v, proxyKeyInfo& out);
JsonStatus apiDecode(const ApiJson& v, retrieveMessageResponse& out);
JsonStatus apiDecode(const ApiJson& v, retrieveMultipleMessagesMessage& out);
JsonStatus apiDecode(const ApiJson& v, retrieveMultipleMessagesResponse& out);
JsonStatus apiDecode(const ApiJson& v, AddKeysResponse& out);
JsonStatus apiDecode(const ApiJson& v, AddKeysMultiStatusResponse& out);
JsonStatus apiDecode(const ApiJson& v, addKeyProxyResponse& out);
JsonStatus apiDecode(const ApiJson& v, RevokeRecipientsRevokeAll& out);
JsonStatus apiDecode(const ApiJson& v, RevokeRecipientsResponse& out);

ApiOutJson apiEncode(const createMessageRequest& v);
// The same body as EncodeBodyOf(apiEncode(v)), byte for byte, written
// straight into one string: a session for thousands of devices carries as
// many tokens, and a JSON object per token costs more than writing them.
Result<std::string> createMessageBody(const createMessageRequest& v);
ApiOutJson apiEncode(const retrieveMultipleMessagesRequest& v);
ApiOutJson apiEncode(const addKeysRequest& v);
ApiOutJson apiEncode(const addKeyProxyRequest& v);
ApiOutJson apiEncode(const revokeRecipientsRequest& v);

}  // namespace morva::sdk
