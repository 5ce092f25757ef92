// Retrieving sessions: by id, from a carrier (message, file bytes, file path),
// many at once; the key reached through a group, a proxy session or wrapped
// for this device; and the session-key cache on these paths.
#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sdk/common/errors.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "sdk/keys/unwrap.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/sessions/internal.hpp"
#include "sdk/instance/state.hpp"
#include "utils/slices.hpp"
#include "utils/encoding.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {

namespace {

// The log lines of the branches, which differ between the single and the
// multiple retrieval.
struct BranchLogs {
  // Each text is the message LogFields writes in openSessionKey for that branch; only the wording
  // differs between the single and the multiple retrieval.
  const char* group;
  const char* proxy;
  const char* direct;
};
// kSingleLogs goes with RetrieveEncryptionSession and kMultipleLogs with openAll.
constexpr BranchLogs kSingleLogs{"Retrieving session via group", "Retrieving session via proxy",
                                 "Retrieving session as direct recipient"};
constexpr BranchLogs kMultipleLogs{"RetrieveMultipleEncryptionSessions: retrieving session via group",
                                   "RetrieveMultipleEncryptionSessions: retrieving session via proxy",
                                   "RetrieveMultipleEncryptionSessions: retrieving session as direct recipient"};

// The opened key and how it was reached. The details go into the cache entry and the session, and
// revocation later reads their Flow, GroupId and ProxySessionId to decide whether to drop the
// cached key.
struct OpenedKey {
  symmetric_key::SymKey Key;
  EncryptionSessionRetrievalDetails Details;
};


}  // namespace

// This function does at most one refresh and at most two decryption attempts. A first call that
// finds stored keys and fails to decrypt calls itself once with forceRefresh. A call that has
// refreshed stops at its own failure.
Result<symmetric_key::SymKey> sessions::decryptMessageKeyWithGroup(State& state, const std::string& groupId,
                                                                const tokenRetrieved& token, bool forceRefresh) {
  std::optional<group> g = state.store().groups.getKeys(groupId);
  bool refreshed = false;
  // The guard is scoped to the inner block, so the contact lock is released before the keys are
  // read again and before any decryption.
  if (!g || forceRefresh) {
    {
      // The refresh expects the group's contact lock held.
      utils::MutexGroupGuard hold(state.locks().contactsLockGroup, {groupId});
      auto contactRefresh = contacts::getUpdatedContactUnlocked(state, groupId);
      // A refresh error, such as one from the server, is returned as it is, with no fallback to
      // the keys stored before.
      if (!contactRefresh) return Forward(contactRefresh.error());
    }
    g = state.store().groups.getKeys(groupId);
    // Even after the refresh there are no keys for this group, so the current user is reported as
    // not a member.
    if (!g) return Fail(ErrorGroupsNotMember);
    refreshed = true;
  }
  // A token wrapped for another group device id fails here without a refresh; only a decryption
  // failure leads to the retry below.
  if (token.KeyId != g->DeviceId) return Fail(ErrorSessionUnexpectedGroupDeviceId);
  auto key = keys::decryptMessageKey(token, *g);
  if (key) return key;
  // Any error other than a failed decryption of the wrapped key is passed on without a retry.
  if (!key.error().Is(ErrorSessionCannotDecryptEncMK)) return Forward(key.error());
  // This call already refreshed the group, so it reports the group-specific error instead of
  // looping.
  if (refreshed) return Fail(ErrorSessionCannotDecryptEncMKWithGroup);
  // This is the single retry: stored keys were used and did not open the token, so the group is
  // refreshed and the key is tried once more.
  return sessions::decryptMessageKeyWithGroup(state, groupId, token, true);
}

