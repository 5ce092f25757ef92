/*
 * Holds the message endpoints of the Tovan API client: the readers of their answers, the writers
 * of their request bodies, and the client methods that join the two. Answers are read with
 * ReadRecord, where a Need member that is absent or null fails the whole answer and a Field member
 * may be missing. Bodies are built as ordered JSON with BodyWriter and written by Body. The
 * exception is createMessage, whose body is appended as text by createMessageBody. Each endpoint
 * builds its body, then calls Call with the method, path, expected status and record name, and the
 * answer is decoded into the named record.
 */
#include "sdk/api/api_messages.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "sdk/api/api_call.hpp"
#include "sdk/api/api_client.hpp"
#include "sdk/common/errors.hpp"

namespace morva::sdk {

// ------------------------------------------------------------------ records

addKeysRequest addKeysRequest::forceLookups() const {
  // Returns a changed copy and leaves the request itself untouched; both lookup flags are set
  // together, so the path from Lookups asks for proxy and group keys.
  addKeysRequest copy = *this;
  copy.LookupProxyKey = true;
  copy.LookupGroupKey = true;
  return copy;
}

addKeyProxyRequest addKeyProxyRequest::forceLookups() const {
  addKeyProxyRequest copy = *this;
  copy.LookupProxyKey = true;
  copy.LookupGroupKey = true;
  return copy;
}

revokeRecipientsRequest revokeRecipientsRequest::forceLookups() const {
  revokeRecipientsRequest copy = *this;
  copy.LookupProxyKey = true;
  copy.LookupGroupKey = true;
  return copy;
}

JsonStatus apiDecode(const ApiJson& v, addKeySerializerErrors& out) {
  return ReadRecord(v, "addKeySerializerErrors", Field{"tokens", out.Tokens});
}

// Only "message" is needed; the two lists and the serializer errors read as empty when missing or
// null.
JsonStatus apiDecode(const ApiJson& v, createMessageResponse& out) {
  return ReadRecord(v, "createMessageResponse", Need{"message", out.Message},
                    Field{"failed_created_for_key", out.FailedCreatedForKey},
                    Field{"succeeded_created_for_key", out.SucceededCreatedForKey},
                    Field{"add_key_serializer_errors", out.AddKeySerializerErrors});
}

// DecodeAnswer tries this event reader first and falls back to the tree reader above when it gives
// up, so the two must agree on every member. An object under "add_key_serializer_errors" makes it
// give up, and the tree reader then reads that object as an addKeySerializerErrors record.
bool flatDecode(std::string_view body, createMessageResponse& out) {
  return FlatAnswerReader()
      .Text("message", out.Message, true)
      .TextList("failed_created_for_key", out.FailedCreatedForKey, false)
      .TextList("succeeded_created_for_key", out.SucceededCreatedForKey, false)
      .NullOnly("add_key_serializer_errors")
      .Read(body);
}

JsonStatus apiDecode(const ApiJson& v, proxyMessageRetrieved& out) {
  return ReadRecord(v, "proxyMessageRetrieved", Field{"created", out.Created}, Field{"created_by_id", out.CreatedById},
                    Field{"message_id", out.MessageId}, Need{"proxy_message_id", out.ProxyMessageId},
                    Field{"data", out.Data}, Field{"revoked", out.Revoked}, Field{"revoked_date", out.RevokedDate},
                    Field{"acl_read", out.AclRead}, Field{"acl_forward", out.AclForward},
                    Field{"acl_revoke", out.AclRevoke});
}

// Both members are needed, so a proxy key info lacking either one fails the enclosing answer.
JsonStatus apiDecode(const ApiJson& v, proxyKeyInfo& out) {
  return ReadRecord(v, "proxyKeyInfo", Need{"proxy_mk", out.ProxyMk},
                    Need{"encrypted_proxy_message_key", out.EncryptedProxyMessageKey});
}

JsonStatus apiDecode(const ApiJson& v, retrieveMessageResponse& out) {
  return ReadRecord(v, "retrieveMessageResponse", Field{"owner", out.OwnerId}, Field{"meta_data", out.MetaData},
                    Need{"token", out.Token}, Field{"group", out.GroupId},
                    Field{"proxy_key_info", out.ProxyKeyInfo});
}

// None of the three is needed, so a message missing "token" reads with an empty
// EncryptedMessageKey.
JsonStatus apiDecode(const ApiJson& v, retrieveMultipleMessagesMessage& out) {
  // A key through a proxy comes without "token".
  return ReadRecord(v, "retrieveMultipleMessagesMessage", Field{"token", out.EncryptedMessageKey},
                    Field{"group", out.GroupId}, Field{"proxy_key_infos", out.ProxyKeyInfo});
}

// A well-formed object without "results" fails here instead of reading as an empty batch.
JsonStatus apiDecode(const ApiJson& v, retrieveMultipleMessagesResponse& out) {
  return ReadRecord(v, "retrieveMultipleMessagesResponse", Need{"results", out.Results});
}

JsonStatus apiDecode(const ApiJson& v, AddKeysResponse& out) {
  return ReadRecord(v, "AddKeysResponse", Need{"status", out.StatusCode}, Field{"error", out.Error});
}

JsonStatus apiDecode(const ApiJson& v, AddKeysMultiStatusResponse& out) {
  return ReadRecord(v, "AddKeysMultiStatusResponse", Need{"status", out.Status});
}

JsonStatus apiDecode(const ApiJson& v, addKeyProxyResponse& out) {
  return ReadRecord(v, "addKeyProxyResponse", Need{"status", out.StatusCode}, Field{"proxy_message_key", out.Proxy});
}

JsonStatus apiDecode(const ApiJson& v, RevokeRecipientsRevokeAll& out) {
  return ReadRecord(v, "RevokeRecipientsRevokeAll", Need{"user_ids", out.UserIds},
                    Need{"proxy_mk_ids", out.ProxyMkIds});
}

JsonStatus apiDecode(const ApiJson& v, RevokeRecipientsResponse& out) {
  return ReadRecord(v, "RevokeRecipientsResponse", Need{"user_ids", out.UserIds},
                    Need{"proxy_mk_ids", out.ProxyMkIds}, Field{"revoke_all", out.RevokeAll});
}

// Uses the same member order and the same omission rules as createMessageBody; "rights" is always
// present and is null when Rights is absent.
ApiOutJson apiEncode(const createMessageRequest& v) {
  return BodyWriter()
      .PutOmitEmpty("meta_data", v.MetaData)
      .PutOmitEmpty("allow_download", v.AllowDownload)
      .PutOmitEmpty("not_for_me", v.NotForMe)
      .PutOmitEmpty("multistatus", v.MultiStatus)
      .PutOmitEmpty("tokens", v.Tokens)
      .PutOmitEmpty("date", v.SelfDestructDate)
      .Put("rights", v.Rights)
      .Take();
}

namespace {

void appendBool(std::string& out, bool v) { out += v ? "true" : "false"; }

// The tokens as a JSON array, each member in the general writer's order.
Status appendTokens(std::string& out, const std::vector<encryptedMessageKey>& tokens) {
  // Each token object carries all three members, with no omission; on a text that AppendJsonString
  // refuses, the error returns at once and the partly written `out` is dropped by the caller.
  out += '[';
  for (std::size_t i = 0; i < tokens.size(); ++i) {
    const encryptedMessageKey& t = tokens[i];
    out += i == 0 ? "{\"created_for_key\":" : ",{\"created_for_key\":";
    MORVA_TRY(AppendJsonString(out, t.CreatedForKey));
    out += ",\"created_for_key_hash\":";
    MORVA_TRY(AppendJsonString(out, t.CreatedForKeyHash));
    out += ",\"token\":";
    MORVA_TRY(AppendJsonString(out, t.Token));
    out += '}';
  }
  out += ']';
  return Ok();
}

// The rights by user id (the map's order), or null when none are given.
Status appendRights(std::string& out, const std::optional<std::map<std::string, RecipientRights>>& rights) {
  // No rights gives JSON null, which is what Put writes for an empty optional.
  if (!rights) {
    out += "null";
    return Ok();
  }
  out += '{';
  bool first = true;
  // The map yields ids in sorted byte order; all three flags are written, false ones included.
  for (const auto& [id, r] : *rights) {
    if (!first) out += ',';
    first = false;
    MORVA_TRY(AppendJsonString(out, id));
    out += ":{\"read\":";
    appendBool(out, r.Read);
    out += ",\"forward\":";
    appendBool(out, r.Forward);
    out += ",\"revoke\":";
    appendBool(out, r.Revoke);
    out += '}';
  }
  out += '}';
  return Ok();
}

}  // namespace

Result<std::string> createMessageBody(const createMessageRequest& v) {
  std::string out;
  // The reserve is only a guess: 64 bytes for braces, keys and quotes, plus the text lengths and
  // 96 per rights entry. For example, 100 bytes of metadata and two tokens of 10+20+30 bytes each
  // give 64+100+2*(64+60)=412. The string still grows when escaping or long ids overrun the guess.
  std::size_t size = 64 + v.MetaData.size();
  for (const auto& t : v.Tokens) size += 64 + t.CreatedForKey.size() + t.CreatedForKeyHash.size() + t.Token.size();
  if (v.Rights) size += v.Rights->size() * 96;
  out.reserve(size);
  out += '{';
  const char* sep = "";
  // Writes the separator before each key, and the separator is empty only for the first member;
  // the keys are fixed literals, so they need no escaping.
  auto member = [&](std::string_view key) {
    out += sep;
    out += '"';
    out += key;
    out += "\":";
    sep = ",";
  };
  if (!v.MetaData.empty()) {
    member("meta_data");
    MORVA_TRY(AppendJsonString(out, v.MetaData));
  }
  // Uses the comma operator: each flag is written only when true, which keeps the "omit when
  // empty" rule of the tree writer.
  if (v.AllowDownload) member("allow_download"), appendBool(out, true);
  if (v.NotForMe) member("not_for_me"), appendBool(out, true);
  if (v.MultiStatus) member("multistatus"), appendBool(out, true);
  if (!v.Tokens.empty()) {
    member("tokens");
    MORVA_TRY(appendTokens(out, v.Tokens));
  }
  if (v.SelfDestructDate) {
    member("date");
    // Goes through the general encoder so that the RFC 3339 form matches apiEncode. A year longer
    // than four digits becomes a plain error through EncodeBodyOf instead of an exception.
    MORVA_ASSIGN_OR_RETURN(std::string date, EncodeBodyOf([&] { return apiEncode(*v.SelfDestructDate); }));
    out += date;
  }
  // Always written, as in the tree writer, so the server sees "rights":null when none are given.
  member("rights");
  MORVA_TRY(appendRights(out, v.Rights));
  out += '}';
  return out;
}

ApiOutJson apiEncode(const retrieveMultipleMessagesRequest& v) {
  return BodyWriter().Put("messages_ids", v.MessageIds).Take();
}

ApiOutJson apiEncode(const addKeysRequest& v) {
  return BodyWriter()
      .Put("multistatus", v.MultiStatus)
      .Put("tokens", v.EncryptedMessageKeys)
      .Put("rights", v.Rights)
      .Take();
}

ApiOutJson apiEncode(const addKeyProxyRequest& v) {
  return BodyWriter()
      .Put("proxy_message", v.ProxyMessage)
      .Put("data", v.Data)
      .PutOmitEmpty("acl", v.Rights)
      .Take();
}

ApiOutJson apiEncode(const revokeRecipientsRequest& v) {
  return BodyWriter()
      .PutOmitEmpty("user_ids", v.UserIds)
      .PutOmitEmpty("proxy_mk_ids", v.ProxyMkIds)
      .PutOmitEmpty("revoke", v.RevokeAll)
      .Take();
}

// ------------------------------------------------------------------ endpoints

using api_call::Body;
using api_call::Call;
using api_call::Esc;
using api_call::Lookups;

// Uses the hand-written body; a successful answer must carry status 201.
Result<createMessageResponse> tovanApiClient::createMessage(const createMessageRequest& req) {
  MORVA_ASSIGN_OR_RETURN(std::string body, createMessageBody(req));
  return Call<createMessageResponse>(*api_, "POST", "/api/message/", std::optional<std::string>(std::move(body)), 201,
                                     "createMessageResponse");
}

Result<retrieveMessageResponse> tovanApiClient::retrieveMessage(const retrieveMessageRequest& req) {
  auto out = Call<retrieveMessageResponse>(
      *api_, "GET", fmt::format("/api/message/{}/{}", Esc(req.Id), Lookups(req.LookupProxyKey, req.LookupGroupKey)),
      std::nullopt, 200, "retrieveMessageResponse");
  // A failure is passed through api_call::MapSessionNotFound before it is returned, and a success
  // is returned unchanged.
  if (!out) return std::unexpected(api_call::MapSessionNotFound(out.error()));
  return out;
}

Result<retrieveMultipleMessagesResponse> tovanApiClient::retrieveMultipleMessages(
    const retrieveMultipleMessagesRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  auto out = Call<retrieveMultipleMessagesResponse>(
      *api_, "POST", "/api/message/multiple_retrieve/" + Lookups(req.LookupProxyKey, req.LookupGroupKey), body, 200,
      "retrieveMultipleMessagesResponse");
  if (!out) return std::unexpected(api_call::MapSessionNotFound(out.error()));
  return out;
}

Result<AddKeysMultiStatusResponse> tovanApiClient::addKey(const addKeysRequest& req) {
  // Only the multi-status form is supported: without MultiStatus no body is built and no request
  // is sent, and the answer is expected with status 207.
  if (!req.MultiStatus) return Fail(ErrorApiAddKeyMultistatusRequired);
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<AddKeysMultiStatusResponse>(
      *api_, "POST",
      fmt::format("/api/message/{}/add_key/{}", Esc(req.Id), Lookups(req.LookupProxyKey, req.LookupGroupKey)), body,
      207, "AddKeysMultiStatusResponse");
}

Result<std::optional<proxyMessageRetrieved>> tovanApiClient::addKeyProxy(const addKeyProxyRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  MORVA_ASSIGN_OR_RETURN(
      auto answer,
      Call<addKeyProxyResponse>(*api_, "POST",
                                fmt::format("/api/message/{}/add_key_proxy/{}", Esc(req.Id),
                                            Lookups(req.LookupProxyKey, req.LookupGroupKey)),
                                body, 200, "addKeyProxyResponse"));
  // The needed "status" is checked by the reader but dropped here; an absent or null
  // "proxy_message_key" gives an empty optional, not an error.
  return std::move(answer.Proxy);
}

Result<RevokeRecipientsResponse> tovanApiClient::revokeRecipients(const revokeRecipientsRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  // Unlike the other message paths, this one takes MessageId, not Id.
  return Call<RevokeRecipientsResponse>(*api_, "POST",
                                        fmt::format("/api/message/{}/revoke/{}", Esc(req.MessageId),
                                                    Lookups(req.LookupProxyKey, req.LookupGroupKey)),
                                        body, 200, "RevokeRecipientsResponse");
}

}  // namespace morva::sdk
