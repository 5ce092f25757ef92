// What the sharing operations of a session share (src/sdk/sessions/
// recipients.cpp, revoke.cpp, tmr_access.cpp only).
#pragma once

#include "messages/messages.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "sdk/storage/models.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/errors.hpp"

namespace morva::sdk::sharing_detail {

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

}  // namespace morva::sdk::sharing_detail
