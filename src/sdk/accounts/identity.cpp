// The current device's identity as a document (export, prepared renewal),
// and the two small server operations of an account: JWT push and heartbeat.
#include <mutex>
#include <shared_mutex>

#include "sdk/accounts/internal.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {

// The shared current-device lock is held while the record is copied. The document carries only the
// current and old keys, with no new pair.
Result<SecureBytes> accounts::ExportIdentity(State& state) {
  MORVA_ASSIGN_OR_RETURN(auto deviceLock, state.openOperation());
  const currentDevice device = state.store().currentDevice.get();
  MORVA_ASSIGN_OR_RETURN(SecureBytes document, accounts::identityOf(device).MarshalBSON());
  return document;
}

// Same document as ExportIdentity plus a new key pair, chosen under the same rules as for a
// renewal. Nothing is written to the store or sent to the server.
Result<SecureBytes> accounts::PrepareRenew(State& state, const std::optional<sdk::PreGeneratedKeys>& preGeneratedKeys) {
  MORVA_ASSIGN_OR_RETURN(auto deviceLock, state.openOperation());
  const currentDevice device = state.store().currentDevice.get();
  MORVA_ASSIGN_OR_RETURN(accounts::KeyPair keys, accounts::chooseKeyPair(state, "PrepareRenew", preGeneratedKeys));
  exported_identity::ExportedIdentity renewal = accounts::identityOf(device);
  renewal.NewEncryptionKey = std::move(keys.EncryptionKey);
  renewal.NewSigningKey = std::move(keys.SigningKey);
  MORVA_ASSIGN_OR_RETURN(SecureBytes document, renewal.MarshalBSON());
  return document;
}

// The JWT is validated before any request, so a malformed one fails without contacting the server.
Status accounts::PushJWT(State& state, std::string_view jwt) {
  MORVA_ASSIGN_OR_RETURN(auto deviceLock, state.openOperation());
  MORVA_TRY(utils::CheckValidJWT(jwt));

  // autoLogin wraps the request so that it goes through the session's login handling.
  auto push = autoLogin(state, [&state](const pushJWTRequest& r) { return state.apiClient().pushJWT(r); });
  MORVA_ASSIGN_OR_RETURN(pushJWTResponse answer, push(pushJWTRequest{.JWT = std::string(jwt)}));
  // On an existing account a pushed JWT must not join a team. Any team named in the answer fails
  // the call, even though the server has already answered.
  if (!answer.TeamJoined.empty()) return Fail(ErrorPushJWTUnexpectedJoinTeam);

  const apiConnectorData& added = answer.ConnectorAdded;
  // A connector is recorded only when the answer names a value, and only after its ids pass the
  // UUID checks.
  if (!added.Value.empty()) {
    LogFields(state.logger(), spdlog::level::debug, "JWT has added connector", {{"type", added.Type}, {"value", added.Value}});
    MORVA_ASSIGN_OR_RETURN(common_models::Connector connector, accounts::connectorFromAnswer(added));
    // Kept in memory only: the store reaches the database with the next
    // operation that writes it.
    MORVA_TRY(state.store().connectors.set(std::move(connector)));
  }
  return Ok();
}

Status accounts::Heartbeat(State& state) {
  MORVA_ASSIGN_OR_RETURN(auto deviceLock, state.openOperation());
  // The answer carries nothing used here: only success or failure of the request matters.
  auto beat = autoLogin(state, [&state](const emptyInterface& r) { return state.apiClient().heartbeat(r); });
  MORVA_TRY(beat(emptyInterface{}));
  return Ok();
}

}  // namespace morva::sdk
