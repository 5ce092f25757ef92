// Devices of the session's user: addition (pending), validation by its
// creation block, key renewal, revocation.
#include <nlohmann/json.hpp>

#include "fake_server/api_server.hpp"
#include "fake_server/chain_check.hpp"
#include "fake_server/chain_store.hpp"
#include "fake_server/json_forms.hpp"
#include "fake_server/routes.hpp"

namespace morva::fake_server {
namespace {

using json = nlohmann::json;

// The device named in the path, which must belong to the session's user.
DeviceRecord* ownDevice(Call& c, const std::string& id) {
  DeviceRecord* d = c.State.FindDevice(id);
  // Unknown devices and other users' devices both give null, which callers answer as "not found".
  return d != nullptr && d->UserId == c.Who.UserId ? d : nullptr;
}

// POST /api/device/add_device/ {encryption_pub_key, signing_pub_key, device_name}
Answer addDevice(Call& c) {
  UserRecord* user = c.State.FindUser(c.Who.UserId);
  std::string encryptionKey, signingKey, name;
  if (user == nullptr) return NotFoundModel("TovanUser");
  if (!ReadText(c.Body, "encryption_pub_key", encryptionKey) || !ReadText(c.Body, "signing_pub_key", signingKey) ||
      !ReadText(c.Body, "device_name", name)) {
    return ErrorAnswer(400, "BAD_REQUEST", "a member has the wrong type");
  }
  DeviceRecord d{.Id = NewUUID(),
                 .UserId = user->Id,
                 .Name = name,
                 .EncryptionKey = encryptionKey,
                 .SigningKey = signingKey,
                 .EncryptionKeyHash = PublicKeyHash(encryptionKey),
                 .SigningKeyHash = PublicKeyHash(signingKey),
                 .State = kDevicePending,
                 .Created = NowText(),
                 .Updated = NowText()};
  // PublicKeyHash gives empty text for anything that is not a base64 public key, so a single bad
  // key refuses the device before it is stored.
  if (d.EncryptionKeyHash.empty() || d.SigningKeyHash.empty()) {
    return ErrorAnswer(400, "INVALID_PUBLIC_KEY", "bad public key");
  }
  // The device starts pending, and no chain block is needed here; it becomes active only through
  // validate_pending_device.
  user->DeviceIds.push_back(d.Id);
  // The answer is built before d is moved into the map, since the move leaves d's strings
  // unusable.
  const json answer = {{"status", "ok"}, {"device_id", d.Id}, {"device_data", SerializedDevice(d)}};
  c.State.Devices[d.Id] = std::move(d);
  return JsonAnswer(200, answer);
}

// POST /api/device/{id}/validate_pending_device/ {transaction_data}: the
// creation block of a pending device, signed by an active device.
Answer validateDevice(Call& c) {
  DeviceRecord* d = ownDevice(c, c.Param(1));
  if (d == nullptr) return NotFoundModel("Device");
  if (d->State != kDevicePending) return ErrorAnswer(400, "DEVICE_NOT_PENDING", "device is not pending");
  auto it = c.Body.find("transaction_data");
  if (it == c.Body.end()) return ErrorAnswer(400, "INVALID_SIGCHAIN_BLOCK", "transaction_data is missing");
  // No signer rules are set, so AppendBlock requires the signer to be an active device of the
  // user. The pending device therefore cannot sign its own creation here, and its public key must
  // appear in extras.pubkeys.
  const BlockRules rules{.Type = "creation",
                         .NamedDeviceId = d->Id,
                         .EncryptionKeyHash = d->EncryptionKeyHash,
                         .SigningKeyHash = d->SigningKeyHash,
                         .NeedsPublicKey = true};
  if (auto refused = AppendBlock(c.State, *c.State.FindUser(c.Who.UserId), *it, rules)) return *refused;
  d->State = kDeviceActive;
  // With HoldProvisioning set, the new device is active but not yet provisioned.
  d->Provisioned = !c.State.HoldProvisioning;
  d->Updated = NowText();
  return JsonAnswer(200, {{"status", "ok"}, {"device_data", SerializedDevice(*d)}});
}

// POST /api/device/{id}/renew/ {encryption_pub_key, signing_pub_key,
// transaction}: the session's own device replaces its keys with a renewal
// block naming the new keys, signed with the old signing key.
Answer renewKeys(Call& c) {
  DeviceRecord* d = ownDevice(c, c.Param(1));
  if (d == nullptr) return NotFoundModel("Device");
  // Only the session's own active device may renew, because the block must be signed with that
  // device's current key.
  if (d->Id != c.Who.DeviceId || d->State != kDeviceActive) {
    return ErrorAnswer(403, "SIGCHAIN_SIGNER_NOT_ALLOWED", "a device renews only its own keys");
  }
  std::string encryptionKey, signingKey;
  if (!ReadText(c.Body, "encryption_pub_key", encryptionKey) || !ReadText(c.Body, "signing_pub_key", signingKey)) {
    return ErrorAnswer(400, "BAD_REQUEST", "a member has the wrong type");
  }
  const std::string encryptionHash = PublicKeyHash(encryptionKey);
  const std::string signingHash = PublicKeyHash(signingKey);
  if (encryptionHash.empty() || signingHash.empty()) return ErrorAnswer(400, "INVALID_PUBLIC_KEY", "bad public key");
  auto it = c.Body.find("transaction");
  if (it == c.Body.end()) return ErrorAnswer(400, "INVALID_SIGCHAIN_BLOCK", "transaction is missing");
  // The block must name the new keys' hashes but be signed with the old key. SignerKey reads
  // d->SigningKey before the keys are replaced below, so this order must be kept.
  const BlockRules rules{.Type = "renewal",
                         .NamedDeviceId = d->Id,
                         .EncryptionKeyHash = encryptionHash,
                         .SigningKeyHash = signingHash,
                         .SignerDeviceId = d->Id,
                         .SignerKey = d->SigningKey,
                         .NeedsPublicKey = true};
  if (auto refused = AppendBlock(c.State, *c.State.FindUser(c.Who.UserId), *it, rules)) return *refused;
  // The stored keys change only after the block is on the chain; a refused renewal keeps the old
  // keys.
  d->EncryptionKey = encryptionKey;
  d->SigningKey = signingKey;
  d->EncryptionKeyHash = encryptionHash;
  d->SigningKeyHash = signingHash;
  d->Updated = NowText();
  return JsonAnswer(200, {{"status", "ok"}, {"device", SerializedDevice(*d)}});
}

// POST /api/device/{id}/revoke/ {transaction_data}: a revocation block of an
// active device of the user, signed by an active device. The revoked
// device's sessions end.
Answer revokeDevice(Call& c) {
  DeviceRecord* d = ownDevice(c, c.Param(1));
  if (d == nullptr) return NotFoundModel("Device");
  if (d->State != kDeviceActive) return ErrorAnswer(400, "DEVICE_NOT_ACTIVE", "device is not active");
  auto it = c.Body.find("transaction_data");
  if (it == c.Body.end()) return ErrorAnswer(400, "INVALID_SIGCHAIN_BLOCK", "transaction_data is missing");
  // No signer rules: any active device of the user may sign, including the one being revoked. The
  // block must name the device's registered key hashes.
  const BlockRules rules{.Type = "revocation",
                         .NamedDeviceId = d->Id,
                         .EncryptionKeyHash = d->EncryptionKeyHash,
                         .SigningKeyHash = d->SigningKeyHash};
  if (auto refused = AppendBlock(c.State, *c.State.FindUser(c.Who.UserId), *it, rules)) return *refused;
  d->State = kDeviceRevoked;
  d->Updated = NowText();
  const std::string id = d->Id;
  // Ends every session bound to the revoked device, possibly the caller's own.
  std::erase_if(c.State.Sessions, [&](const auto& s) { return s.second.Who.DeviceId == id; });
  return JsonAnswer(200, {{"status", "ok"}, {"device_data", SerializedDevice(*d)}});
}

}  // namespace

void AddDeviceRoutes(ApiServer& server) {
  server.Route("POST", "/api/device/add_device/", Access::Session, addDevice);
  server.Route("POST", "/api/device/([^/]+)/validate_pending_device/", Access::Session, validateDevice);
  server.Route("POST", "/api/device/([^/]+)/renew/", Access::Session, renewKeys);
  server.Route("POST", "/api/device/([^/]+)/revoke/", Access::Session, revokeDevice);
}

}  // namespace morva::fake_server
