// What the operations of the sessions folder share (src/sdk/sessions/*.cpp
// only; other topics use sessions.hpp).
#pragma once

#include <string>
#include <string_view>

#include "messages/messages.hpp"
#include "sdk/api/api_tmr.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/storage/models.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/errors.hpp"

namespace morva::sdk::sessions {

// The lookup flags of every request about an existing session: look through
// proxies when the key came through a proxy, through groups when it came
// through a group.
inline bool lookupProxyKey(const EncryptionSessionRetrievalDetails& d) {
  return d.Flow == EncryptionSessionRetrievalViaProxy;
}
inline bool lookupGroupKey(const EncryptionSessionRetrievalDetails& d) {
  return d.Flow == EncryptionSessionRetrievalViaGroup;
}

// The session's key; "ENCRYPT_MESSAGE_NO_SYMKEY" for a session without one.
Result<const symmetric_key::SymKey*> requireKey(const EncryptionSession& session);

// The key of a group token: the group refreshed (under its contact lock)
// when unknown or when forced; one forced refresh when no stored group key
// opens the token.
Result<symmetric_key::SymKey> decryptMessageKeyWithGroup(State& state, const std::string& groupId,
                                                         const tokenRetrieved& token, bool forceRefresh);

// The key of the first access of `filters.SessionId` that `overEncryptionKey`
// opens (no lock of its own).
Result<symmetric_key::SymKey> retrieveKeyByTmr(State& state, const std::string& tmrJWT,
                                               const symmetric_key::SymKey& overEncryptionKey,
                                               const TmrAccessesConvertFilters& filters, bool tryIfMultiple);

// Caches `key` under `sessionId` and writes the cache store, once the key is
// in hand (fetched, or the session made on the server). A failed write is
// logged at warn under `op`, never returned in place of the key: the caller
// would otherwise ask again, or make a second session. The entry stays in
// memory and goes with the store's next write.
void cacheKey(State& state, std::string_view op, const std::string& sessionId, const symmetric_key::SymKey& key,
              const EncryptionSessionRetrievalDetails& details);

}  // namespace morva::sdk::sessions
