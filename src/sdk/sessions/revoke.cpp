// Revocation: some users or proxies, everyone, or everyone but the caller.
// The server applies the change; locally only this session's cache entry may
// go, when the caller's own way to the key may be gone with it.
#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <utility>

#include "sdk/common/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "sdk/sessions/internal.hpp"
#include "sdk/instance/state.hpp"
#include "utils/slices.hpp"
#include "utils/mutex_group.hpp"

namespace morva::sdk {

namespace {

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

// After the server applied a revocation: drops the session's cache entry
// when `shouldDrop` says so for the cached entry (none: nothing cached) and
// writes the cache store. The session id's lock is held for it, so that a
// cached retrieval of the same session that was in flight either wrote its
// entry before (and it goes) or fetches after the server applied the change
// (and gets nothing). The server's answer stands whatever happens here: a
// local failure is logged.
template <class ShouldDrop>
void dropCachedAfterRevocation(State& state, const std::string& id, ShouldDrop shouldDrop) {
  utils::MutexGroupGuard idLock(state.locks().cacheLockGroup, {id});
  auto cached = state.store().encryptionSessionsCache.get(id);
  if (!cached) return state.keepAfterServerChange("Revoke", "the session cache", Forward(cached.error()), {{"SessionId", id}});
  if (!shouldDrop(*cached)) return;
  state.store().encryptionSessionsCache.del(id);
  state.keepAfterServerChange("Revoke", "the session cache", state.commitEncryptionSessions(), {{"SessionId", id}});
}

}  // namespace

Result<RevokeRecipientsResponse> EncryptionSession::RevokeRecipients(
    const std::vector<std::string>& userIds, const std::vector<std::string>& proxySessionIds) const {
  State& state = *state_;
  MORVA_ASSIGN_OR_RETURN(auto device, state.openOperation());
  if (userIds.empty() && proxySessionIds.empty()) {
    LogInfo(state.logger(), "RevokeRecipients called with nothing, bailing.");
    return RevokeRecipientsResponse{};
  }
  revokeRecipientsRequest request = baseRequest(id_, details_);
  request.UserIds = userIds;
  request.ProxyMkIds = proxySessionIds;
  MORVA_ASSIGN_OR_RETURN(RevokeRecipientsResponse answer, sendRevoke(state, request));

  dropCachedAfterRevocation(state, id_, [&](const std::optional<encryptionSessionFromCache>& cached) {
    if (!cached) return false;
    // Decided on the ids asked for, not on the statuses answered: a
    // revocation of the caller that the server reports as failed still drops
    // the key.
    const EncryptionSessionRetrievalDetails& how = cached->RetrievalDetails;
    return utils::SliceIncludes(userIds, state.currentUserId()) ||
           (how.Flow == EncryptionSessionRetrievalViaGroup && utils::SliceIncludes(userIds, how.GroupId)) ||
           (how.Flow == EncryptionSessionRetrievalViaProxy && utils::SliceIncludes(proxySessionIds, how.ProxySessionId));
  });
  return answer;
}

Result<RevokeRecipientsResponse> EncryptionSession::RevokeAll() const {
  State& state = *state_;
  MORVA_ASSIGN_OR_RETURN(auto device, state.openOperation());
  MORVA_ASSIGN_OR_RETURN(RevokeRecipientsResponse answer, sendRevokeAll(state, id_, details_, "all"));
  // The store is written even when nothing was cached.
  dropCachedAfterRevocation(state, id_, [](const std::optional<encryptionSessionFromCache>&) { return true; });
  return answer;
}

Result<RevokeRecipientsResponse> EncryptionSession::RevokeOthers() const {
  State& state = *state_;
  MORVA_ASSIGN_OR_RETURN(auto device, state.openOperation());
  MORVA_ASSIGN_OR_RETURN(RevokeRecipientsResponse answer, sendRevokeAll(state, id_, details_, "others"));
  // A key reached through a group or a proxy went with the others.
  dropCachedAfterRevocation(state, id_, [](const std::optional<encryptionSessionFromCache>& cached) {
    return cached && (cached->RetrievalDetails.Flow == EncryptionSessionRetrievalViaGroup ||
                      cached->RetrievalDetails.Flow == EncryptionSessionRetrievalViaProxy);
  });
  return answer;
}

}  // namespace morva::sdk
