// Persisting the session-key cache after the sharing operations change it.
#include "sdk/instance/state.hpp"
#include "sdk/sessions/internal.hpp"

namespace morva::sdk {

Status State::commitEncryptionSessions() {
  return encryptionSessionsCommit_.Commit([this] { return saveEncryptionSessions(); });
}

void sessions::cacheKey(State& state, std::string_view op, const std::string& sessionId,
                        const symmetric_key::SymKey& key, const EncryptionSessionRetrievalDetails& details) {
  state.store().encryptionSessionsCache.Set(sessionId, key, details);
  // The key was fetched (or the session made): failing here would have the
  // caller fetch or create again. The key stays cached in memory.
  state.keepAfterServerChange(op, "the session cache", state.commitEncryptionSessions(), {{"SessionId", sessionId}});
}

}  // namespace morva::sdk
