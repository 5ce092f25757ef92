// Who may do what with a session ("message") on the fake API server.
//
// A user reads a session directly when it holds a rights entry with read and
// a key wrapped for the calling device. When the request's lookups ask for
// it, a user may also reach the session through a proxy link (a session it
// reads directly whose members may read this one) or through a group (the
// groups topic's ServerState::GroupLookup). The rights that count are those
// of the first way found: direct, then group, then proxy.
#pragma once

#include <optional>

#include "fake_server/server_state.hpp"

namespace morva::fake_server {

// Rights given to recipients created without rights of their own, and to the
// creator.
inline constexpr Rights kDefaultRights{.Read = true, .Forward = true, .Revoke = false};
inline constexpr Rights kOwnerRights{.Read = true, .Forward = true, .Revoke = true};

bool ReadsDirectly(const ServerState& state, const MessageRecord& message, const SessionInfo& who);

// The first live proxy link of `message` whose proxy session `who` reads
// directly.
const ProxyRecord* ReadableProxy(const ServerState& state, const MessageRecord& message, const SessionInfo& who);

// The rights of `who` on `message` (direct entry, else through a group or a
// proxy when asked); nullopt when it has none.
std::optional<Rights> RightsOf(const ServerState& state, const MessageRecord& message, const SessionInfo& who,
                               bool lookupProxy, bool lookupGroup);

// Checks one wrapped key for a device: the device exists, is active and
// `keyHash` is its encryption key's hash. "" when accepted, else an error code.
std::string CheckToken(const ServerState& state, const std::string& deviceId, const std::string& keyHash,
                       const std::string& token);
// CheckToken, and the token is standard base64 of one RSA block of the
// device's encryption key (what a wrap for that key is). Used where keys are
// re-wrapped by a client for another device (missing keys, conversion).
std::string CheckWrappedToken(const ServerState& state, const std::string& deviceId, const std::string& keyHash,
                              const std::string& token);

}  // namespace morva::fake_server
