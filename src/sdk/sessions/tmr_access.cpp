// Two-man-rule accesses: the session key sealed for an authentication factor
// with an over-encryption key, and the retrieval of a session through such an
// access with a token for the factor.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "sdk/api/paging.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/common/logger.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/sessions/internal.hpp"
#include "sdk/instance/state.hpp"
#include "utils/encoding.hpp"
#include "utils/mutex_group.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {

namespace {

// One access to create: the session key sealed with the recipient's
// over-encryption key.
Result<tmrKey> sealForFactor(const symmetric_key::SymKey& sessionKey, const TmrRecipientWithRights& recipient) {
  // The recipient's over-encryption key is decoded first; if it cannot be decoded, nothing is
  // sealed.
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey overKey, symmetric_key::Decode(recipient.OverEncryptionKey));
  // The session key's encoding is encrypted under the over-encryption key, and the token is the
  // base64 of that ciphertext.
  MORVA_ASSIGN_OR_RETURN(Bytes sealed, overKey.Encrypt(sessionKey.Encode()));
  return tmrKey{.Type = recipient.AuthFactor.Type,
                .Value = recipient.AuthFactor.Value,
                .Token = utils::Base64Encode(sealed)};
}

// Seals the key for every recipient (the first failure ends it, before any
// request) and sends one request for all of them.
Result<AddTmrAccessesMultiStatusResponse> addAccesses(const EncryptionSession& session,
                                                      const std::vector<TmrRecipientWithRights>& recipients) {
  State& state = *session.state();
  // The guard returned by openOperation stays alive in `device` until return, covering the sealing
  // and the request.
  MORVA_ASSIGN_OR_RETURN(auto device, state.openOperation());
  MORVA_ASSIGN_OR_RETURN(const symmetric_key::SymKey* key, sessions::requireKey(session));
  addTmrAccessesRequest request;
  request.MessageId = session.Id();
  // The lookup flags mirror how this session's key was obtained, so the server finds the key by
  // the same route.
  request.LookupProxyKey = sessions::lookupProxyKey(session.RetrievalDetails());
  request.LookupGroupKey = sessions::lookupGroupKey(session.RetrievalDetails());
  request.TmrKeys.reserve(recipients.size());
  for (const TmrRecipientWithRights& r : recipients) {
    MORVA_ASSIGN_OR_RETURN(tmrKey access, sealForFactor(*key, r));
    request.TmrKeys.push_back(std::move(access));
    // Two recipients with one factor value share an entry: the last given
    // with rights wins.
    if (r.Rights) request.Rights[r.AuthFactor.Value] = *r.Rights;
  }
  // The API call is wrapped with automatic login and then with multi-status ACL handling. `state`
  // is captured by reference and must outlive `send`.
  auto send = handleMultipleAcl(state, autoLogin(state, [&state](const addTmrAccessesRequest& req) {
                                  return state.apiClient().addTmrAccesses(req);
                                }));
  return send(request);
}