namespace {

// Chooses the branch (group, proxy, direct: the first that applies) and opens
// the key. `token` is the single wrapped key of the answer, or null.
Result<OpenedKey> openSessionKey(State& state, const currentDevice& me, const std::string& sessionId,
                                 const tokenRetrieved* token, const std::string& groupId,
                                 const std::optional<proxyKeyInfo>& proxy, bool lookupProxyKey, bool lookupGroupKey,
                                 const BranchLogs& logs) {
  const auto& logger = state.logger();
  // The group branch is tried first. It applies when the lookup asked for it and the answer names
  // a group, even if proxy information is present too. For example, lookupGroupKey with GroupId
  // "g1" goes through the group.
  if (lookupGroupKey && !groupId.empty()) {
    LogFields(logger, spdlog::level::debug, logs.group, {{"SessionId", sessionId}, {"GroupId", groupId}});
    // The group's wrapped key travels as the ordinary token, so a missing token cannot be opened.
    if (token == nullptr) return Fail(ErrorSessionRetrievedUnexpectedNumEncMK);
    MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey key, sessions::decryptMessageKeyWithGroup(state, groupId, *token, false));
    return OpenedKey{std::move(key), {.Flow = EncryptionSessionRetrievalViaGroup, .GroupId = groupId}};
  }
  // Proxy information is used only when the proxy lookup was asked for. Otherwise the direct
  // branch below runs.
  if (lookupProxyKey && proxy) {
    // A link without its proxy session or its wrapped proxy key cannot be opened.
    if (!proxy->ProxyMk || !proxy->EncryptedProxyMessageKey)
      return Fail(ErrorSessionRetrievedUnexpectedNumEncMK.AddDetails("incomplete proxy information"));
    const proxyMessageRetrieved& link = *proxy->ProxyMk;
    LogFields(logger, spdlog::level::debug, logs.proxy,
              {{"SessionId", sessionId}, {"ProxySessionId", link.ProxyMessageId}});
    // The link data is converted with utils::S64toB64 before base64 decoding.
    MORVA_ASSIGN_OR_RETURN(Bytes data, utils::Base64Decode(utils::S64toB64(link.Data)));
    // The proxy session's key must be wrapped for this device, because it is opened with the
    // current device's keys.
    if (proxy->EncryptedProxyMessageKey->KeyId != me.DeviceId) return Fail(ErrorSessionUnexpectedDeviceId);
    MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey proxyKey, keys::decryptMessageKey(*proxy->EncryptedProxyMessageKey, me));
    // The link data is the session key's encoding, sealed with the proxy key, the reverse of
    // AddProxySession's proxyKey->Encrypt(key->Encode()). Decrypting and decoding it gives the
    // session key.
    MORVA_ASSIGN_OR_RETURN(SecureBytes encoded, proxyKey.DecryptSecure(data));
    MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey key, symmetric_key::Decode(encoded));
    return OpenedKey{std::move(key),
                     {.Flow = EncryptionSessionRetrievalViaProxy, .ProxySessionId = link.ProxyMessageId}};
  }
  // The direct branch is also reached when the lookups were off or the answer lacked a group id or
  // proxy information.
  LogFields(logger, spdlog::level::debug, logs.direct, {{"SessionId", sessionId}});
  // An answer holding only proxy information, with lookupProxyKey false, ends here with no token.
  if (token == nullptr) return Fail(ErrorSessionRetrievedUnexpectedNumEncMK);
  if (token->KeyId != me.DeviceId) return Fail(ErrorSessionUnexpectedDeviceId);
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey key, keys::decryptMessageKey(*token, me));
  return OpenedKey{std::move(key), {.Flow = EncryptionSessionRetrievalDirect}};
}

}  // namespace

