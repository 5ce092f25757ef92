// Persisting the session-key cache after the sharing operations change it.
#include "sdk/instance/state.hpp"

namespace morva::sdk {

Status State::commitEncryptionSessions() {
  return encryptionSessionsCommit_.Commit([this] { return saveEncryptionSessions(); });
}

}  // namespace morva::sdk
