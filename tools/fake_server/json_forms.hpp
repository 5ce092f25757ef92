// JSON forms of the server's records, as its answers write them.
#pragma once

#include <nlohmann/json.hpp>

#include <optional>

#include "fake_server/server_state.hpp"

namespace morva::fake_server {

// {device_name, id, encryption_pub_key, signing_pub_key, state, created, updated}
nlohmann::json SerializedDevice(const DeviceRecord& d);
// {id, encryption_pub_key, signing_pub_key, state, created, updated}
nlohmann::json ApiDevice(const DeviceRecord& d);
// {key_id, token, created_for_key_hash}
nlohmann::json TokenRetrieved(const TokenRecord& t);
// {created, created_by_id, message_id, proxy_message_id, data, revoked,
// revoked_date, acl_read, acl_forward, acl_revoke}
nlohmann::json ProxyRetrieved(const ProxyRecord& p);

// {read, forward, revoke} (all three booleans); nullopt for anything else.
std::optional<Rights> ReadRights(const nlohmann::json& v);

}  // namespace morva::fake_server