Result<std::shared_ptr<EncryptionSession>> sessions::RetrieveEncryptionSession(State& state, const std::string& sessionId,
                                                                            bool useCache, bool lookupProxyKey,
                                                                            bool lookupGroupKey) {
  // The device hold is taken before anything else, so a closed instance fails first. The hold is
  // not re-entrant, which is why AddProxySession calls this before taking its own.
  MORVA_ASSIGN_OR_RETURN(auto deviceHold, state.openOperation());
  // The id is checked before any lock, cache read or request.
  if (!utils::IsUUID(sessionId)) return Fail(ErrorRetrieveEncryptionSessionInvalidMessageId);

  // The id lock lives until the function returns. The cache read, the request and cacheKey
  // therefore all run under it. Two cached retrievals of one id run one after the other, so the
  // second finds the first's entry, and the revocation's cache drop takes the same lock.
  std::optional<utils::MutexGroupGuard> idHold;
  if (useCache) {
    idHold.emplace(state.locks().cacheLockGroup, std::vector<std::string>{sessionId});
    // A failed cache read is returned; there is no fetch in its place.
    MORVA_ASSIGN_OR_RETURN(auto hit, state.store().encryptionSessionsCache.get(sessionId));
    if (hit)
      return std::make_shared<EncryptionSession>(state.shared_from_this(), sessionId, std::move(hit->Symkey),
                                                 std::move(hit->RetrievalDetails));
  }

  // autoLogin wraps the request for the automatic login.
  auto send = autoLogin(state, [&state](const retrieveMessageRequest& r) { return state.apiClient().retrieveMessage(r); });
  MORVA_ASSIGN_OR_RETURN(retrieveMessageResponse answer,
                         send(retrieveMessageRequest{.Id = sessionId,
                                                     .LookupProxyKey = lookupProxyKey,
                                                     .LookupGroupKey = lookupGroupKey}));
  // Only two answer shapes are accepted: exactly one token and no proxy information, or no token
  // with proxy information. For example, two tokens fail, and so does one token together with
  // proxy information.
  const bool oneToken = answer.Token.size() == 1 && !answer.ProxyKeyInfo;
  const bool proxyOnly = answer.Token.empty() && answer.ProxyKeyInfo;
  if (!oneToken && !proxyOnly) return Fail(ErrorSessionRetrievedUnexpectedNumEncMK);

  const currentDevice me = state.store().currentDevice.get();
  MORVA_ASSIGN_OR_RETURN(OpenedKey opened,
                         openSessionKey(state, me, sessionId, answer.Token.empty() ? nullptr : &answer.Token[0],
                                        answer.GroupId, answer.ProxyKeyInfo, lookupProxyKey, lookupGroupKey,
                                        kSingleLogs));
  // The key is cached before the session takes it by move. A failed write is logged by cacheKey,
  // not returned.
  if (useCache) sessions::cacheKey(state, "RetrieveEncryptionSession", sessionId, opened.Key, opened.Details);
  auto session = std::make_shared<EncryptionSession>(state.shared_from_this(), sessionId, std::move(opened.Key),
                                                     std::move(opened.Details));
  LogFields(state.logger(), spdlog::level::debug, "RetrieveEncryptionSession returning encryption session",
            {{"session", RenderSessionForLog(*session)}});
  return session;
}

// Each of the three carrier forms parses the id and delegates. A parse error is returned before
// the device hold is taken, and the UUID check still runs in RetrieveEncryptionSession.
Result<std::shared_ptr<EncryptionSession>> sessions::RetrieveEncryptionSessionFromMessage(State& state, std::string_view message,
                                                                                       bool useCache,
                                                                                       bool lookupProxyKey,
                                                                                       bool lookupGroupKey) {
  MORVA_ASSIGN_OR_RETURN(std::string id, sessions::ParseSessionIdFromMessage(message));
  return sessions::RetrieveEncryptionSession(state, id, useCache, lookupProxyKey, lookupGroupKey);
}

Result<std::shared_ptr<EncryptionSession>> sessions::RetrieveEncryptionSessionFromFile(State& state, const std::string& path,
                                                                                    bool useCache,
                                                                                    bool lookupProxyKey,
                                                                                    bool lookupGroupKey) {
  MORVA_ASSIGN_OR_RETURN(std::string id, sessions::ParseSessionIdFromFile(path));
  return sessions::RetrieveEncryptionSession(state, id, useCache, lookupProxyKey, lookupGroupKey);
}

Result<std::shared_ptr<EncryptionSession>> sessions::RetrieveEncryptionSessionFromBytes(State& state, ByteView data, bool useCache,
                                                                                     bool lookupProxyKey,
                                                                                     bool lookupGroupKey) {
  MORVA_ASSIGN_OR_RETURN(std::string id, sessions::ParseSessionIdFromBytes(data));
  return sessions::RetrieveEncryptionSession(state, id, useCache, lookupProxyKey, lookupGroupKey);
}

