// The registry of encryption sessions handed to C, until
// MorvaEncryptionSession_Free. A handle is a token of this registry; a session
// holds its instance, so a pinned session keeps both alive for a call.
#pragma once

#include <memory>

#include "c_sdk/registry.hpp"
#include "morva.h"
#include "sdk/sessions/encryption_session.hpp"

namespace morva::c_sdk {

RefMap<sdk::EncryptionSession>& morvaEncryptionSessionRefMap();

MORVA_C_HANDLE(MorvaEncryptionSession, sdk::EncryptionSession, morvaEncryptionSessionRefMap);

// Registers the session and returns its handle.
inline MorvaEncryptionSession* RegisterSession(const std::shared_ptr<sdk::EncryptionSession>& session) {
  return Register<MorvaEncryptionSession>(session);
}
// The session behind a handle, pinned; an unknown, released or NULL handle is
// refused and never dereferenced.
inline Result<std::shared_ptr<sdk::EncryptionSession>> PinSession(MorvaEncryptionSession* handle) {
  return Pin(handle);
}

}  // namespace morva::c_sdk
