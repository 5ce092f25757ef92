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
#include "sdk/instance/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {

namespace {

constexpr int kLockedRetries = 3;

}  // namespace

std::string RenderCreateOptionsForLog(const CreateAccountOptions& options) {
  nlohmann::ordered_json j;
  j["DisplayName"] = options.DisplayName;
  j["DeviceName"] = options.DeviceName;
  j["ExpireAfter"] = options.ExpireAfter.count();
  j["PreGeneratedKeys"] = options.PreGeneratedKeys.has_value();
  // Texts from the caller may hold invalid UTF-8: replace rather than throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<AccountInfo> State::CreateAccount(const CreateAccountOptions& options) {
  std::unique_lock deviceLock(locks_.currentDeviceLock);
  MORVA_TRY(checkSdkState(false));

  LogDebug(logger_, "Creating a new account...");
  if (logger_->should_log(spdlog::level::trace)) {
    LogFields(logger_, spdlog::level::trace, "Create options", {{"opts", RenderCreateOptionsForLog(options)}});
  }
  MORVA_TRY(utils::CheckValidJWT(options.SignupJWT));

  MORVA_ASSIGN_OR_RETURN(accounts::KeyPair keys, accounts::chooseKeyPair(*this, "CreateAccount", options.PreGeneratedKeys));
  const asymkey::PublicKey& encryptionPublic = keys.EncryptionKey.Public();
  const asymkey::PublicKey& signingPublic = keys.SigningKey.Public();

  MORVA_ASSIGN_OR_RETURN(createAccountResponse answer, apiClient_->createAccount(createAccountRequest{
                                                           .EncryptionPublicKey = encryptionPublic.ToB64(),
                                                           .SigningPublicKey = signingPublic.ToB64(),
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

  MORVA_ASSIGN_OR_RETURN(sigchain::Block block,
                         accounts::keyBlock(sigchain::TypeCreation, keys, answer.DeviceId, answer.DeviceId,
                                            options.ExpireAfter, keys.SigningKey, nullptr));

  currentDevice device;
  device.UserId = answer.User.Id;
  device.DeviceId = answer.DeviceId;
  device.SigningPrivateKey = keys.SigningKey;
  device.EncryptionPrivateKey = keys.EncryptionKey;
  device.DeviceExpires = Time::FromUnixLocal(block.Transaction.ExpireAt);
  storage_.currentDevice.set(device);

  // From here on a failure undoes the new current device.
  auto undo = [this](const Error& err) {
    storage_.currentDevice.set(currentDevice{});
    apiClient_->clear();
    return Forward(err);
  };

  if (auto st = login(answer.Challenge); !st) {
    LogFields(logger_, spdlog::level::warn, "Unable to log to newly created account.", {{"error", st.error().Text()}});
    return undo(st.error());
  }

  if (!jwtStatus.ConnectorAdded.Value.empty()) {
    LogDebug(logger_, fmt::format("Adding connector to local DB {}", jwtStatus.ConnectorAdded.Value));
    auto connector = accounts::connectorFromAnswer(jwtStatus.ConnectorAdded);
    if (!connector) return undo(connector.error());
    if (auto st = storage_.connectors.set(std::move(*connector)); !st) return undo(st.error());
  }

  auto addBlock = handleLocked(*this, autoLogin(*this, [this](const addSigChainTransactionRequest& r) {
                                 return apiClient_->addSigChainTransaction(r);
                               }), kLockedRetries);
  if (auto sent = addBlock(addSigChainTransactionRequest{.TransactionData = block, .IntegrityCheck = true}); !sent) {
    return undo(sent.error());
  }

  LogDebug(logger_, "Set current device...");
  storage_.contacts.set(contact{
      .Id = device.UserId,
      .IsGroup = false,
      .Sigchain = sigchain::Sigchain{.Blocks = {block}},
      .Devices = {sdk::device{.Id = device.DeviceId, .SigningKey = signingPublic, .EncryptionKey = encryptionPublic}},
  });

  if (auto st = saveCurrentDevice(); !st) return undo(st.error());
  MORVA_TRY(saveContacts());
  MORVA_TRY(saveConnectors());
  return AccountInfo{.UserId = device.UserId, .DeviceId = device.DeviceId, .DeviceExpires = device.DeviceExpires};
}

std::optional<AccountInfo> State::GetCurrentAccountInfo() {
  std::shared_lock deviceLock(locks_.currentDeviceLock);
  const currentDevice device = storage_.currentDevice.get();
  if (device.UserId.empty() || device.DeviceId.empty()) return std::nullopt;
  return AccountInfo{.UserId = device.UserId, .DeviceId = device.DeviceId, .DeviceExpires = device.DeviceExpires};
}

}  // namespace morva::sdk
