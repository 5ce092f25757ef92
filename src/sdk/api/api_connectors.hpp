// Records of the connector endpoints of the Tovan API client: e-mail
// addresses ("EM") and application ids ("AP") bound to users.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common_models/models.hpp"
#include "sdk/api/api_records.hpp"
#include "utils/pre_validation_token.hpp"

namespace morva::sdk {

// A connector to resolve: its type and value.
struct ConnectorTypeValue {
  common_models::ConnectorType Type;  // "type"
  std::string Value;                  // "value"
  bool operator==(const ConnectorTypeValue&) const = default;
};

// ------------------------------------------------------------------ requests

struct verifyConnectorRequest {
  std::vector<ConnectorTypeValue> Connectors;  // "connectors"
};

struct addConnectorRequest {
  common_models::ConnectorType Type;                          // "type": "EM" or "AP"
  std::string Value;                                          // "value"
  std::optional<utils::PreValidationToken> PreValidationToken;  // "pre_validation", omit when empty
};

struct validateConnectorRequest {
  std::string ConnectorId;  // path
  std::string Challenge;    // "data"
};

struct removeConnectorRequest {
  std::string ConnectorId;  // path
};

struct retrieveConnectorRequest {
  std::string ConnectorId;  // path
};

// ------------------------------------------------------------------ answers

struct apiVerifyConnectorResponseConnector {
  std::string Type;     // "type"
  std::string Value;    // "value"
  std::string Id;       // "id"
  std::string State;    // "state"
  std::string MorvaId;  // "tovanuser_id": empty when the connector is unknown
};

struct apiVerifyConnectorResponse {
  std::vector<apiVerifyConnectorResponseConnector> Results;  // "results"
};

// The result of verifyConnector: one connector per answer entry, in order,
// with MorvaId, Type and Value (Id and State empty).
struct verifyConnectorResponse {
  std::vector<common_models::Connector> Results;
};

struct addConnectorResponse {
  std::string Status;                            // "status"
  bool PreValidated = false;                     // "pre_validated"
  std::optional<apiConnectorData> ConnectorData;  // "connector_data"
};

struct validateConnectorResponse {
  std::string Status;                            // "status"
  std::optional<apiConnectorData> ConnectorData;  // "connector_data"
};
using removeConnectorResponse = validateConnectorResponse;
using retrieveConnectorResponse = validateConnectorResponse;

struct listConnectorsResponse {
  std::vector<std::optional<apiConnectorData>> Connectors;  // "connectors"
};

JsonStatus apiDecode(const ApiJson& v, apiVerifyConnectorResponseConnector& out);
JsonStatus apiDecode(const ApiJson& v, apiVerifyConnectorResponse& out);
JsonStatus apiDecode(const ApiJson& v, addConnectorResponse& out);
JsonStatus apiDecode(const ApiJson& v, validateConnectorResponse& out);
JsonStatus apiDecode(const ApiJson& v, listConnectorsResponse& out);

ApiOutJson apiEncode(const ConnectorTypeValue& v);
ApiOutJson apiEncode(const verifyConnectorRequest& v);
ApiOutJson apiEncode(const addConnectorRequest& v);
ApiOutJson apiEncode(const validateConnectorRequest& v);

}  // namespace morva::sdk
