// Encryption sessions seen from C: the session registry and handle conversions.
#pragma once

#include <memory>

#include "c_sdk/registry.hpp"
#include "morva.h"
#include "sdk/sessions/encryption_session.hpp"
#include "utils/errors.hpp"

namespace morva::c_sdk {

// Sessions handed out, until MorvaEncryptionSession_Free.
RefMap<sdk::EncryptionSession>& morvaEncryptionSessionRefMap();

// Registers the session and returns its handle (its address).
MorvaEncryptionSession* RegisterSession(const std::shared_ptr<sdk::EncryptionSession>& session);
// A pinning reference to a registered session; an unknown or released handle
// is refused with a plain error and never dereferenced.
Result<std::shared_ptr<sdk::EncryptionSession>> PinSession(MorvaEncryptionSession* handle);
// The same for an instance handle: a handle no longer registered (closed
// instance) gives "SDK_CLOSED".
Result<std::shared_ptr<sdk::State>> PinSdk(MorvaSdk* handle);

}  // namespace morva::c_sdk
