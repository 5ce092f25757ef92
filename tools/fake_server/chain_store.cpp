/*
 * Provides the one path by which a block joins a user's chain. AppendBlock checks the block's
 * shape, recomputes its hash from CanonicalTransaction and checks it against the chain's end. It
 * then checks the operation, key hashes, public keys and signer against the caller's BlockRules,
 * and appends only when all of these pass. Routes read a block's operation with BlockOperation
 * before choosing rules. member and text tolerate missing or ill-typed members, which then simply
 * fail the comparisons.
 */
#include "fake_server/chain_store.hpp"

#include "fake_server/chain_check.hpp"

namespace morva::fake_server {
namespace {

using json = nlohmann::json;

// Gives a shared empty object for any non-object input or member, so nested lookups such as
// member(member(b, …)) never throw.
const json& member(const json& obj, const char* key) {
  static const json empty = json::object();
  if (!obj.is_object()) return empty;
  auto it = obj.find(key);
  return it == obj.end() || !it->is_object() ? empty : *it;
}

std::string text(const json& obj, const char* key) {
  std::string out;
  ReadText(obj, key, out);
  return out;
}

}  // namespace

const json& BlockOperation(const json& block) { return member(member(block, "transaction"), "operation"); }

std::optional<Answer> AppendBlock(ServerState& state, UserRecord& user, const json& block, const BlockRules& rules) {
  // contains is checked first because the const operator[] below must not be used on a missing
  // key.
  if (!block.is_object() || !block.contains("transaction") || !block.contains("signature")) {
    return ErrorAnswer(400, "INVALID_SIGCHAIN_BLOCK", "not a chain block");
  }
  const json& t = block["transaction"];
  const json& signature = block["signature"];
  const auto canonical = CanonicalTransaction(t);
  if (!canonical || !signature.is_object()) return ErrorAnswer(400, "INVALID_SIGCHAIN_BLOCK", "malformed transaction");

  // The hex text of the hash is both compared with the stated hash and used as the message
  // VerifyPSS checks. The signature therefore covers the canonical form, not the raw JSON.
  const std::string hash = Sha256Hex(*canonical);
  if (text(signature, "hash") != hash) return ErrorAnswer(400, "INVALID_SIGCHAIN_HASH", "stated hash differs");
  if (text(signature, "protocol") != "2") return ErrorAnswer(400, "INVALID_SIGCHAIN_HASH", "protocol is not 2");

  const std::int64_t position = t.value("position", std::int64_t{0});
  // Block N must carry position N and the hash of the block before it, so a block built on an
  // older chain end gets 409.
  if (position != static_cast<std::int64_t>(user.Chain.size()) || text(t, "previous_hash") != user.LastHash()) {
    return ErrorAnswer(409, "SIGCHAIN_CONFLICT", "the chain has moved on");
  }

  const json& signer = member(t, "signer");
  const json& operation = member(t, "operation");
  const json& device = member(operation, "device");
  if (text(signer, "user") != "self" || text(operation, "type") != rules.Type ||
      text(device, "id") != rules.NamedDeviceId) {
    return ErrorAnswer(400, "INVALID_SIGCHAIN_OPERATION", "not the expected operation");
  }
  if (text(device, "encryption_pubkey_hash") != rules.EncryptionKeyHash ||
      text(device, "signing_pubkey_hash") != rules.SigningKeyHash) {
    return ErrorAnswer(400, "INVALID_SIGCHAIN_KEY_HASH", "key hashes differ from the registered keys");
  }
  if (rules.NeedsPublicKey) {
    bool found = false;
    // Any string whose key hash equals the required signing hash is enough; other entries are
    // ignored.
    auto keys = member(block, "extras").find("pubkeys");
    if (keys != member(block, "extras").end() && keys->is_array()) {
      for (const auto& k : *keys)
        found = found || (k.is_string() && PublicKeyHash(k.get<std::string>()) == rules.SigningKeyHash);
    }
    if (!found) return ErrorAnswer(400, "INVALID_SIGCHAIN_PUBKEYS", "the named signing key is missing");
  }

  const std::string signerId = text(signer, "device_id");
  if (!rules.SignerDeviceId.empty() && signerId != rules.SignerDeviceId) {
    return ErrorAnswer(403, "SIGCHAIN_SIGNER_NOT_ALLOWED", "wrong signer");
  }
  // A fixed SignerKey (a self-signed creation, or a renewal with the old key) skips the device
  // lookup. Otherwise the signer device's current registered key is used.
  std::string key = rules.SignerKey;
  if (key.empty()) {
    const DeviceRecord* d = state.FindDevice(signerId);
    if (d == nullptr || d->UserId != user.Id || d->State != kDeviceActive) {
      return ErrorAnswer(403, "SIGCHAIN_SIGNER_NOT_ALLOWED", "signer is not an active device of the user");
    }
    key = d->SigningKey;
  }
  if (!VerifyPSS(key, hash, text(signature, "signature"))) {
    return ErrorAnswer(400, "INVALID_SIGCHAIN_SIGNATURE", "signature does not verify");
  }
  // Stores the block as received, together with the recomputed hash and the position checked
  // above.
  user.Chain.push_back(ChainEntry{block, hash, position, NowText()});
  return std::nullopt;
}

}  // namespace morva::fake_server
