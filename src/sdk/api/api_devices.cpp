/*
 * Converts device records to and from JSON and implements the device endpoints of tovanApiClient:
 * key renewal, device creation and validation, and the missing message key exchange. The
 * single-request endpoints build a body with Body where they have one, then send it through Call
 * with status 200. missingMessageKeys instead drives ForEachPage, issuing one GET per page and
 * gathering every page's keys into one answer. Device ids placed in paths always go through Esc.
 */
#include "sdk/api/api_devices.hpp"

#include <fmt/format.h>

#include "sdk/api/api_call.hpp"
#include "sdk/api/paging.hpp"
#include "sdk/api/api_client.hpp"

namespace morva::sdk {

// ------------------------------------------------------------------ records

JsonStatus apiDecode(const ApiJson& v, renewKeysResponse& out) {
  // The answer's "status" member is read into StatusCode here, while the other device answers read
  // it into Status.
  return ReadRecord(v, "renewKeysResponse", Need{"status", out.StatusCode}, Field{"device", out.Device});
}

JsonStatus apiDecode(const ApiJson& v, addDeviceResponse& out) {
  return ReadRecord(v, "addDeviceResponse", Field{"status", out.Status}, Need{"device_id", out.DeviceId},
                    Field{"device_data", out.DeviceData});
}

JsonStatus apiDecode(const ApiJson& v, validateDeviceResponse& out) {
  return ReadRecord(v, "validateDeviceResponse", Need{"status", out.Status}, Field{"device_data", out.DeviceData});
}

JsonStatus apiDecode(const ApiJson& v, missingMessageKey& out) {
  return ReadRecord(v, "missingMessageKey", Need{"message_id", out.MessageId}, Need{"token", out.Token},
                    Field{"created_for_key_hash", out.CreatedForKeyHash});
}

JsonStatus apiDecode(const ApiJson& v, missingMessageKeysApiResponse& out) {
  return ReadRecord(v, "missingMessageKeysApiResponse", Field{"nb_page", out.NbPage}, Need{"data", out.Data});
}

JsonStatus apiDecode(const ApiJson& v, addMissingKeysResponse& out) {
  return ReadRecord(v, "addMissingKeysResponse", Need{"success", out.Success}, Field{"errors", out.Errors});
}

JsonStatus apiDecode(const ApiJson& v, devicesMissingKeysApiResponse& out) {
  return ReadRecord(v, "devicesMissingKeysApiResponse", Need{"devices_missing_keys", out.DevicesMissingKeys});
}

ApiOutJson apiEncode(const renewKeysRequest& v) {
  return BodyWriter()
      .Put("encryption_pub_key", v.SerializedEncryptionPublicKey)
      .Put("signing_pub_key", v.SerializedSigningPublicKey)
      .Put("transaction", v.Transaction)
      .Take();
}

ApiOutJson apiEncode(const addDeviceRequest& v) {
  return BodyWriter()
      .Put("encryption_pub_key", v.EncryptionPubKey)
      .Put("signing_pub_key", v.SigningPubKey)
      .Put("device_name", v.DeviceName)
      .Take();
}

ApiOutJson apiEncode(const validateDeviceRequest& v) {
  return BodyWriter().Put("transaction_data", v.TransactionData).Take();
}

// The re-encrypted key is written under "token", using the same member names that
// missingMessageKey decodes: message_id, created_for_key_hash and token.
ApiOutJson apiEncode(const reencryptedMessageKey& v) {
  return BodyWriter()
      .Put("message_id", v.MessageId)
      .Put("created_for_key_hash", v.CreatedForKeyHash)
      .Put("token", v.EncryptedMessageKey)
      .Take();
}

ApiOutJson apiEncode(const addMissingKeysRequest& v) { return BodyWriter().Put("keys", v.Keys).Take(); }

// ------------------------------------------------------------------ endpoints

using api_call::Body;
using api_call::Call;
using api_call::Esc;

Result<renewKeysResponse> tovanApiClient::renewKeys(const renewKeysRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<renewKeysResponse>(*api_, "POST", fmt::format("/api/device/{}/renew/", Esc(req.DeviceId)), body, 200,
                                 "renewKeysResponse");
}

Result<addDeviceResponse> tovanApiClient::addDevice(const addDeviceRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<addDeviceResponse>(*api_, "POST", "/api/device/add_device/", body, 200, "addDeviceResponse");
}

Result<validateDeviceResponse> tovanApiClient::validateDevice(const validateDeviceRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<validateDeviceResponse>(*api_, "POST",
                                      fmt::format("/api/device/{}/validate_pending_device/", Esc(req.DeviceId)),
                                      body, 200, "validateDeviceResponse");
}

Result<missingMessageKeyResponse> tovanApiClient::missingMessageKeys(const missingMessageKeyRequest& req) {
  // The id and the flag are computed once, outside the page loop, and every page request reuses
  // them.
  const std::string device = Esc(req.DeviceId);
  // The flag goes into the query as the literal text true or false.
  const char* errorIfNotProvisioned = req.ErrorIfNotProvisioned ? "true" : "false";
  missingMessageKeyResponse out;
  // The page count comes from "nb_page" here. Paging stops early once
  // MaxResults keys are held (the last page is kept whole).
  MORVA_TRY(ForEachPage("missingMessageKeysApiResponse", 1, true, [&](std::int64_t page) -> Result<PageSeen> {
    // Example: device "d1", page 2, flag false gives
    // "/api/device/d1/missing_encrypted_message_keys/?page=2&error_if_not_provisioned=false".
    const std::string path = fmt::format("/api/device/{}/missing_encrypted_message_keys/?page={}&error_if_not_provisioned={}",
                                         device, page, errorIfNotProvisioned);
    MORVA_ASSIGN_OR_RETURN(auto answer, Call<missingMessageKeysApiResponse>(*api_, "GET", path, std::nullopt, 200,
                                                                            "missingMessageKeysApiResponse"));
    PageSeen seen{.NbPage = answer.NbPage};
    out.MissingMessageKey.reserve(out.MissingMessageKey.size() + answer.Data.size());
    for (auto& k : answer.Data) {
      // Each message id is copied into seen.Ids before the key is moved away; these ids are what
      // the paging rule checks when it refuses repeated pages.
      seen.Ids.push_back(k.MessageId);
      out.MissingMessageKey.push_back(std::move(k));
    }
    // Example: with MaxResults 100 and pages of 60 keys, Enough is false after page 1 (60 keys)
    // and true after page 2 (120 keys), so all 120 are returned. A MaxResults of zero or less
    // makes the first page enough.
    seen.Enough = static_cast<std::int64_t>(out.MissingMessageKey.size()) >= req.MaxResults;
    return seen;
  }));
  // If any page fails, MORVA_TRY returns that error, and the keys gathered from earlier pages in
  // out are dropped.
  return out;
}

Result<addMissingKeysResponse> tovanApiClient::addMissingKeys(const addMissingKeysRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<addMissingKeysResponse>(*api_, "POST",
                                      fmt::format("/api/device/{}/add_encrypted_message_keys/", Esc(req.DeviceId)),
                                      body, 200, "addMissingKeysResponse");
}

Result<devicesMissingKeysApiResponse> tovanApiClient::devicesMissingKeys(const emptyInterface&) {
  // A single GET with no body and no paging, unlike missingMessageKeys.
  return Call<devicesMissingKeysApiResponse>(*api_, "GET", "/api/device/devices_missing_keys/", std::nullopt, 200,
                                             "devicesMissingKeysApiResponse");
}

}  // namespace morva::sdk