std::string renderFilters(const TmrAccessesConvertFilters& f) {
  // ordered_json keeps the members in the order listed. The replace handler substitutes invalid
  // UTF-8 instead of throwing, so logging cannot fail.
  nlohmann::ordered_json j = {
      {"SessionId", f.SessionId}, {"CreatedById", f.CreatedById}, {"TmrAccessId", f.TmrAccessId}};
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

Result<std::string> EncryptionSession::AddTmrAccess(const TmrRecipientWithRights& recipient) const {
  MORVA_ASSIGN_OR_RETURN(AddTmrAccessesMultiStatusResponse answer, addAccesses(*this, {recipient}));
  // Statuses are keyed by factor value, the same key used for rights. A missing or null entry
  // counts as an unexpected response.
  auto it = answer.Status.find(recipient.AuthFactor.Value);
  if (it == answer.Status.end() || !it->second) return Fail(ErrorAddTMRAccessUnexpectedResponse);
  const AddTmrAccessesResponse& entry = *it->second;
  if (entry.Status == 200) {
    if (!entry.TmrKey) return Fail(ErrorAddTMRAccessUnexpectedResponse.AddDetails("created access missing"));
    return entry.TmrKey->Id;
  }
  // When the entry has no error body, the details keep the top-level status and an empty code.
  if (!entry.Error) return Fail(ErrorAddTMRAccessCreateError.AddDetails(fmt::format("Status: {}, Code: ", entry.Status)));
  return Fail(ErrorAddTMRAccessCreateError.AddDetails(
      fmt::format("Status: {}, Code: {}", entry.Error->Status, entry.Error->Code)));
}

Result<AddTmrAccessesMultiStatusResponse> EncryptionSession::AddMultipleTmrAccesses(
    const std::vector<TmrRecipientWithRights>& recipients) const {
  return addAccesses(*this, recipients);
}

Result<symmetric_key::SymKey> sessions::retrieveKeyByTmr(State& state, const std::string& tmrJWT,
                                                      const symmetric_key::SymKey& overEncryptionKey,
                                                      const TmrAccessesConvertFilters& filters, bool tryIfMultiple) {
  auto send = autoLogin(state, [&state](const retrieveTmrAccessesRequest& r) { return state.apiClient().retrieveTmrAccesses(r); });
  bool sawOwn = false;  // an access of this session was listed
  std::optional<symmetric_key::SymKey> found;
  // Pages are requested from page 1 on, and each callback reports the access ids it saw and the
  // page count. Setting Enough stops the paging.
  MORVA_TRY(ForEachPage("retrieveTmrAccessesResponse", 1, true, [&](std::int64_t page) -> Result<PageSeen> {
    LogTrace(state.logger(), "retrieveKeyByTmr: Retrieving TMR access with options",
          {{"filters", renderFilters(filters)},
           {"tryIfMultiple", tryIfMultiple ? "true" : "false"},
           {"page", std::to_string(page)}});
    MORVA_ASSIGN_OR_RETURN(retrieveTmrAccessesResponse answer,
                           send(retrieveTmrAccessesRequest{.TmrJWT = tmrJWT, .TmrAccessesFilters = filters, .Page = page}));
    // An empty page on any request, not only the first, ends the whole call with "not found".
    if (answer.TmrAccesses.empty()) return Fail(ErrorRetrieveEncryptionSessionByTmrAccessNotFound);

    // Only accesses of the session asked for are ever opened: an access the
    // server lists for another session would otherwise hand back another
    // session's key under this session's id.
    PageSeen seen{.NbPage = answer.NbPage};
    std::vector<const retrievedTmrKey*> own;
    for (const auto& access : answer.TmrAccesses) {
      // Null entries are neither recorded nor opened.
      if (!access) continue;
      seen.Ids.push_back(access->Id);
      if (access->MessageId != filters.SessionId) {
        LogTrace(state.logger(), "retrieveKeyByTmr: skipping TMR access listed for another message",
              {{"id", access->Id}, {"messageId", access->MessageId}});
        continue;
      }
      own.push_back(&*access);
    }
    // The multiple-access check counts only this session's accesses and is applied per page. One
    // matching access on each of two pages does not trigger it.
    if (own.size() > 1 && !tryIfMultiple) return Fail(ErrorRetrieveEncryptionSessionByTmrAccessTooManyAccesses);
    sawOwn = sawOwn || !own.empty();
    LogTrace(state.logger(), fmt::format("retrieveKeyByTmr: Retrieved {} TMR Message Keys for message {}.", own.size(),
                             filters.SessionId));

    // Accesses are tried in listed order. A MAC mismatch moves on to the next one, while a base64,
    // decryption or key-decoding error of any other kind ends the call.
    for (const retrievedTmrKey* access : own) {
      LogTrace(state.logger(), fmt::format("retrieveKeyByTmr: Decrypting tmrMK {}...", access->Id));
      MORVA_ASSIGN_OR_RETURN(Bytes sealed, utils::Base64Decode(access->Data));
      auto plain = overEncryptionKey.DecryptSecure(sealed);
      if (!plain) {
        if (!plain.error().Is(symmetric_key::ErrorDecryptMacMismatch)) return Forward(plain.error());
        LogTrace(state.logger(),
              fmt::format("retrieveKeyByTmr: Could not decrypt tmrMK {} with given overEncryptionKey", access->Id));
        continue;
      }
      MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey key, symmetric_key::Decode(*plain));
      LogTrace(state.logger(), fmt::format("retrieveKeyByTmr: Decrypted tmrMK {} successfully", access->Id));
      found = std::move(key);
      // Stops the paging after the first key that opens, so later pages are never requested.
      seen.Enough = true;
      break;
    }
    return seen;
  }));
  if (found) return std::move(*found);
  // No access of this session on any page means "not found"; some seen but none opened means
  // "cannot decrypt".
  if (!sawOwn) return Fail(ErrorRetrieveEncryptionSessionByTmrAccessNotFound);
  return Fail(ErrorRetrieveEncryptionSessionByTmrAccessCannotDecrypt);
}

