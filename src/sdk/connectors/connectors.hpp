// Connectors: e-mail addresses ("EM") and application ids ("AP", a custom id,
// "@", the application id) bound to users. The instance caches the
// connectors it learns in its connectors store so that the user behind one
// can be found again without the server.
//
// Every operation holds the current-device lock shared for its whole run,
// checks the instance ("SDK_CLOSED", "REQUIRE_ACCOUNT") and sends its server
// call through autoLogin. No per-id lock is taken: two operations on one
// connector may interleave their store updates, the last one wins. Server
// and database errors are returned with the call trace.
//
// The store reaches the database after resolution, addition, validation
// and removal; listing and retrieval cache what they learn in memory only
// (it is written with the next write of the store). After addition,
// validation or removal, which the server has applied, a failed write is
// logged, not returned.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common_models/models.hpp"
#include "sdk/api/api_connectors.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {
class State;
}  // namespace morva::sdk

namespace morva::sdk::connectors {

// Connectors sent per resolution request.
inline constexpr std::size_t kConnectorsPerVerify = 10;

// The user id behind each connector: one request per 10 entries. The same
// entry object listed twice is sent once; distinct entries with equal type
// and value are all sent and each yields an id. Ids come back one per
// answered connector, chunk after chunk (null pointers are skipped).
// Each answer must hold exactly one entry per connector asked (matched by
// type and value, an e-mail address ignoring case), else
// "GET_MORVA_IDS_UNKNOWN_CONNECTORS" naming a connector missing from the
// answer or not asked, and nothing of that answer is cached. A connector
// without a user id fails the same way; those resolved before it stay cached
// in memory. Newly learned owners are cached (a cached connector of the same
// user is left as it is) and the store is written once at the end.
// "GET_MORVA_IDS_FROM_CONNECTORS_NO_CONNECTORS" for an empty list,
// "INVALID_UUID" for an answered user id that is not one,
// "INVALID_CONNECTOR_TYPE" for a type other than "EM" and "AP".
Result<std::vector<std::string>> GetMorvaIdsFromConnectors(State& state,
                                                           std::span<const ConnectorTypeValue* const> connectors);
// The same for a list of values (each a distinct entry).
Result<std::vector<std::string>> GetMorvaIdsFromConnectors(State& state,
                                                           const std::vector<ConnectorTypeValue>& connectors);

// The cached connectors of a user, in no defined order; no server call.
// "INVALID_UUID" when the id is not a canonical UUID.
Result<std::vector<common_models::Connector>> GetConnectorsFromMorvaId(State& state, const std::string& userId);

// Adds a connector to the current user; it starts pending until validated
// (unless the token proves the value already). Checks, in order:
// "ADD_CONNECTOR_EMPTY_VALUE"; for "EM" one mail address (a bare address or
// a display name and the address in angle brackets), else
// "ADD_CONNECTOR_INVALID_VALUE_EMAIL" (details: the value), the whole text
// then sent in lower case - the display name too, which is what the server
// expects; for "AP" a canonical UUID after the last "@", else
// "ADD_CONNECTOR_INVALID_VALUE_AP" (details: the value), sent unchanged; any
// other type (case-sensitive) "ADD_CONNECTOR_INVALID_TYPE". The connector is
// cached and the store written.
Result<common_models::Connector> AddConnector(State& state, const std::string& value, const std::string& type,
                                              const std::optional<utils::PreValidationToken>& preValidationToken);

// Validates a pending connector with the challenge the user received.
// "INVALID_UUID" (before the challenge is looked at), then
// "VALIDATE_CONNECTOR_INVALID_CHALLENGE" for an empty challenge. The
// connector is cached and the store written.
Result<common_models::Connector> ValidateConnector(State& state, const std::string& connectorId,
                                                   const std::string& challenge);

// Removes a connector of the current user; its cache entry goes and the
// store is written. "INVALID_UUID".
Result<common_models::Connector> RemoveConnector(State& state, const std::string& connectorId);

// The current user's connectors in states "VO" and "PE", in the server's
// order; the "VO" ones are cached (in memory).
Result<std::vector<common_models::Connector>> ListConnectors(State& state);

// One connector of the current user, whatever its state; cached (in
// memory). "INVALID_UUID".
Result<common_models::Connector> RetrieveConnector(State& state, const std::string& connectorId);

}  // namespace morva::sdk::connectors
