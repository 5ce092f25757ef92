// Appending a block to a user's chain, with every check the server makes
// (shared by the chain and device routes, and by test seeding).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "fake_server/fake_server.hpp"
#include "fake_server/server_state.hpp"

namespace morva::fake_server {

// What a block must say to be accepted.
struct BlockRules {
  std::string Type;           // the operation type
  std::string NamedDeviceId;  // operation.device.id
  // Hashes the named device's keys must have in the block.
  std::string EncryptionKeyHash;
  std::string SigningKeyHash;
  // When not empty, signer.device_id must be this device.
  std::string SignerDeviceId;
  // Key that must verify the signature; empty = the signer device's
  // registered signing key, which must be an active device of the user.
  std::string SignerKey;
  // extras.pubkeys must hold the named device's signing key.
  bool NeedsPublicKey = false;
};

// Checks `block` against the rules and the chain's end, and appends it.
// nullopt on success, else the error answer:
// 400 "INVALID_SIGCHAIN_BLOCK" (not a block), "INVALID_SIGCHAIN_HASH" (stated
// hash differs from the canonical one, or protocol not "2"),
// "INVALID_SIGCHAIN_OPERATION" (type or named device not as expected, signer
// not "self"), "INVALID_SIGCHAIN_KEY_HASH" (key hashes differ from the
// registered keys), "INVALID_SIGCHAIN_PUBKEYS", "INVALID_SIGCHAIN_SIGNATURE";
// 403 "SIGCHAIN_SIGNER_NOT_ALLOWED" (not an active device of the user, or
// not the required signer); 409 "SIGCHAIN_CONFLICT" (position is not the
// next one or previous hash is not the last hash: a stale base).
std::optional<Answer> AppendBlock(ServerState& state, UserRecord& user, const nlohmann::json& block,
                                  const BlockRules& rules);

// The operation of a block ({} when absent), for routes that choose their
// rules from it.
const nlohmann::json& BlockOperation(const nlohmann::json& block);

}  // namespace morva::fake_server
