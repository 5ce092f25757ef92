// The key operation of an SDK instance that the key holders share: the
// direct retrieval of a session key wrapped for this device
// (src/sdk/keys/unwrap.cpp). The pure unwrapping is in unwrap.hpp.
#pragma once

#include <string>

#include "sdk/instance/state.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/errors.hpp"

namespace morva::sdk::keys {

// The key of session `messageId`, wrapped for this device alone (no group
// or proxy lookup).
Result<symmetric_key::SymKey> retrieveMessageKeyDirectOnly(State& state, const std::string& messageId);

}  // namespace morva::sdk::keys
