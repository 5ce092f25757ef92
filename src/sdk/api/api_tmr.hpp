// Records of the two-man-rule access endpoints of the Tovan API client:
// adding accesses to a session, listing the accesses a two-man-rule JWT
// opens, and converting them into ordinary keys.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sdk/api/api_records.hpp"
#include "sdk/common/time.hpp"

namespace morva::sdk {

// ------------------------------------------------------------------ requests

struct tmrKey {
  std::string Type;   // "auth_factor_type"
  std::string Value;  // "auth_factor_value"
  std::string Token;  // "token"
};

struct addTmrAccessesRequest {
  std::string MessageId;                           // path
  bool LookupProxyKey = false;                     // query
  bool LookupGroupKey = false;                     // query
  std::vector<tmrKey> TmrKeys;                     // "tokens"
  std::map<std::string, RecipientRights> Rights;  // "rights": factor value -> rights

  // A copy with both lookup flags set; *this is left unchanged.
  addTmrAccessesRequest forceLookups() const;
};

// Filters of the access listing; each travels as a query member when not empty.
struct TmrAccessesConvertFilters {
  std::string SessionId;    // query "message_id"
  std::string CreatedById;  // query "created_by_id"
  std::string TmrAccessId;  // query "id"
};

struct retrieveTmrAccessesRequest {
  std::string TmrJWT;                                           // bearer header
  std::optional<TmrAccessesConvertFilters> TmrAccessesFilters;  // query
  std::int64_t Page = 0;                                        // query "page"
};

struct tmrDeviceToken {
  std::string CreatedForKeyId;    // "created_for_key_id"
  std::string CreatedForKeyHash;  // "created_for_key_hash"
  std::string Token;              // "token"
};

struct tmrToken {
  std::string TmrKeyId;                      // "tmr_key_id"
  std::vector<tmrDeviceToken> DeviceTokens;  // "device_tokens"
};

struct convertTmrAccessesRequest {
  std::string TmrJWT;                               // bearer header
  bool DeleteOnConvert = false;                     // "delete_on_convert"
  std::vector<std::string> FullyConvertedTmrKeys;  // "converted": access ids fully converted
  std::vector<tmrToken> MessageTokens;              // "message_tokens"
};

// ------------------------------------------------------------------ answers

struct TmrAccesses {
  std::string Id;              // "id"
  Time Created;                // "created"
  std::string AuthFactorType;  // "auth_factor_type"
  bool AclRead = false;        // "acl_read"
  bool AclForward = false;     // "acl_forward"
  bool AclRevoke = false;      // "acl_revoke"
};

// Note: its "status" is a text, while the item's own "status" is an integer.
struct AddedTmrAccessesError {
  std::string Status;  // "status"
  std::string Code;    // "code"
};

struct AddTmrAccessesResponse {
  std::int64_t Status = 0;                     // "status"
  std::optional<TmrAccesses> TmrKey;           // "tmr_key": the created access
  std::optional<AddedTmrAccessesError> Error;  // "error"
};

struct AddTmrAccessesMultiStatusResponse {
  // "status": factor value -> its item (absent when null).
  std::map<std::string, std::optional<AddTmrAccessesResponse>> Status;
};

struct retrievedTmrKey {
  std::string Id;           // "id"
  std::string Data;         // "data"
  std::string MessageId;    // "message_id"
  std::string CreatedById;  // "created_by_id"
  bool AclRead = false;     // "acl_read"
  bool AclForward = false;  // "acl_forward"
  bool AclRevoke = false;   // "acl_revoke"
};

// One page of accesses; the caller pages.
struct retrieveTmrAccessesResponse {
  std::int64_t NbPage = 0;                                  // "nb_page"
  std::int64_t PaginationLimit = 0;                         // "pagination_limit"
  std::vector<std::optional<retrievedTmrKey>> TmrAccesses;  // "tmr_mks"
};

struct ConvertedErrorDetail {
  std::string Code;  // "code"
  std::string Id;    // "id"
};

struct ConvertedError {
  std::int64_t Status = 0;     // "status"
  ConvertedErrorDetail Error;  // "error"
};

struct ConvertTmrAccessesResponse {
  std::string Status;                                               // "status"
  std::vector<std::string> Converted;                               // "converted"
  std::map<std::string, std::optional<ConvertedError>> Errored;     // "errored"
  std::map<std::string, std::vector<std::string>> Succeeded;        // "succeeded"

  // Merges the answer of the next conversion batch into this one and
  // returns *this: Status replaced, Converted appended, Errored entries
  // replaced (a later batch wins), Succeeded lists appended per id.
  ConvertTmrAccessesResponse& concatNextBatch(const ConvertTmrAccessesResponse& batch);
};

JsonStatus apiDecode(const ApiJson& v, TmrAccesses& out);
JsonStatus apiDecode(const ApiJson& v, AddedTmrAccessesError& out);
JsonStatus apiDecode(const ApiJson& v, AddTmrAccessesResponse& out);
JsonStatus apiDecode(const ApiJson& v, AddTmrAccessesMultiStatusResponse& out);
JsonStatus apiDecode(const ApiJson& v, retrievedTmrKey& out);
JsonStatus apiDecode(const ApiJson& v, retrieveTmrAccessesResponse& out);
JsonStatus apiDecode(const ApiJson& v, ConvertedErrorDetail& out);
JsonStatus apiDecode(const ApiJson& v, ConvertedError& out);
JsonStatus apiDecode(const ApiJson& v, ConvertTmrAccessesResponse& out);

ApiOutJson apiEncode(const tmrKey& v);
ApiOutJson apiEncode(const addTmrAccessesRequest& v);
ApiOutJson apiEncode(const tmrDeviceToken& v);
ApiOutJson apiEncode(const tmrToken& v);
ApiOutJson apiEncode(const convertTmrAccessesRequest& v);

}  // namespace morva::sdk
