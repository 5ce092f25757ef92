// Revocation: some users or proxies, everyone, or everyone but the caller.
// The server applies the change; locally only this session's cache entry may
// go, when the caller's own way to the key may be gone with it.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "sdk/instance/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "sdk/sessions/sharing_internal.hpp"
#include "sdk/state.hpp"

namespace morva::sdk {

namespace {

bool contains(const std::vector<std::string>& list, const std::string& value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// Sends the revocation through the ACL retry around the automatic login.
Result<RevokeRecipientsResponse> sendRevoke(State& state, const revokeRecipientsRequest& request) {
  auto send = handleMultipleAcl(state, autoLogin(state, [&state](const revokeRecipientsRequest& r) {
                                  return state.apiClient().revokeRecipients(r);
                                }));
  return send(request);
}

revokeRecipientsRequest baseRequest(const std::string& id, const EncryptionSessionRetrievalDetails& details) {
  revokeRecipientsRequest request;
  request.MessageId = id;
  request.LookupProxyKey = sessions::lookupProxyKey(details);
  request.LookupGroupKey = sessions::lookupGroupKey(details);
  return request;
}

// "all" or "others", with no id lists.
Result<RevokeRecipientsResponse> sendRevokeAll(State& state, const std::string& id,
                                               const EncryptionSessionRetrievalDetails& details, const char* mode) {
  revokeRecipientsRequest request = baseRequest(id, details);
  request.RevokeAll = mode;
  return sendRevoke(state, request);
}

// Drops the session's cache entry and writes the cache store.
Status dropCached(State& state, const std::string& id) {
  state.store().encryptionSessionsCache.del(id);
  return state.commitEncryptionSessions();
}

}  // namespace

Result<RevokeRecipientsResponse> EncryptionSession::RevokeRecipients(
    const std::vector<std::string>& userIds, const std::vector<std::string>& proxySessionIds) const {
  State& state = *state_;
  std::shared_lock device(state.locks().currentDeviceLock);
  if (userIds.empty() && proxySessionIds.empty()) {
    LogInfo(state.logger(), "RevokeRecipients called with nothing, bailing.");
    return RevokeRecipientsResponse{};
  }
  revokeRecipientsRequest request = baseRequest(id_, details_);
  request.UserIds = userIds;
  request.ProxyMkIds = proxySessionIds;
  MORVA_ASSIGN_OR_RETURN(RevokeRecipientsResponse answer, sendRevoke(state, request));

  MORVA_ASSIGN_OR_RETURN(std::optional<encryptionSessionFromCache> cached,
                         state.store().encryptionSessionsCache.get(id_));
  if (!cached) return answer;
  // Decided on the ids asked for, not on the statuses answered: a revocation
  // of the caller that the server reports as failed still drops the key.
  const EncryptionSessionRetrievalDetails& how = cached->RetrievalDetails;
  const bool drop = contains(userIds, state.currentUserId()) ||
                    (how.Flow == EncryptionSessionRetrievalViaGroup && contains(userIds, how.GroupId)) ||
                    (how.Flow == EncryptionSessionRetrievalViaProxy && contains(proxySessionIds, how.ProxySessionId));
  if (drop) MORVA_TRY(dropCached(state, id_));
  return answer;
}

Result<RevokeRecipientsResponse> EncryptionSession::RevokeAll() const {
  State& state = *state_;
  std::shared_lock device(state.locks().currentDeviceLock);
  MORVA_ASSIGN_OR_RETURN(RevokeRecipientsResponse answer, sendRevokeAll(state, id_, details_, "all"));
  // Written even when nothing was cached.
  MORVA_TRY(dropCached(state, id_));
  return answer;
}

Result<RevokeRecipientsResponse> EncryptionSession::RevokeOthers() const {
  State& state = *state_;
  std::shared_lock device(state.locks().currentDeviceLock);
  MORVA_ASSIGN_OR_RETURN(RevokeRecipientsResponse answer, sendRevokeAll(state, id_, details_, "others"));
  MORVA_ASSIGN_OR_RETURN(std::optional<encryptionSessionFromCache> cached,
                         state.store().encryptionSessionsCache.get(id_));
  // A key reached through a group or a proxy went with the others.
  if (cached && (cached->RetrievalDetails.Flow == EncryptionSessionRetrievalViaGroup ||
                 cached->RetrievalDetails.Flow == EncryptionSessionRetrievalViaProxy)) {
    MORVA_TRY(dropCached(state, id_));
  }
  return answer;
}

}  // namespace morva::sdk
