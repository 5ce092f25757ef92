// The current user's connectors on the server: add, validate, remove, list
// and retrieve, each mirrored in the connectors store.
//
// The validation challenge and the pre-validation token are never logged:
// the transport masks "data" and "pre_validation" in its trace of bodies.
#include <fmt/format.h>

#include <shared_mutex>

#include "sdk/api/api_json.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/connectors/connectors.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/instance/state.hpp"
#include "utils/mail_address.hpp"
#include "utils/validators.hpp"

namespace morva::sdk::connectors {
namespace {

// The connector of a server answer, field by field; its id and owner are
// checked as UUIDs before anything is stored.
Result<common_models::Connector> fromAnswer(const apiConnectorData& data) {
  MORVA_TRY(utils::CheckUUID(data.Id));
  MORVA_TRY(utils::CheckUUID(data.MorvaId));
  return common_models::Connector{
      .MorvaId = data.MorvaId, .Type = data.Type, .Value = data.Value, .Id = data.Id, .State = data.State};
}

Result<common_models::Connector> fromAnswer(const std::optional<apiConnectorData>& data, std::string_view record) {
  if (!data) return Fail(AnswerDecodeError(record, ": connector_data is missing"));
  return fromAnswer(*data);
}

// The value to send for `type`, after the checks of AddConnector.
Result<std::string> valueToSend(const std::string& value, const std::string& type) {
  if (value.empty()) return Fail(ErrorAddConnectorEmptyValue);
  if (type == "EM") {
    if (!utils::IsSingleMailAddress(value)) return Fail(ErrorAddConnectorInvalidValueEmail.AddDetails(value));
    // The whole text, a display name included: the server keys addresses on it.
    return ToLowerUnicode(value);
  }
  if (type == "AP") {
    const auto at = value.rfind('@');
    if (at == std::string::npos || !utils::IsUUID(std::string_view(value).substr(at + 1))) {
      return Fail(ErrorAddConnectorInvalidValueAP.AddDetails(value));
    }
    return value;
  }
  return Fail(ErrorAddConnectorInvalidType);
}

// Writes the store after a change the server has applied: a failed write is
// logged, not returned in place of the server's success (the change stays in
// memory and goes with the store's next write).
void saveAfterServerChange(State& state, std::string_view operation) {
  state.keepAfterServerChange(operation, "the connectors store", state.saveConnectors());
}

// One server call of this file through autoLogin.
template <class Request, class Op>
auto send(State& state, const Request& request, Op op) {
  return autoLogin(state, [&](const Request& r) { return (state.apiClient().*op)(r); })(request);
}

// The connector of the answer to a call on one connector.
template <class Request, class Op>
Result<common_models::Connector> connectorOf(State& state, const Request& request, Op op, std::string_view record) {
  MORVA_ASSIGN_OR_RETURN(auto answer, send(state, request, op));
  return fromAnswer(answer.ConnectorData, record);
}

}  // namespace

Result<common_models::Connector> AddConnector(State& state, const std::string& value, const std::string& type,
                                              const std::optional<utils::PreValidationToken>& preValidationToken) {
  MORVA_ASSIGN_OR_RETURN(auto device, state.openOperation());
  MORVA_ASSIGN_OR_RETURN(std::string sent, valueToSend(value, type));
  LogDebug(state.logger(), fmt::format("AddConnector: adding a connector of type {}", type));

  const addConnectorRequest request{.Type = type, .Value = std::move(sent), .PreValidationToken = preValidationToken};
  MORVA_ASSIGN_OR_RETURN(common_models::Connector c,
                         connectorOf(state, request, &tovanApiClientInterface::addConnector, "addConnectorResponse"));
  MORVA_TRY(state.store().connectors.set(c));
  saveAfterServerChange(state, "AddConnector");
  return c;
}

Result<common_models::Connector> ValidateConnector(State& state, const std::string& connectorId,
                                                   const std::string& challenge) {
  MORVA_ASSIGN_OR_RETURN(auto device, state.openOperation());
  MORVA_TRY(utils::CheckUUID(connectorId));
  if (challenge.empty()) return Fail(ErrorValidateConnectorInvalidChallenge);
  LogDebug(state.logger(), "ValidateConnector: validating " + connectorId);

  MORVA_ASSIGN_OR_RETURN(common_models::Connector c,
                         connectorOf(state, validateConnectorRequest{.ConnectorId = connectorId, .Challenge = challenge},
                                     &tovanApiClientInterface::validateConnector, "validateConnectorResponse"));
  MORVA_TRY(state.store().connectors.set(c));
  // Written like an addition, so the validated state survives a restart.
  saveAfterServerChange(state, "ValidateConnector");
  return c;
}

Result<common_models::Connector> RemoveConnector(State& state, const std::string& connectorId) {
  MORVA_ASSIGN_OR_RETURN(auto device, state.openOperation());
  MORVA_TRY(utils::CheckUUID(connectorId));
  LogDebug(state.logger(), "RemoveConnector: removing " + connectorId);

  MORVA_ASSIGN_OR_RETURN(common_models::Connector c,
                         connectorOf(state, removeConnectorRequest{.ConnectorId = connectorId},
                                     &tovanApiClientInterface::removeConnector, "removeConnectorResponse"));
  MORVA_TRY(state.store().connectors.remove(c));
  // Written at once: kept in memory only, the removed connector would come
  // back from the database at the next start.
  saveAfterServerChange(state, "RemoveConnector");
  return c;
}

Result<std::vector<common_models::Connector>> ListConnectors(State& state) {
  MORVA_ASSIGN_OR_RETURN(auto device, state.openOperation());
  LogDebug(state.logger(), "ListConnectors: listing");

  MORVA_ASSIGN_OR_RETURN(listConnectorsResponse answer,
                         send(state, emptyInterface{}, &tovanApiClientInterface::listConnectors));
  std::vector<common_models::Connector> out;
  for (const std::optional<apiConnectorData>& data : answer.Connectors) {
    if (!data || (data->State != "VO" && data->State != "PE")) continue;
    MORVA_ASSIGN_OR_RETURN(common_models::Connector c, fromAnswer(*data));
    if (c.State == "VO") MORVA_TRY(state.store().connectors.set(c));
    out.push_back(std::move(c));
  }
  return out;
}

Result<common_models::Connector> RetrieveConnector(State& state, const std::string& connectorId) {
  MORVA_ASSIGN_OR_RETURN(auto device, state.openOperation());
  MORVA_TRY(utils::CheckUUID(connectorId));

  MORVA_ASSIGN_OR_RETURN(common_models::Connector c,
                         connectorOf(state, retrieveConnectorRequest{.ConnectorId = connectorId},
                                     &tovanApiClientInterface::retrieveConnector, "retrieveConnectorResponse"));
  MORVA_TRY(state.store().connectors.set(c));
  return c;
}

}  // namespace morva::sdk::connectors
