/*
 * Converts connector records to and from JSON and implements the six connector endpoints of
 * tovanApiClient. POST endpoints first build their body with Body from the apiEncode overloads
 * here; a body that cannot be written fails before anything is sent. Every endpoint then goes
 * through Call, which accepts only status 200, and decodes with the matching apiDecode.
 * verifyConnector alone decodes into an intermediate record and copies part of each entry into
 * common connectors. The others return the decoded record as it is.
 */
#include "sdk/api/api_connectors.hpp"

#include <fmt/format.h>

#include "sdk/api/api_call.hpp"
#include "sdk/api/api_client.hpp"

namespace morva::sdk {

// ------------------------------------------------------------------ records

JsonStatus apiDecode(const ApiJson& v, apiVerifyConnectorResponseConnector& out) {
  return ReadRecord(v, "apiVerifyConnectorResponseConnector", Need{"type", out.Type}, Need{"value", out.Value},
                    Field{"id", out.Id}, Field{"state", out.State}, Field{"tovanuser_id", out.MorvaId});
}

JsonStatus apiDecode(const ApiJson& v, apiVerifyConnectorResponse& out) {
  return ReadRecord(v, "apiVerifyConnectorResponse", Need{"results", out.Results});
}

JsonStatus apiDecode(const ApiJson& v, addConnectorResponse& out) {
  return ReadRecord(v, "addConnectorResponse", Field{"status", out.Status}, Field{"pre_validated", out.PreValidated},
                    Need{"connector_data", out.ConnectorData});
}

JsonStatus apiDecode(const ApiJson& v, validateConnectorResponse& out) {
  // This decoder also serves the remove and retrieve answers, which are aliases of this record.
  // The label it passes to ReadRecord is not the type name.
  return ReadRecord(v, "connector status answer", Field{"status", out.Status},
                    Need{"connector_data", out.ConnectorData});
}

JsonStatus apiDecode(const ApiJson& v, listConnectorsResponse& out) {
  return ReadRecord(v, "listConnectorsResponse", Need{"connectors", out.Connectors});
}

ApiOutJson apiEncode(const ConnectorTypeValue& v) {
  return BodyWriter().Put("type", v.Type).Put("value", v.Value).Take();
}

ApiOutJson apiEncode(const verifyConnectorRequest& v) {
  return BodyWriter().Put("connectors", v.Connectors).Take();
}

ApiOutJson apiEncode(const addConnectorRequest& v) {
  BodyWriter w;
  w.Put("type", v.Type).Put("value", v.Value);
  // Without a token the "pre_validation" member is left out entirely. With one, it is added as a
  // nested object after Take. Example:
  // {"type":…,"value":…,"pre_validation":{"domain_validation_key_id":…,"nonce":…,"token":…}}.
  if (v.PreValidationToken) {
    const auto& t = *v.PreValidationToken;
    ApiOutJson token = BodyWriter()
                           .Put("domain_validation_key_id", t.DomainValidationKeyId)
                           .Put("nonce", t.Nonce)
                           .Put("token", t.Token)
                           .Take();
    ApiOutJson out = w.Take();
    out["pre_validation"] = std::move(token);
    return out;
  }
  return w.Take();
}

// The Challenge goes out under the member "data", which SecretMembers lists, so its value is
// masked in the transport's trace.
ApiOutJson apiEncode(const validateConnectorRequest& v) { return BodyWriter().Put("data", v.Challenge).Take(); }

// ------------------------------------------------------------------ endpoints

using api_call::Body;
using api_call::Call;
using api_call::Esc;

Result<verifyConnectorResponse> tovanApiClient::verifyConnector(const verifyConnectorRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  MORVA_ASSIGN_OR_RETURN(auto answer, Call<apiVerifyConnectorResponse>(*api_, "POST", "/api/trustedconnector/verify/",
                                                                        body, 200, "apiVerifyConnectorResponse"));
  verifyConnectorResponse out;
  out.Results.reserve(answer.Results.size());
  // Entries keep the answer's order. Only MorvaId, Type and Value move across; each entry's Id and
  // State are dropped. Moving out of answer is fine because it is a local that is discarded
  // afterwards.
  for (auto& r : answer.Results) {
    common_models::Connector c;
    c.MorvaId = std::move(r.MorvaId);
    c.Type = std::move(r.Type);
    c.Value = std::move(r.Value);
    out.Results.push_back(std::move(c));
  }
  return out;
}

Result<addConnectorResponse> tovanApiClient::addConnector(const addConnectorRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  return Call<addConnectorResponse>(*api_, "POST", "/api/trustedconnector/add/", body, 200, "addConnectorResponse");
}

Result<validateConnectorResponse> tovanApiClient::validateConnector(const validateConnectorRequest& req) {
  MORVA_ASSIGN_OR_RETURN(auto body, Body(req));
  // The connector id is percent-encoded, so a '/' or '?' inside it stays within its own path
  // segment.
  return Call<validateConnectorResponse>(*api_, "POST",
                                         fmt::format("/api/trustedconnector/{}/validate/", Esc(req.ConnectorId)), body,
                                         200, "validateConnectorResponse");
}

Result<removeConnectorResponse> tovanApiClient::removeConnector(const removeConnectorRequest& req) {
  // Removal is sent as a GET with no body.
  return Call<removeConnectorResponse>(*api_, "GET",
                                       fmt::format("/api/trustedconnector/{}/remove/", Esc(req.ConnectorId)),
                                       std::nullopt, 200, "removeConnectorResponse");
}

Result<listConnectorsResponse> tovanApiClient::listConnectors(const emptyInterface&) {
  return Call<listConnectorsResponse>(*api_, "GET", "/api/trustedconnector/list/", std::nullopt, 200,
                                      "listConnectorsResponse");
}

Result<retrieveConnectorResponse> tovanApiClient::retrieveConnector(const retrieveConnectorRequest& req) {
  return Call<retrieveConnectorResponse>(*api_, "GET", fmt::format("/api/trustedconnector/{}/", Esc(req.ConnectorId)),
                                         std::nullopt, 200, "retrieveConnectorResponse");
}

}  // namespace morva::sdk
