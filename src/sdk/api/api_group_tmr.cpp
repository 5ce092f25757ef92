/*
 * Decodes the answers and encodes the bodies of the group two-man-rule temporary key endpoints,
 * and implements the tovanApiClient methods that call them. Each endpoint method builds a path
 * from the request's ids, each passed through Esc. Where the request has a body, it encodes one
 * with Body. It then hands path and body to Call, together with the record name that decode errors
 * report. The get, convert and search calls also pass Bearer(req.TmrJWT); list, create and delete
 * send no bearer argument.
 */
#include "sdk/api/api_group_tmr.hpp"

#include <fmt/format.h>

#include "sdk/api/api_call.hpp"
#include "sdk/api/api_client.hpp"

namespace morva::sdk {

// ------------------------------------------------------------------ records

JsonStatus apiDecode(const ApiJson& v, GroupTMRTemporaryKey& out) {
  return ReadRecord(v, "GroupTMRTemporaryKey", Need{"id", out.Id}, Field{"group_id", out.GroupId},
                    Field{"created", out.Created}, Field{"is_admin", out.IsAdmin},
                    Field{"created_by_id", out.CreatedById}, Field{"auth_factor_type", out.AuthFactorType},
                    Field{"encrypted_symkey_group", out.EncryptedSymKeyGroup},
                    Field{"symkey_signature", out.SymKeySignature});
}

JsonStatus apiDecode(const ApiJson& v, listGroupTMRTemporaryKeysResponse& out) {
  return ReadRecord(v, "listGroupTMRTemporaryKeysResponse", Field{"status", out.Status},
                    Field{"nb_page", out.NbPage}, Need{"results", out.Results});
}

JsonStatus apiDecode(const ApiJson& v, gtmrtk& out) {
  // The id travels under "status"; an "id" member is not read.
  return ReadRecord(v, "gtmrtk", Need{"status", out.Id}, Field{"group_id", out.GroupId},
                    Field{"created", out.Created}, Field{"is_admin", out.IsAdmin},
                    Field{"created_by_id", out.CreatedById}, Field{"auth_factor_type", out.AuthFactorType},
                    Field{"encrypted_symkey_roek", out.EncryptedSymKeyRoek},
                    Field{"symkey_signature", out.SymKeySignature});
}

JsonStatus apiDecode(const ApiJson& v, groupDeviceKeyData& out) {
  return ReadRecord(v, "groupDeviceKeyData", Field{"data", out.Data}, Field{"group_device_key", out.GroupDeviceKey});
}

JsonStatus apiDecode(const ApiJson& v, getGroupTMRTemporaryKeyResponse& out) {
  // A missing temporary key is the conversion's own refusal, not an
  // unreadable answer.
  return ReadRecord(v, "getGroupTMRTemporaryKeyResponse", Field{"status", out.Status}, Field{"nb_page", out.NbPage},
                    Field{"gtmrtk", out.Gtmrtk}, Field{"results", out.Results});
}

// Wire names differ from the member names: SymkeySignature goes out as "symkey_signature" and
// EncGroupDeviceKeys as "data". GroupId is not written here; createGroupTMRTemporaryKey puts it
// only in the path.
ApiOutJson apiEncode(const createGroupTMRTemporaryKeyRequest& v) {
  return BodyWriter()
      .Put("is_admin", v.IsAdmin)
      .Put("auth_factor_type", v.AuthFactorType)
      .Put("auth_factor_value", v.AuthFactorValue)
      .Put("encrypted_symkey_roek", v.EncryptedSymKeyRoek)
      .Put("encrypted_symkey_group", v.EncryptedSymKeyGroup)
      .Put("symkey_signature", v.SymkeySignature)
      .Put("data", v.EncGroupDeviceKeys)
      .Take();
}

// GroupId, TemporaryKeyId and TmrJWT stay out of the body. The two ids go into the path and the
// token into the bearer argument built in convertGroupTMRTemporaryKey.
ApiOutJson apiEncode(const convertGroupTMRTemporaryKeyRequest& v) {
  return BodyWriter()
      .Put("delete_on_convert", v.DeleteOnConvert)
      .Put("edited_tovanusers_device_messages", v.UserDevicesMessages)
      .Put("transaction_data_members", v.TransactionDataMembers)
      .Take();
}

// ------------------------------------------------------------------ endpoints

using api_call::Bearer;
using api_call::Body;
using api_call::Call;
using api_call::Esc;

Result<listGroupTMRTemporaryKeysResponse> tovanApiClient::listGroupTMRTemporaryKeys(
    const listGroupTMRTemporaryKeysRequest& req) {
  std::string path = fmt::format("/api/group/{}/twomenrule_temporary_keys/?page={}", Esc(req.GroupId), req.Page);
  // With Page 2 and Full set, the path ends "/twomenrule_temporary_keys/?page=2&full=true". With
  // Full unset no "full" parameter is sent at all, rather than "full=false".
  if (req.Full) path += "&full=true";
  return Call<listGroupTMRTemporaryKeysResponse>(*api_, "GET", path, std::nullopt, 200,
                                                 "listGroupTMRTemporaryKeysResponse");
}

Result<GroupTMRTemporaryKey> tovanApiClient::createGroupTMRTemporaryKey(const createGroupTMRTemporaryKeyRequest& req) {
  // If Body fails, the macro returns that failure at once, so no request is sent.
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<GroupTMRTemporaryKey>(*api_, "POST",
                                    fmt::format("/api/group/{}/twomenrule_temporary_keys/", Esc(req.GroupId)), body,
                                    200, "GroupTMRTemporaryKey");
}

// Deletion uses the ".../manage/{key}/" path rather than the twomenrule_temporary_keys collection
// used for listing and creation, and it sends no body.
Result<statusResponse> tovanApiClient::deleteGroupTMRTemporaryKey(const deleteGroupTMRTemporaryKeyRequest& req) {
  return Call<statusResponse>(*api_, "DELETE",
                              fmt::format("/api/group/{}/manage/{}/", Esc(req.GroupId), Esc(req.TemporaryKeyId)),
                              std::nullopt, 200, "statusResponse");
}

// This uses the same ".../convert/" path as convertGroupTMRTemporaryKey, but as a GET with a page
// query and no body. Both calls carry the TMR token through Bearer.
Result<getGroupTMRTemporaryKeyResponse> tovanApiClient::getGroupTMRTemporaryKey(
    const getGroupTMRTemporaryKeyRequest& req) {
  return Call<getGroupTMRTemporaryKeyResponse>(
      *api_, "GET",
      fmt::format("/api/group/{}/manage/{}/convert/?page={}", Esc(req.GroupId), Esc(req.TemporaryKeyId), req.Page),
      std::nullopt, 200, "getGroupTMRTemporaryKeyResponse", Bearer(req.TmrJWT));
}

Result<statusResponse> tovanApiClient::convertGroupTMRTemporaryKey(const convertGroupTMRTemporaryKeyRequest& req) {
  // A Body failure returns here before the POST to the convert path is sent.
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<statusResponse>(*api_, "POST",
                              fmt::format("/api/group/{}/manage/{}/convert/", Esc(req.GroupId), Esc(req.TemporaryKeyId)),
                              body, 200, "statusResponse", Bearer(req.TmrJWT));
}

Result<searchGroupTMRTemporaryKeysResponse> tovanApiClient::searchGroupTMRTemporaryKeys(
    const searchGroupTMRTemporaryKeysRequest& req) {
  std::string path = fmt::format("/api/group/twomenrule_temporary_keys_search/?page={}", req.Page);
  // An empty GroupId leaves group_id out entirely, so the search is not limited to one group. A
  // set id is appended after the page number, as in "?page=0&group_id=" followed by its Esc form.
  if (!req.GroupId.empty()) path += "&group_id=" + Esc(req.GroupId);
  return Call<searchGroupTMRTemporaryKeysResponse>(*api_, "GET", path, std::nullopt, 200,
                                                   "searchGroupTMRTemporaryKeysResponse", Bearer(req.TmrJWT));
}

}  // namespace morva::sdk