Result<std::shared_ptr<EncryptionSession>> sessions::RetrieveEncryptionSessionByTmr(State& state,
    const std::string& tmrJWT, const std::string& sessionId, ByteView overEncryptionKey,
    const std::optional<TmrAccessesRetrievalFilters>& filters, bool tryIfMultiple, bool useCache) {
  MORVA_ASSIGN_OR_RETURN(auto device, state.openOperation());
  // The id is checked before any lock, cache read or request.
  if (!utils::IsUUID(sessionId)) return Fail(ErrorRetrieveEncryptionSessionInvalidMessageId);

  std::optional<utils::MutexGroupGuard> idLock;
  if (useCache) {
    // The session-id lock is taken only with useCache, and the optional releases it on every
    // return path.
    idLock.emplace(state.locks().cacheLockGroup, std::vector<std::string>{sessionId});
    MORVA_ASSIGN_OR_RETURN(std::optional<encryptionSessionFromCache> cached,
                           state.store().encryptionSessionsCache.get(sessionId));
    if (cached) {
      // A cached session keeps its cached flow and only gains FromCache.
      cached->RetrievalDetails.FromCache = true;
      return std::make_shared<EncryptionSession>(state.shared_from_this(), sessionId, std::move(cached->Symkey),
                                                 std::move(cached->RetrievalDetails));
    }
  }

  // The session id always filters the listing; the optional filters add only the creator and the
  // access id.
  TmrAccessesConvertFilters convert{.SessionId = sessionId};
  if (filters) {
    convert.CreatedById = filters->CreatedById;
    convert.TmrAccessId = filters->TmrAccessId;
  }
  // The over-encryption key is decoded only after the cache lookup, so a cache hit succeeds even
  // with a key that would not decode.
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey overKey, symmetric_key::Decode(overEncryptionKey));
  MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey key, sessions::retrieveKeyByTmr(state, tmrJWT, overKey, convert, tryIfMultiple));

  EncryptionSessionRetrievalDetails details;
  details.Flow = EncryptionSessionRetrievalViaTmrAccess;
  // Caching happens while the id lock is still held, so a concurrent retrieval of the same id
  // either sees the cached key or waits.
  if (useCache) sessions::cacheKey(state, "RetrieveEncryptionSessionByTmr", sessionId, key, details);
  auto session = std::make_shared<EncryptionSession>(state.shared_from_this(), sessionId, std::move(key), details);
  LogFields(state.logger(), spdlog::level::debug, "RetrieveEncryptionSession returning encryption session",
            {{"session", RenderSessionForLog(*session)}});
  return session;
}

}  // namespace morva::sdk
