// Sharing a session further: keys wrapped for more recipients, and proxy
// sessions whose members may read this one.
#include <map>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "sdk/common/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/sessions/internal.hpp"
#include "sdk/instance/state.hpp"
#include "utils/encoding.hpp"

namespace morva::sdk {

namespace sessions {

Result<const symmetric_key::SymKey*> requireKey(const EncryptionSession& session) {
  if (session.Key() == nullptr) return Fail(messages::ErrorEncryptMessageNoSymKey);
  return session.Key();
}

}  // namespace sessions

using sessions::lookupGroupKey;
using sessions::lookupProxyKey;
using sessions::requireKey;

Result<AddKeysMultiStatusResponse> EncryptionSession::AddRecipients(
    const std::vector<RecipientWithRights>& recipients) const {
  State& state = *state_;
  MORVA_ASSIGN_OR_RETURN(auto device, state.openOperation());
  MORVA_ASSIGN_OR_RETURN(const symmetric_key::SymKey* key, requireKey(*this));

  std::vector<std::string> ids;
  ids.reserve(recipients.size());
  std::map<std::string, RecipientRights> rights;
  for (const RecipientWithRights& r : recipients) {
    ids.push_back(r.Id);
    if (r.Rights) rights[r.Id] = *r.Rights;
  }
  // Checks the ids and the instance state, refreshes the contacts and wraps
  // the key for each of their devices. An unknown user's 404 stays as it is.
  MORVA_ASSIGN_OR_RETURN(encryptMessageKeyOutput wrapped, sessions::encryptMessageKey(state, *key, ids));

  addKeysRequest request;
  request.Id = id_;
  request.LookupProxyKey = lookupProxyKey(details_);
  request.LookupGroupKey = lookupGroupKey(details_);
  request.MultiStatus = true;
  request.EncryptedMessageKeys = std::move(wrapped.Keys);
  request.Rights = std::move(rights);
  auto send = handleMultipleAcl(
      state, autoLogin(state, [&state](const addKeysRequest& r) { return state.apiClient().addKey(r); }));
  return send(request);
}

Status EncryptionSession::AddProxySession(const std::string& proxySessionId,
                                          std::optional<RecipientRights> rights) const {
  State& state = *state_;
  LogFields(state.logger(), spdlog::level::debug, "Adding proxy session",
            {{"SessionId", id_}, {"ProxySessionId", proxySessionId}});

  // The proxy must be readable by this device directly (or be cached); its
  // key is cached by the retrieval, which checks the id as a UUID and the
  // instance state. It takes the current-device hold itself (that lock is not
  // re-entrant), so it runs before this operation takes its own.
  MORVA_ASSIGN_OR_RETURN(std::shared_ptr<EncryptionSession> proxy,
                         sessions::RetrieveEncryptionSession(state, proxySessionId, true, false, false));
  // Closed meanwhile: nothing is sent.
  MORVA_ASSIGN_OR_RETURN(auto device, state.openOperation());
  MORVA_ASSIGN_OR_RETURN(const symmetric_key::SymKey* key, requireKey(*this));
  MORVA_ASSIGN_OR_RETURN(const symmetric_key::SymKey* proxyKey, requireKey(*proxy));
  MORVA_ASSIGN_OR_RETURN(Bytes sealed, proxyKey->Encrypt(key->Encode()));

  addKeyProxyRequest request;
  request.Id = id_;
  request.LookupProxyKey = lookupProxyKey(details_);
  request.LookupGroupKey = lookupGroupKey(details_);
  request.ProxyMessage = proxySessionId;
  request.Data = utils::Base64Encode(sealed);
  request.Rights = rights.value_or(RecipientRights{.Read = true, .Forward = true, .Revoke = false});
  auto send = handleMultipleAcl(
      state, autoLogin(state, [&state](const addKeyProxyRequest& r) { return state.apiClient().addKeyProxy(r); }));
  MORVA_TRY(send(request));
  return Ok();
}

}  // namespace morva::sdk