namespace {

using SessionsById = std::map<std::string, std::shared_ptr<EncryptionSession>>;

// Fills the slots of `results` whose id the cache holds and returns the ids
// left to fetch, each once. Repeated ids: each is looked up once and every
// slot of an id gets the same session.
Result<std::vector<std::string>> takeCached(State& state, const std::vector<std::string>& sessionIds,
                                            std::vector<std::shared_ptr<EncryptionSession>>& results) {
  // For example, with ids [a, b, a] and only a cached: slot 0 gets a's session and records it in
  // hits, b is missed and queued, and slot 2 reuses slot 0's pointer. The result is [b].
  std::vector<std::string> toFetch;
  SessionsById hits;
  std::set<std::string> missing;
  for (std::size_t i = 0; i < sessionIds.size(); ++i) {
    const std::string& id = sessionIds[i];
    if (auto it = hits.find(id); it != hits.end()) {
      results[i] = it->second;
      continue;
    }
    // A repeated missed id is queued once. Its slot stays empty for fillFetched.
    if (missing.contains(id)) continue;
    // A cache read error ends the whole multiple retrieval.
    MORVA_ASSIGN_OR_RETURN(auto hit, state.store().encryptionSessionsCache.get(id));
    if (hit) {
      results[i] = std::make_shared<EncryptionSession>(state.shared_from_this(), id, std::move(hit->Symkey),
                                                       std::move(hit->RetrievalDetails));
      hits.emplace(id, results[i]);
      LogFields(state.logger(), spdlog::level::debug, "RetrieveMultipleEncryptionSessions: session found in cache",
                {{"sessionId", id}});
    } else {
      missing.insert(id);
      toFetch.push_back(id);
    }
  }
  return toFetch;
}

// Opens the answer's entries for the ids asked for into `fetched`, caching
// each key with useCache (`cachedAny` tells whether one was cached); the
// caller writes the cache store. The first error ends it.
Status openAll(State& state, const currentDevice& me, const retrieveMultipleMessagesResponse& answer,
               const std::set<std::string>& asked, bool useCache, bool lookupProxyKey, bool lookupGroupKey,
               bool& cachedAny, SessionsById& fetched) {
  // An entry that is absent or empty is skipped, so its id is left for fillFetched, which fails on
  // it.
  for (const auto& [id, entry] : answer.Results) {
    // Only the ids asked for are opened, cached and returned: an entry the
    // server adds for another id is ignored.
    if (!asked.contains(id) || !entry) continue;
    LogFields(state.logger(), spdlog::level::debug, "RetrieveMultipleEncryptionSessions: parsing response for session",
              {{"SessionId", id}});
    MORVA_ASSIGN_OR_RETURN(OpenedKey opened,
                           openSessionKey(state, me, id, entry->EncryptedMessageKey ? &*entry->EncryptedMessageKey : nullptr,
                                          entry->GroupId, entry->ProxyKeyInfo, lookupProxyKey, lookupGroupKey,
                                          kMultipleLogs));
    if (useCache) {
      // This sets the entry in memory only. fetchAndOpen writes the store once after the loop.
      state.store().encryptionSessionsCache.Set(id, opened.Key, opened.Details);
      cachedAny = true;
    }
    auto session = std::make_shared<EncryptionSession>(state.shared_from_this(), id, std::move(opened.Key),
                                                       std::move(opened.Details));
    LogFields(state.logger(), spdlog::level::debug, "RetrieveMultipleEncryptionSessions found encryption session",
              {{"session", RenderSessionForLog(*session)}});
    fetched.emplace(id, std::move(session));
  }
  return Ok();
}

// One request for `toFetch`; the sessions it opens by id (cached, and the
// cache store written once, with useCache).
Result<SessionsById> fetchAndOpen(State& state, const std::vector<std::string>& toFetch, bool useCache,
                                  bool lookupProxyKey, bool lookupGroupKey) {
  LogFields(state.logger(), spdlog::level::debug, "RetrieveMultipleEncryptionSessions: calling retrieveMultipleMessages API",
            {{"nonCachedSessionIds", utils::JoinIds(toFetch)}});
  auto send = autoLogin(state, [&state](const retrieveMultipleMessagesRequest& r) {
    return state.apiClient().retrieveMultipleMessages(r);
  });
  MORVA_ASSIGN_OR_RETURN(retrieveMultipleMessagesResponse answer,
                         send(retrieveMultipleMessagesRequest{.MessageIds = toFetch,
                                                              .LookupProxyKey = lookupProxyKey,
                                                              .LookupGroupKey = lookupGroupKey}));

  // The set of asked ids filters the answer in openAll.
  const std::set<std::string> asked(toFetch.begin(), toFetch.end());
  const currentDevice me = state.store().currentDevice.get();
  SessionsById fetched;
  // The cache store is written once for the whole answer, also when an entry
  // fails part-way (the entries cached before it stay cached, on disk too): a
  // write per entry made K sessions cost K rewrites of the whole store.
  bool cachedAny = false;
  // An opening error is held back here, so the keys cached before it are still written to the
  // store.
  Status opened = openAll(state, me, answer, asked, useCache, lookupProxyKey, lookupGroupKey, cachedAny, fetched);
  if (cachedAny) {
    // The write's result goes to keepAfterServerChange instead of being returned, as with the
    // revocation's cache writes.
    state.keepAfterServerChange("RetrieveMultipleEncryptionSessions", "the session cache",
                                state.commitEncryptionSessions());
  }
  // The opening error is returned only after the cache write.
  if (!opened) return Forward(opened.error());
  LogDebug(state.logger(), "RetrieveMultipleEncryptionSessions: finished retrieving sessions");
  return fetched;
}

// Every slot still empty gets the fetched session of its id.
Status fillFetched(const std::vector<std::string>& sessionIds, const SessionsById& fetched,
                   std::vector<std::shared_ptr<EncryptionSession>>& results) {
  // An empty slot holds an id that was not cached, or every id when useCache is off. If the answer
  // did not open that id, the whole call fails with that id in the details, even though other
  // sessions were opened and cached.
  for (std::size_t i = 0; i < sessionIds.size(); ++i) {
    if (results[i]) continue;
    auto it = fetched.find(sessionIds[i]);
    if (it == fetched.end()) return Fail(ErrorSessionNotRetrievedUnexpectedly.AddDetails(sessionIds[i]));
    results[i] = it->second;
  }
  return Ok();
}

}  // namespace

