// The challenge-response login that opens a server session for this device.
//
// One login at a time (the login lock, held for the whole login); a thread
// that waited for the lock finds the session another thread opened and
// returns without a request. Nothing is logged: the challenge and its
// signature are secrets of the session.
#include "sdk/common/errors.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/storage/pending_keys.hpp"
#include "utils/encoding.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {

Status State::login(std::string_view challenge) {
  std::lock_guard guard(locks_.loginLock);
  if (apiClient_->isAuthenticated()) return Ok();

  // Logging in needs this device's identity; without it nothing is sent.
  const currentDevice device = storage_.currentDevice.get();
  if (device.UserId.empty() || device.SigningPrivateKey.IsEmpty()) return Fail(ErrorRequireAccount);

  auto loginWith = [&](const asymkey::PrivateKey& signingKey, std::string chall) -> Status {
    if (chall.empty()) {
      MORVA_ASSIGN_OR_RETURN(getChallengeResponse answer, apiClient_->getChallenge());
      chall = std::move(answer.NextChallenge);
    }
    MORVA_TRY(utils::CheckValidAuthChallenge(chall));
    MORVA_ASSIGN_OR_RETURN(Bytes signature, signingKey.Sign(AsBytes(chall)));
    loginRequest request{
        .UserId = device.UserId,
        .DeviceId = device.DeviceId,
        .KeyId = device.DeviceId,
        .SignedChallenge = utils::Base64Encode(signature),
        .SigningPubkeyHash = signingKey.Public().GetHash(),
    };
    MORVA_TRY(apiClient_->login(request));
    return Ok();
  };
  // The session comes only from the answer's headers, which the transport
  // has recorded. An answer without them is still a successful login: the
  // next call then meets 403 "NOT_AUTHENTICATED", and autoLogin's single
  // second login and call decide.
  auto st = loginWith(device.SigningPrivateKey, std::string(challenge));
  if (st || !hasPendingKeys(device) ||
      !st.error().Is(utils::APIError{.Status = 406, .Code = "LOGIN_WRONG_SIGNING_PUBKEY_HASH"})) {
    return st;
  }
  // The server knows other keys: a renewal it applied while this device did
  // not learn the outcome. When they are the pending ones, they are current.
  MORVA_TRY(loginWith(device.PendingSigningPrivateKey, ""));
  keepCurrentDevice("Login", "the renewal settled at login", [&](currentDevice& now) {
    // Another call may have settled them since they were read.
    if (now.PendingSigningPrivateKey != device.PendingSigningPrivateKey) return false;
    promotePendingKeys(now, 0);
    return true;
  });
  return Ok();
}

SessionSnapshot State::sessionSnapshot() const {
  if (transport_ == nullptr) return std::nullopt;
  return transport_->Session();
}

void State::clearSessionIf(const SessionSnapshot& sent) {
  std::lock_guard guard(locks_.loginLock);
  if (transport_ != nullptr && sent.has_value() && transport_->Session() != *sent) return;
  apiClient_->clear();
}

}  // namespace morva::sdk
