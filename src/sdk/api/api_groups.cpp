/*
 * Implements the group endpoints of tovanApiClient, with decoders for their answers and encoders
 * for their bodies. Create, chain start, member add/remove, admin changes and key renewal each
 * encode the request with Body and make one Call. The device and member listings instead run
 * ForEachPage, fetch each page with Call and join every page's results into one answer. Those
 * paged answers read Status and NbPage through FoldField; most other records use exact member
 * names through Field and Need.
 */
#include "sdk/api/api_groups.hpp"

#include <fmt/format.h>

#include "sdk/api/api_call.hpp"
#include "sdk/api/paging.hpp"
#include "sdk/api/api_client.hpp"

namespace morva::sdk {

// ------------------------------------------------------------------ records

JsonStatus apiDecode(const ApiJson& v, groupDeviceKey& out) {
  return ReadRecord(v, "groupDeviceKey", Field{"created", out.Created},
                    Field{"generated_by_user_id", out.GeneratedByUserId}, Field{"group_id", out.GroupId},
                    Field{"message_id", out.MessageId},
                    Field{"encrypted_encryption_privkey", out.EncryptedEncryptionPrivateKey},
                    Field{"encrypted_signing_privkey", out.EncryptedSigningPrivateKey},
                    Field{"key_expiration_date", out.KeyExpirationDate});
}

JsonStatus apiDecode(const ApiJson& v, createGroupResponseGroup& out) {
  // Errors from this nested record are reported as "createGroupResponse.group", so a failure
  // points into the inner object rather than the outer answer.
  return ReadRecord(v, "createGroupResponse.group", Field{"created", out.Created},
                    Field{"is_group_initialized", out.IsGroupInitialized}, Need{"tovanuser", out.TovanUser},
                    Need{"device_id", out.DeviceId}, Field{"primary_email", out.PrimaryEmail});
}

JsonStatus apiDecode(const ApiJson& v, createGroupResponse& out) {
  return ReadRecord(v, "createGroupResponse", Need{"group", out.Group}, Need{"groupdevicekey", out.GroupDeviceKey});
}

JsonStatus apiDecode(const ApiJson& v, listGroupDevicesAPIResponse& out) {
  return ReadRecord(v, "listGroupDevicesAPIResponse", FoldField{"Status", out.Status},
                    FoldField{"NbPage", out.NbPage}, NeedFold{"Results", out.Results});
}

JsonStatus apiDecode(const ApiJson& v, apiGroupMember& out) {
  return ReadRecord(v, "apiGroupMember", Field{"display_name", out.DisplayName}, Need{"id", out.Id},
                    Field{"is_admin", out.IsAdmin});
}

JsonStatus apiDecode(const ApiJson& v, listGroupMembersAPIResponse& out) {
  return ReadRecord(v, "listGroupMembersAPIResponse", Need{"results", out.Results}, FoldField{"Status", out.Status},
                    FoldField{"NbPage", out.NbPage});
}

JsonStatus apiDecode(const ApiJson& v, renewGroupKeyResponseGroup& out) {
  return ReadRecord(v, "renewGroupKeyResponse.group", Field{"created", out.Created},
                    Field{"tovanuser", out.Tovanuser}, Field{"deviceId", out.DeviceId});
}

JsonStatus apiDecode(const ApiJson& v, renewGroupKeyResponse& out) {
  // Here "group" is read with Field and "groupdevicekey" with Need, whereas createGroupResponse
  // reads both with Need.
  return ReadRecord(v, "renewGroupKeyResponse", Field{"group", out.Group},
                    Need{"groupdevicekey", out.GroupDeviceKey});
}

ApiOutJson apiEncode(const createGroupRequest& v) {
  return BodyWriter()
      .Put("group_name", v.GroupName)
      .Put("encrypt_pubkey", v.EncryptionPublicKey)
      .Put("signing_pubkey", v.SigningPublicKey)
      .Put("encrypted_encryption_privkey", v.EncryptedEncryptionPrivateKey)
      .Put("encrypted_signing_privkey", v.EncryptedSigningPrivateKey)
      .Put("members", v.Members)
      .Put("admins", v.Admins)
      .Put("message_keys", v.EncryptedMessageKeys)
      .Take();
}

ApiOutJson apiEncode(const emkAndId& v) {
  return BodyWriter().Put("message_id", v.MessageId).Put("message_keys", v.MessageKeys).Take();
}

// Both blocks are sent. GroupId stays out of the body because initGroupSigchain puts it in the
// path.
ApiOutJson apiEncode(const initGroupSigchainRequest& v) {
  return BodyWriter()
      .Put("transaction_data", v.TransactionData)
      .Put("transaction_data_members", v.TransactionDataMembers)
      .Take();
}

ApiOutJson apiEncode(const addGroupMembersRequest& v) {
  return BodyWriter()
      .Put("edited_tovanusers_device_messages", v.EditedTovanUsersDeviceMessages)
      .Put("transaction_data_members", v.TransactionDataMembers)
      .Put("added_admins", v.AddedAdmins)
      .Take();
}

ApiOutJson apiEncode(const removeGroupMembersRequest& v) {
  // removeGroupMembers passes this body with a DELETE request, so the removed users travel in the
  // body rather than in the path or query.
  return BodyWriter()
      .Put("tovanusers_id", v.TovanUsersId)
      .Put("transaction_data_members", v.TransactionDataMembers)
      .Take();
}

ApiOutJson apiEncode(const gTMRTKRenewed& v) {
  return BodyWriter()
      .Put("data", v.Data)
      .Put("signature", v.Signature)
      .Put("encrypted_symkey_group", v.EncryptedSymkeyGroup)
      .Take();
}

ApiOutJson apiEncode(const renewGroupKeyRequest& v) {
  return BodyWriter()
      .Put("transaction_data", v.TransactionData)
      .Put("encrypt_pubkey", v.EncryptPubkey)
      .Put("signing_pubkey", v.SigningPubkey)
      .Put("encrypted_encryption_privkey", v.EncryptedEncryptionPrivkey)
      .Put("encrypted_signing_privkey", v.EncryptedSigningPrivkey)
      .Put("message_keys", v.MessageKeys)
      .Put("group_tmr_keys_data", v.GroupTMRTemporaryKeys)
      .Take();
}

// The member id goes out as "tovanuser_id", not "id" as apiGroupMember reads it from answers.
ApiOutJson apiEncode(const setGroupAdminsRequestElement& v) {
  return BodyWriter().Put("tovanuser_id", v.Id).Put("is_admin", v.IsAdmin).Take();
}

ApiOutJson apiEncode(const setGroupAdminsRequest& v) { return BodyWriter().Put("members", v.Members).Take(); }

// ------------------------------------------------------------------ endpoints

using api_call::Body;
using api_call::Call;
using api_call::Esc;

Result<createGroupResponse> tovanApiClient::createGroup(const createGroupRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<createGroupResponse>(*api_, "POST", "/api/group/", body, 200, "createGroupResponse");
}

Result<statusResponse> tovanApiClient::initGroupSigchain(const initGroupSigchainRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<statusResponse>(*api_, "POST", fmt::format("/api/group/{}/init_sigchain/", Esc(req.GroupId)), body, 200,
                              "statusResponse");
}

Result<listGroupDevicesResponse> tovanApiClient::listGroupDevices(const listGroupDevicesRequest& req) {
  // The group id is escaped once, outside the page loop, and reused for every page path.
  const std::string group = Esc(req.GroupId);
  // An empty AfterMessage adds nothing to the query. Otherwise "&after_message=" and the escaped
  // id follow the page number, so page 3 asks for
  // "/api/group/<group>/groupdevices/?page=3&after_message=<id>".
  const std::string after = req.AfterMessage.empty() ? std::string() : "&after_message=" + Esc(req.AfterMessage);
  // out gathers every page through the lambda's reference capture. If any page fails, MORVA_TRY
  // returns that error and the pages already joined are dropped with out.
  listGroupDevicesResponse out;
  // The page count is read from "NbPage" in any letter case only.
  MORVA_TRY(ForEachPage("listGroupDevicesAPIResponse", 1, true, [&](std::int64_t page) -> Result<PageSeen> {
    const std::string path = fmt::format("/api/group/{}/groupdevices/?page={}{}", group, page, after);
    MORVA_ASSIGN_OR_RETURN(auto answer, Call<listGroupDevicesAPIResponse>(*api_, "GET", path, std::nullopt, 200,
                                                                          "listGroupDevicesAPIResponse"));
    // Only the page count and each generation's MessageId go back to ForEachPage. The records
    // themselves are moved into out, leaving answer.Results with moved-from entries.
    PageSeen seen{.NbPage = answer.NbPage};
    for (auto& k : answer.Results) {
      seen.Ids.push_back(k.MessageId);
      out.DeviceKeys.push_back(std::move(k));
    }
    return seen;
  }));
  return out;
}

Result<listGroupMembersResponse> tovanApiClient::listGroupMembers(const listGroupMembersRequest& req) {
  const std::string group = Esc(req.GroupId);
  // A PageSize of 0 becomes 100; any other value, negative included, is sent unchanged. With the
  // default, page 1 asks for "/members/?page=1&page_size=100".
  const std::int64_t pageSize = req.PageSize == 0 ? 100 : req.PageSize;
  listGroupMembersResponse out;
  MORVA_TRY(ForEachPage("listGroupMembersAPIResponse", 1, true, [&](std::int64_t page) -> Result<PageSeen> {
    const std::string path = fmt::format("/api/group/{}/members/?page={}&page_size={}", group, page, pageSize);
    MORVA_ASSIGN_OR_RETURN(auto answer, Call<listGroupMembersAPIResponse>(*api_, "GET", path, std::nullopt, 200,
                                                                          "listGroupMembersAPIResponse"));
    // ForEachPage gets the member ids of each page, while the members themselves are moved into
    // out in page order.
    PageSeen seen{.NbPage = answer.NbPage};
    for (auto& m : answer.Results) {
      seen.Ids.push_back(m.Id);
      out.GroupMember.push_back(std::move(m));
    }
    return seen;
  }));
  return out;
}

Result<statusResponse> tovanApiClient::addGroupMembers(const addGroupMembersRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  // addGroupMembers, removeGroupMembers and setGroupAdmins share this "/members/" path. They
  // differ only in method (POST, DELETE, PATCH) and in the body sent.
  return Call<statusResponse>(*api_, "POST", fmt::format("/api/group/{}/members/", Esc(req.GroupId)), body, 200,
                              "statusResponse");
}

Result<statusResponse> tovanApiClient::removeGroupMembers(const removeGroupMembersRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<statusResponse>(*api_, "DELETE", fmt::format("/api/group/{}/members/", Esc(req.GroupId)), body, 200,
                              "statusResponse");
}

Result<statusResponse> tovanApiClient::setGroupAdmins(const setGroupAdminsRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  // Each element carries its own is_admin flag, so a single PATCH can grant admin rights to some
  // members and withdraw them from others.
  return Call<statusResponse>(*api_, "PATCH", fmt::format("/api/group/{}/members/", Esc(req.GroupId)), body, 200,
                              "statusResponse");
}

Result<renewGroupKeyResponse> tovanApiClient::renewGroupKey(const renewGroupKeyRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<renewGroupKeyResponse>(*api_, "POST", fmt::format("/api/group/{}/renew/", Esc(req.GroupId)), body, 200,
                                     "renewGroupKeyResponse");
}

}  // namespace morva::sdk
