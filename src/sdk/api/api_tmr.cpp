/*
 * Holds the records and the three client endpoints for two-man-rule accesses. Body turns each
 * request into a JSON body. Call then sends it together with the status it expects (207 for
 * adding, 200 for the others) and reads the answer with the apiDecode overloads here. Listing and
 * conversion send the request's TmrJWT in a bearer header, while adding passes no header of its
 * own. concatNextBatch folds the answers of successive conversion batches into one.
 */
#include "sdk/api/api_tmr.hpp"

#include <fmt/format.h>

#include "sdk/api/api_call.hpp"
#include "sdk/api/api_client.hpp"

namespace morva::sdk {

// ------------------------------------------------------------------ records

addTmrAccessesRequest addTmrAccessesRequest::forceLookups() const {
  // The whole record is copied, so the message id, keys and rights come along unchanged. Only the
  // two query flags differ from the source.
  addTmrAccessesRequest copy = *this;
  copy.LookupProxyKey = true;
  copy.LookupGroupKey = true;
  return copy;
}

ConvertTmrAccessesResponse& ConvertTmrAccessesResponse::concatNextBatch(const ConvertTmrAccessesResponse& batch) {
  // Status holds only the latest batch's value; the earlier statuses are not kept.
  Status = batch.Status;
  Converted.insert(Converted.end(), batch.Converted.begin(), batch.Converted.end());
  // insert_or_assign lets a later batch overwrite the error an earlier batch recorded for the same
  // id.
  for (const auto& [id, err] : batch.Errored) Errored.insert_or_assign(id, err);
  for (const auto& [id, list] : batch.Succeeded) {
    // operator[] creates an empty list the first time an id is seen. For example, {a:[d1]} merged
    // with {a:[d2], b:[d3]} gives {a:[d1,d2], b:[d3]}.
    auto& mine = Succeeded[id];
    mine.insert(mine.end(), list.begin(), list.end());
  }
  return *this;
}

JsonStatus apiDecode(const ApiJson& v, TmrAccesses& out) {
  return ReadRecord(v, "TmrAccesses", Need{"id", out.Id}, Field{"created", out.Created},
                    Field{"auth_factor_type", out.AuthFactorType}, Field{"acl_read", out.AclRead},
                    Field{"acl_forward", out.AclForward}, Field{"acl_revoke", out.AclRevoke});
}

JsonStatus apiDecode(const ApiJson& v, AddedTmrAccessesError& out) {
  return ReadRecord(v, "AddedTmrAccessesError", Field{"status", out.Status}, Field{"code", out.Code});
}

JsonStatus apiDecode(const ApiJson& v, AddTmrAccessesResponse& out) {
  // Only the integer "status" is marked Need. The item may carry "tmr_key", "error" or neither.
  return ReadRecord(v, "AddTmrAccessesResponse", Need{"status", out.Status}, Field{"tmr_key", out.TmrKey},
                    Field{"error", out.Error});
}

JsonStatus apiDecode(const ApiJson& v, AddTmrAccessesMultiStatusResponse& out) {
  // An answer without the "status" map fails to decode, even when the call returned 207.
  return ReadRecord(v, "AddTmrAccessesMultiStatusResponse", Need{"status", out.Status});
}

JsonStatus apiDecode(const ApiJson& v, retrievedTmrKey& out) {
  return ReadRecord(v, "retrievedTmrKey", Need{"id", out.Id}, Need{"data", out.Data},
                    Field{"message_id", out.MessageId}, Field{"created_by_id", out.CreatedById},
                    Field{"acl_read", out.AclRead}, Field{"acl_forward", out.AclForward},
                    Field{"acl_revoke", out.AclRevoke});
}

JsonStatus apiDecode(const ApiJson& v, retrieveTmrAccessesResponse& out) {
  // "tmr_mks" is marked Need, so it must be present even on a page that holds no accesses.
  return ReadRecord(v, "retrieveTmrAccessesResponse", Field{"nb_page", out.NbPage},
                    Field{"pagination_limit", out.PaginationLimit}, Need{"tmr_mks", out.TmrAccesses});
}

JsonStatus apiDecode(const ApiJson& v, ConvertedErrorDetail& out) {
  // The name given to ReadRecord reflects where this object sits: in the "error" member of
  // ConvertedError.
  return ReadRecord(v, "ConvertedError.error", Field{"code", out.Code}, Field{"id", out.Id});
}

JsonStatus apiDecode(const ApiJson& v, ConvertedError& out) {
  return ReadRecord(v, "ConvertedError", Field{"status", out.Status}, Field{"error", out.Error});
}

JsonStatus apiDecode(const ApiJson& v, ConvertTmrAccessesResponse& out) {
  return ReadRecord(v, "ConvertTmrAccessesResponse", Need{"status", out.Status}, Field{"converted", out.Converted},
                    Field{"errored", out.Errored}, Field{"succeeded", out.Succeeded});
}

ApiOutJson apiEncode(const tmrKey& v) {
  return BodyWriter()
      .Put("auth_factor_type", v.Type)
      .Put("auth_factor_value", v.Value)
      .Put("token", v.Token)
      .Take();
}

ApiOutJson apiEncode(const addTmrAccessesRequest& v) {
  // MessageId and the lookup flags are not written into the body; addTmrAccesses puts them in the
  // path and the query.
  return BodyWriter().Put("tokens", v.TmrKeys).Put("rights", v.Rights).Take();
}

ApiOutJson apiEncode(const tmrDeviceToken& v) {
  return BodyWriter()
      .Put("created_for_key_id", v.CreatedForKeyId)
      .Put("created_for_key_hash", v.CreatedForKeyHash)
      .Put("token", v.Token)
      .Take();
}

ApiOutJson apiEncode(const tmrToken& v) {
  return BodyWriter().Put("tmr_key_id", v.TmrKeyId).Put("device_tokens", v.DeviceTokens).Take();
}

ApiOutJson apiEncode(const convertTmrAccessesRequest& v) {
  return BodyWriter()
      .Put("delete_on_convert", v.DeleteOnConvert)
      .Put("converted", v.FullyConvertedTmrKeys)
      .Put("message_tokens", v.MessageTokens)
      .Take();
}

// ------------------------------------------------------------------ endpoints

using api_call::Bearer;
using api_call::Body;
using api_call::Call;
using api_call::Esc;
using api_call::Lookups;

Result<AddTmrAccessesMultiStatusResponse> tovanApiClient::addTmrAccesses(const addTmrAccessesRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  // The query is added after the trailing slash. For example, message "m1" with only
  // LookupProxyKey set gives "/api/message/m1/add_key_tmr/?lookup_proxy_key=1&lookup_group_key=0".
  return Call<AddTmrAccessesMultiStatusResponse>(*api_, "POST",
                                                 fmt::format("/api/message/{}/add_key_tmr/{}", Esc(req.MessageId),
                                                             Lookups(req.LookupProxyKey, req.LookupGroupKey)),
                                                 body, 207, "AddTmrAccessesMultiStatusResponse");
}

Result<retrieveTmrAccessesResponse> tovanApiClient::retrieveTmrAccesses(const retrieveTmrAccessesRequest& req) {
  // The page number always comes first, so each filter can be added with "&". For example, page 2
  // with only SessionId "s" gives "/api/tmr_keys/?page=2&message_id=s".
  std::string path = fmt::format("/api/tmr_keys/?page={}", req.Page);
  // With no filters, or with only empty ones, the query is just the page number.
  if (req.TmrAccessesFilters) {
    const auto& f = *req.TmrAccessesFilters;
    if (!f.TmrAccessId.empty()) path += "&id=" + Esc(f.TmrAccessId);
    if (!f.CreatedById.empty()) path += "&created_by_id=" + Esc(f.CreatedById);
    if (!f.SessionId.empty()) path += "&message_id=" + Esc(f.SessionId);
  }
  // A GET request sends no body (std::nullopt). Access is granted by the JWT in the bearer header.
  return Call<retrieveTmrAccessesResponse>(*api_, "GET", path, std::nullopt, 200, "retrieveTmrAccessesResponse",
                                           Bearer(req.TmrJWT));
}

Result<ConvertTmrAccessesResponse> tovanApiClient::convertTmrAccesses(const convertTmrAccessesRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  // The path is fixed, so everything the conversion needs travels in the body.
  return Call<ConvertTmrAccessesResponse>(*api_, "POST", "/api/tmr_keys/convert/", body, 200,
                                          "ConvertTmrAccessesResponse", Bearer(req.TmrJWT));
}

}  // namespace morva::sdk
