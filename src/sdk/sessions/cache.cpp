// Persisting the session-key cache after the sharing operations change it.
#include "sdk/instance/logger.hpp"
#include "sdk/sessions/sharing_internal.hpp"
#include "sdk/state.hpp"

namespace morva::sdk {

Status State::commitEncryptionSessions() {
  return encryptionSessionsCommit_.Commit([this] { return saveEncryptionSessions(); });
}

void sessions::cacheKey(State& state, std::string_view op, const std::string& sessionId,
                        const symmetric_key::SymKey& key, const EncryptionSessionRetrievalDetails& details) {
  state.store().encryptionSessionsCache.Set(sessionId, key, details);
  if (auto st = state.commitEncryptionSessions(); !st) {
    LogFields(state.logger(), spdlog::level::warn, std::string(op) + ": the session cache could not be written",
              {{"SessionId", sessionId}, {"error", st.error().Text()}});
  }
}

}  // namespace morva::sdk
