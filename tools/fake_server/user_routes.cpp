// Accounts, login, search, heartbeat and pushed JWTs.
#include <nlohmann/json.hpp>

#include "fake_server/api_server.hpp"
#include "fake_server/chain_check.hpp"
#include "fake_server/json_forms.hpp"
#include "fake_server/routes.hpp"

namespace morva::fake_server {
namespace {

using json = nlohmann::json;

// POST /api/user/ (no session): the user, its first device (pending until
// its creation block arrives) and a login challenge.
Answer createAccount(Call& c) {
  // All five members are required as text, including additional_jwt.
  std::string encryptionKey, signingKey, displayName, deviceName, jwt;
  if (!ReadText(c.Body, "encryption_pub_key", encryptionKey) || !ReadText(c.Body, "signing_pub_key", signingKey) ||
      !ReadText(c.Body, "display_name", displayName) || !ReadText(c.Body, "device_name", deviceName) ||
      !ReadText(c.Body, "additional_jwt", jwt)) {
    return ErrorAnswer(400, "BAD_REQUEST", "a member has the wrong type");
  }
  const std::string encryptionHash = PublicKeyHash(encryptionKey);
  const std::string signingHash = PublicKeyHash(signingKey);
  // An empty hash means PublicKeyHash could not use the key.
  if (encryptionHash.empty() || signingHash.empty()) return ErrorAnswer(400, "INVALID_PUBLIC_KEY", "bad public key");
  // With no JWTCheck installed, every sign-up is refused. A refusal still answers 201, but with
  // status "error", and stores no user or device.
  if (!c.State.JWTCheck || !c.State.JWTCheck(jwt)) {
    return JsonAnswer(201, {{"status", "error"},
                            {"additional_jwt_status",
                             {{"status", "error"}, {"error_code", "INVALID_JWT"}, {"detail", "sign-up JWT refused"}}}});
  }

  // Every new user joins the state's default team.
  UserRecord user{.Id = NewUUID(), .DisplayName = displayName, .TeamId = c.State.DefaultTeamId, .Created = NowText()};
  // The device starts pending; login accepts pending devices and refuses only revoked ones.
  DeviceRecord device{.Id = NewUUID(),
                      .UserId = user.Id,
                      .Name = deviceName,
                      .EncryptionKey = encryptionKey,
                      .SigningKey = signingKey,
                      .EncryptionKeyHash = encryptionHash,
                      .SigningKeyHash = signingHash,
                      .State = kDevicePending,
                      .Created = NowText(),
                      .Updated = NowText()};
  user.DeviceIds.push_back(device.Id);
  // The challenge is added to the shared outstanding set, so any later login may sign it.
  const std::string challenge = c.State.IssueChallenge();

  json answer = {{"status", "ok"},
                 {"user", {{"id", user.Id}, {"display_name", user.DisplayName}}},
                 {"device_id", device.Id},
                 {"device_data", SerializedDevice(device)},
                 {"challenge", challenge},
                 {"additional_jwt_status", {{"status", "success"}, {"team_joined", {{"id", user.TeamId}}}}}};
  // The records are stored only after the answer is built, because moving them empties the fields
  // the answer reads.
  c.State.Devices[device.Id] = std::move(device);
  c.State.Users[user.Id] = std::move(user);
  return JsonAnswer(201, answer);
}

Answer createChallenge(Call& c) {
  // Challenges accumulate until a login uses one; this route only adds to the set.
  const std::string challenge = c.State.IssueChallenge();
  return JsonAnswer(200, {{"next_chall", challenge}});
}

// POST /api/user/login/: a device of that user (not revoked), key_id naming
// it, the hash of its registered signing key (406 otherwise) and a PSS
// signature over one outstanding challenge, which is then used up.
Answer login(Call& c) {
  std::string userId, deviceId, keyId, signedChallenge, keyHash;
  if (!ReadText(c.Body, "uid", userId) || !ReadText(c.Body, "device_id", deviceId) ||
      !ReadText(c.Body, "key_id", keyId) || !ReadText(c.Body, "signed_challenge", signedChallenge) ||
      !ReadText(c.Body, "signing_pubkey_hash", keyHash)) {
    return ErrorAnswer(400, "BAD_REQUEST", "a member has the wrong type");
  }
  const DeviceRecord* device = c.State.FindDevice(deviceId);
  // key_id must equal device_id. Unknown, mismatched and revoked devices all get the same 403.
  if (device == nullptr || device->UserId != userId || keyId != deviceId || device->State == kDeviceRevoked) {
    return ErrorAnswer(403, "AUTHENTICATION_FAILED", "unknown user or device");
  }
  if (keyHash != device->SigningKeyHash) {
    return ErrorAnswer(406, "LOGIN_WRONG_SIGNING_PUBKEY_HASH", "signing key hash does not match");
  }
  // Every outstanding challenge is tried against the signature. The first one that verifies is
  // erased, and the function returns at once, so the erased iterator is never advanced.
  for (auto it = c.State.Challenges.begin(); it != c.State.Challenges.end(); ++it) {
    if (!VerifyPSS(device->SigningKey, *it, signedChallenge)) continue;
    c.State.Challenges.erase(it);  // single use
    const std::string sessionId = RandomHex(16);
    const std::string csrf = RandomHex(16);
    // The session id and CSRF token are sent only as the two response headers below.
    c.State.Sessions[sessionId] = Session{csrf, SessionInfo{userId, deviceId}};
    // LoginsAccepted counts successful logins only.
    ++c.State.LoginsAccepted;
    Answer answer = JsonAnswer(200, {{"status", "ok"}});
    answer.Headers = {{"X-HDR-Session-Id", sessionId}, {"X-HDR-CSRF-Token", csrf}};
    return answer;
  }
  return ErrorAnswer(403, "AUTHENTICATION_FAILED", "bad signature or unknown challenge");
}

// POST /api/user/search/ {type "TQ", value: a user id}. Other types are
// connector values, resolved by the connectors topic's ConnectorLookup.
Answer search(Call& c) {
  std::string type, value;
  if (!ReadText(c.Body, "type", type) || !ReadText(c.Body, "value", value)) {
    return ErrorAnswer(400, "BAD_REQUEST", "a member has the wrong type");
  }
  if (type != "TQ") {
    // Without a ConnectorLookup installed, every type other than TQ is refused.
    if (!c.State.ConnectorLookup) return ErrorAnswer(400, "BAD_REQUEST", "unknown search type");
    auto owner = c.State.ConnectorLookup(c.State, type, value);
    // An unresolved connector value and an unknown user give the same 404.
    if (!owner) return NotFoundModel("TovanUser");
    value = *owner;
  }
  const UserRecord* user = c.State.FindUser(value);
  if (user == nullptr) return NotFoundModel("TovanUser");
  json keys = json::array();
  // Every device DevicesOf returns for the user is listed in "keys", serialized by ApiDevice.
  for (const DeviceRecord* d : c.State.DevicesOf(user->Id)) keys.push_back(ApiDevice(*d));
  return JsonAnswer(200, {{"user", user->Id},
                          {"user_team_disabled", !c.State.TeamEnabled(*user)},
                          {"sigchain_last_hash", user->LastHash()},
                          {"display_name", user->DisplayName},
                          {"status", "ok"},
                          {"is_group", user->IsGroup},
                          {"keys", keys}});
}

// POST /api/user/push_jwt/ {jwt}: accepted by the same check as sign-up;
// joins no team and adds no connector (the connectors topic may).
Answer pushJWT(Call& c) {
  std::string jwt;
  if (!ReadText(c.Body, "jwt", jwt)) return ErrorAnswer(400, "BAD_REQUEST", "jwt is not a text");
  // The same JWTCheck as sign-up, but here a refusal is a 400 rather than a 201.
  if (!c.State.JWTCheck || !c.State.JWTCheck(jwt)) return ErrorAnswer(400, "INVALID_JWT", "JWT refused");
  return JsonAnswer(200, {{"status", "ok"}});
}

}  // namespace

void AddUserRoutes(ApiServer& server) {
  // Account creation, challenge issue and login need no session; every later route does.
  server.Route("POST", "/api/user/", Access::Public, createAccount);
  server.Route("POST", "/api/user/create_challenge/", Access::Public, createChallenge);
  server.Route("POST", "/api/user/login/", Access::Public, login);
  server.Route("GET", "/api/user/heartbeat/", Access::Session, [](Call&) {
    return JsonAnswer(200, {{"status", "ok"}});
  });
  server.Route("POST", "/api/user/search/", Access::Session, search);
  server.Route("POST", "/api/user/push_jwt/", Access::Session, pushJWT);
}

}  // namespace morva::fake_server
