// Account creation and the current account's description.
//
// CreateAccount holds the current-device lock exclusively for its whole run.
// Until the server has created the account nothing local changes; from the
// moment the new device is installed in memory, a failure of the login, of
// the connector, of the first chain block or of the current device's write
// undoes it (the instance again has no account, and the session opened for
// the abandoned account is dropped). The account stays on the server.
#include <nlohmann/json.hpp>

#include <mutex>
#include <shared_mutex>

#include "sdk/accounts/internal.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {

std::string RenderCreateOptionsForLog(const CreateAccountOptions& options) {
  nlohmann::ordered_json j;
  j["DisplayName"] = options.DisplayName;
  j["DeviceName"] = options.DeviceName;
  j["ExpireAfter"] = options.ExpireAfter.count();
  j["PreGeneratedKeys"] = options.PreGeneratedKeys.has_value();
  // Texts from the caller may hold invalid UTF-8: replace rather than throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// The account made on the server for the key pair; the answer's JWT status,
// team and ids checked.
Result<createAccountResponse> createOnServer(State& state, const CreateAccountOptions& options,
                                             const accounts::KeyPair& keys) {
  MORVA_ASSIGN_OR_RETURN(createAccountResponse answer, state.apiClient().createAccount(createAccountRequest{
                                                           .EncryptionPublicKey = keys.EncryptionKey.Public().ToB64(),
                                                           .SigningPublicKey = keys.SigningKey.Public().ToB64(),
                                                           .DisplayName = options.DisplayName,
                                                           .DeviceName = options.DeviceName,
                                                           .SignupJWT = options.SignupJWT,
                                                       }));
  const serializedAdditionalJWTStatus& jwtStatus = answer.AdditionalJWTStatus;
  if (jwtStatus.Status != "success") {
    return Fail(Error::Plain(fmt::format("JWT error code {} with detail {}", jwtStatus.ErrorCode, jwtStatus.Detail)));
  }
  if (jwtStatus.TeamJoined.Id.empty()) return Fail(ErrorCreateAccountNoTeam);
  // The two ids name the local identity and go into later request paths.
  MORVA_TRY(utils::CheckUUID(answer.User.Id));
  MORVA_TRY(utils::CheckUUID(answer.DeviceId));
  return answer;
}

// With the new device installed in memory: the login, the connector the
// JWT added, the first chain block, the device written. The caller undoes
// the device when this fails.
Status installNewDevice(State& state, const State::ExclusiveHold& hold, const createAccountResponse& answer,
                        const sigchain::Block& block) {
  const serializedAdditionalJWTStatus& jwtStatus = answer.AdditionalJWTStatus;
  if (auto st = state.login(answer.Challenge); !st) {
    LogFields(state.logger(), spdlog::level::warn, "Unable to log to newly created account.", {{"error", st.error().Text()}});
    return Forward(st.error());
  }

  if (!jwtStatus.ConnectorAdded.Value.empty()) {
    LogDebug(state.logger(), fmt::format("Adding connector to local DB {}", jwtStatus.ConnectorAdded.Value));
    MORVA_ASSIGN_OR_RETURN(common_models::Connector connector, accounts::connectorFromAnswer(jwtStatus.ConnectorAdded));
    MORVA_TRY(state.store().connectors.set(std::move(connector)));
  }

  auto addBlock = handleLocked(state, autoLogin(state, [&state](const addSigChainTransactionRequest& r) {
                                 return state.apiClient().addSigChainTransaction(r);
                               }), kLockedRetries);
  MORVA_TRY(addBlock(addSigChainTransactionRequest{.TransactionData = block, .IntegrityCheck = true}));

  LogDebug(state.logger(), "Set current device...");
  const currentDevice current = state.store().currentDevice.get();
  state.store().contacts.set(contact{
      .Id = current.UserId,
      .IsGroup = false,
      .Sigchain = sigchain::Sigchain{.Blocks = {block}},
      .Devices = {device{.Id = current.DeviceId,
                              .SigningKey = current.SigningPrivateKey.Public(),
                              .EncryptionKey = current.EncryptionPrivateKey.Public()}},
  });
  return state.writeCurrentDevice(hold);
}

}  // namespace

Result<AccountInfo> accounts::CreateAccount(State& state, const CreateAccountOptions& options) {
  MORVA_ASSIGN_OR_RETURN(auto deviceLock, state.openExclusiveOperation(false));

  LogDebug(state.logger(), "Creating a new account...");
  if (TraceOn(state.logger())) {
    LogTrace(state.logger(), "Create options", {{"opts", RenderCreateOptionsForLog(options)}});
  }
  MORVA_TRY(utils::CheckValidJWT(options.SignupJWT));
  MORVA_TRY(sigchain::CheckKeyLifetime(sigchain::TypeCreation, options.ExpireAfter));

  MORVA_ASSIGN_OR_RETURN(accounts::KeyPair keys, accounts::chooseKeyPair(state, "CreateAccount", options.PreGeneratedKeys));
  MORVA_ASSIGN_OR_RETURN(createAccountResponse answer, createOnServer(state, options, keys));

  MORVA_ASSIGN_OR_RETURN(sigchain::Block block,
                         accounts::keyBlock(sigchain::TypeCreation, keys, answer.DeviceId, answer.DeviceId,
                                            options.ExpireAfter, keys.SigningKey, nullptr));

  currentDevice current;
  current.UserId = answer.User.Id;
  current.DeviceId = answer.DeviceId;
  current.SigningPrivateKey = keys.SigningKey;
  current.EncryptionPrivateKey = keys.EncryptionKey;
  current.DeviceExpires = Time::FromUnixLocal(block.Transaction.ExpireAt);
  MORVA_TRY(state.replaceCurrentDevice(deviceLock, current));

  // From here on a failure undoes the new current device.
  if (auto st = installNewDevice(state, deviceLock, answer, block); !st) {
    (void)state.replaceCurrentDevice(deviceLock, currentDevice{});
    state.apiClient().clear();
    return Forward(st.error());
  }
  // The account is made and its device written: a failed write of the own
  // contact or of the connector is logged, not returned (the instance would
  // keep an account its caller was told was not made). Both stay in memory
  // for the stores' next writes, and the refresh learns the own chain again.
  state.keepAfterServerChange("CreateAccount", "the contacts", state.saveContacts());
  state.keepAfterServerChange("CreateAccount", "the connectors store", state.saveConnectors());
  return AccountInfo{.UserId = current.UserId, .DeviceId = current.DeviceId, .DeviceExpires = current.DeviceExpires};
}

std::optional<AccountInfo> accounts::GetCurrentAccountInfo(State& state) {
  // Not State::openOperation: this answers on a closed instance too, so it
  // takes the lock without the state check that comes with it.
  std::shared_lock deviceLock(state.locks().currentDeviceLock);
  const currentDevice current = state.store().currentDevice.get();
  if (current.UserId.empty() || current.DeviceId.empty()) return std::nullopt;
  return AccountInfo{.UserId = current.UserId, .DeviceId = current.DeviceId, .DeviceExpires = current.DeviceExpires};
}

}  // namespace morva::sdk