Result<std::vector<std::shared_ptr<EncryptionSession>>> sessions::RetrieveMultipleEncryptionSessions(State& state,
    const std::vector<std::string>& sessionIds, bool useCache, bool lookupProxyKey, bool lookupGroupKey) {
  MORVA_ASSIGN_OR_RETURN(auto deviceHold, state.openOperation());
  // Every id is checked before any lock or request, and the first invalid one is named in the
  // error.
  for (const auto& id : sessionIds)
    if (!utils::IsUUID(id)) return Fail(ErrorRetrieveEncryptionSessionInvalidMessageId.AddDetails(id));
  LogFields(state.logger(), spdlog::level::debug, "Calling RetrieveMultipleEncryptionSessions",
            {{"sessionIds", utils::JoinIds(sessionIds)},
             {"useCache", useCache ? "true" : "false"},
             {"lookupProxyKey", lookupProxyKey ? "true" : "false"},
             {"lookupGroupKey", lookupGroupKey ? "true" : "false"}});

  // The results keep the input's order and size, and a repeated id gets one slot for each time it
  // appears.
  std::vector<std::shared_ptr<EncryptionSession>> results(sessionIds.size());
  // Without the cache, every id is sent as given, repeats included. An empty input returns an
  // empty result with no request.
  std::vector<std::string> toFetch = sessionIds;
  // Repeated ids are locked once (LockMultiple takes a key once).
  std::optional<utils::MutexGroupGuard> idHold;
  if (useCache) {
    // All ids stay locked through the cache read, the fetch and the store write, until the
    // function returns.
    idHold.emplace(state.locks().cacheLockGroup, sessionIds);
    MORVA_ASSIGN_OR_RETURN(toFetch, takeCached(state, sessionIds, results));
  }
  // When every id was cached, no request is sent.
  if (toFetch.empty()) {
    LogDebug(state.logger(), "RetrieveMultipleEncryptionSessions: nothing left to retrieve, returning");
    return results;
  }
  MORVA_ASSIGN_OR_RETURN(SessionsById fetched, fetchAndOpen(state, toFetch, useCache, lookupProxyKey, lookupGroupKey));
  // The map fills every remaining slot, including those of repeated ids.
  MORVA_TRY(fillFetched(sessionIds, fetched, results));
  LogDebug(state.logger(), "RetrieveMultipleEncryptionSessions: returning results");
  return results;
}

}  // namespace morva::sdk
