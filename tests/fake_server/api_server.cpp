/*
 * Serves the fake API by routing every request that reaches the underlying FakeServer through
 * dispatch. Creating a challenge and logging in need no session. Login checks the named device
 * against the seeded devices, then tries the signature against each outstanding challenge; the
 * first one it verifies is used up, and a session is opened with a random id and CSRF token. Every
 * other request must carry a known session id and its matching CSRF token; it then goes to the
 * first matching added route, else to the built-in heartbeat, else to 404. Devices, challenges,
 * sessions, routes and counters are shared across request threads and guarded by mu_.
 */
#include "fake_server/api_server.hpp"

#include <nlohmann/json.hpp>

#include <exception>
#include <utility>

#include "utils/encoding.hpp"

namespace morva::fake_server {

namespace {

// Gives two hex characters per byte, so 8 bytes become 16 characters.
std::string randomHex(std::size_t bytes) {
  auto random = utils::GenerateRandomBytes(bytes);
  return random ? utils::HexEncode(*random) : std::string(bytes * 2, '0');
}

// A lower-case version 4 UUID.
std::string newUUIDv4() {
  auto random = utils::GenerateRandomBytes(16);
  Bytes b = random ? std::move(*random) : Bytes(16, 0);
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
  const std::string hex = utils::HexEncode(b);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20);
}

Answer jsonAnswer(int status, const nlohmann::json& body) { return Answer{.Status = status, .Body = body.dump()}; }

// A missing or non-string member gives an empty string. For example, a numeric "uid" becomes "",
// which then fails the device check with 403 rather than 400.
std::string textMember(const nlohmann::json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Answer ApiServer::Error(int status, const std::string& code, const std::string& detail) {
  // Each error answer gets a fresh random error_id of 16 hex characters.
  return jsonAnswer(status, {{"error_code", code}, {"error_id", randomHex(8)}, {"detail", detail}});
}

ApiServer::ApiServer() {
  // A catch-all on every method and path, so all routing happens in dispatch. The handler captures
  // this.
  server_.Handle("*", ".*", [this](const RecordedRequest& request) { return dispatch(request); });
}

ApiServer::~ApiServer() = default;

void ApiServer::SeedDevice(const std::string& userId, const std::string& deviceId,
                           const asymkey::PublicKey& signingKey) {
  std::lock_guard guard(mu_);
  // Seeding the same device id again replaces its user and key.
  devices_[deviceId] = Device{userId, signingKey};
}

void ApiServer::HandleAuthenticated(std::string method, std::string pathPattern, AuthenticatedHandler handler) {
  std::lock_guard guard(mu_);
  // The pattern is compiled once and shared, because RE2 itself cannot be copied into a copyable
  // Route.
  routes_.push_back(Route{std::move(method), std::make_shared<const RE2>(pathPattern), std::move(handler)});
}

void ApiServer::ExpireSessions() {
  std::lock_guard guard(mu_);
  // Clears sessions only; outstanding challenges stay valid.
  sessions_.clear();
}

std::size_t ApiServer::ChallengesIssued() const {
  std::lock_guard guard(mu_);
  return challengesIssued_;
}

std::size_t ApiServer::LoginsAccepted() const {
  std::lock_guard guard(mu_);
  return loginsAccepted_;
}

std::size_t ApiServer::OpenSessions() const {
  std::lock_guard guard(mu_);
  return sessions_.size();
}

// Challenge and login are answered before the session check, because a client has no session yet
// when it calls them.
Answer ApiServer::dispatch(const RecordedRequest& request) {
  if (request.Method == "POST" && request.Path == "/api/user/create_challenge/") return createChallenge();
  if (request.Method == "POST" && request.Path == "/api/user/login/") return login(request);

  SessionInfo who;
  AuthenticatedHandler handler;
  {
    std::lock_guard guard(mu_);
    const auto sessionId = request.Header("X-HDR-Session-Id");
    const auto csrf = request.Header("X-CSRFToken");
    auto it = sessionId ? sessions_.find(*sessionId) : sessions_.end();
    // A missing session header, an unknown id, a missing CSRF header, or a token that does not
    // match all give the same 403.
    if (it == sessions_.end() || !csrf || *csrf != it->second.CSRFToken) {
      return Error(403, "NOT_AUTHENTICATED", "no valid session");
    }
    who = it->second.Who;
    // The first matching route wins. "*" matches any method, and the pattern must match the whole
    // path.
    for (const Route& route : routes_) {
      if ((route.Method == "*" || route.Method == request.Method) && RE2::FullMatch(request.Path, *route.Pattern)) {
        handler = route.Handler;
        break;
      }
    }
  }
  // The handler was copied out under the lock and runs after the lock is released, so it may call
  // locked members such as ExpireSessions.
  if (handler) return handler(request, who);
  // The heartbeat is checked only after the added routes, so a route can take its place.
  if (request.Method == "GET" && request.Path == "/api/user/heartbeat/") return jsonAnswer(200, {{"status", "ok"}});
  return Error(404, "NOT_FOUND", request.Method + " " + request.Path);
}

Answer ApiServer::createChallenge() {
  // The challenge text is built before taking the lock, so random generation happens outside it.
  const std::string challenge = "TOVAN-AUTH-" + newUUIDv4();
  std::lock_guard guard(mu_);
  challenges_.insert(challenge);
  ++challengesIssued_;
  return jsonAnswer(200, {{"next_chall", challenge}});
}

// Checks run in order: JSON, base64, then device, user and key id, then key hash, and finally the
// signature. Each earlier failure returns before any challenge is touched.
Answer ApiServer::login(const RecordedRequest& request) {
  nlohmann::json body;
  try {
    body = nlohmann::json::parse(request.Body);
  } catch (const std::exception&) {
    return Error(400, "BAD_REQUEST", "body is not JSON");
  }
  if (!body.is_object()) return Error(400, "BAD_REQUEST", "body is not a JSON object");
  const std::string userId = textMember(body, "uid");
  const std::string deviceId = textMember(body, "device_id");
  const std::string keyId = textMember(body, "key_id");
  const std::string signedChallenge = textMember(body, "signed_challenge");
  const std::string keyHash = textMember(body, "signing_pubkey_hash");

  auto signature = utils::Base64Decode(signedChallenge);
  if (!signature) return Error(400, "BAD_REQUEST", "signed_challenge is not base64");

  std::lock_guard guard(mu_);
  auto device = devices_.find(deviceId);
  // The device must be known and belong to the named user, and key_id must equal the device id.
  if (device == devices_.end() || device->second.UserId != userId || keyId != deviceId) {
    return Error(403, "AUTHENTICATION_FAILED", "unknown user or device");
  }
  if (keyHash != device->second.SigningKey.GetHash()) {
    return Error(403, "AUTHENTICATION_FAILED", "signing key hash does not match");
  }
  // The request does not say which challenge it signed, so every outstanding challenge is tried. A
  // failed login uses none of them up.
  for (auto it = challenges_.begin(); it != challenges_.end(); ++it) {
    if (device->second.SigningKey.Verify(AsBytes(*it), *signature)) {
      // Erasing is followed straight away by a return, so the loop never uses the erased iterator.
      challenges_.erase(it);  // single use
      const std::string sessionId = randomHex(16);
      const std::string csrf = randomHex(16);
      sessions_[sessionId] = Session{csrf, SessionInfo{userId, deviceId}};
      ++loginsAccepted_;
      Answer answer = jsonAnswer(200, {{"status", "ok"}});
      answer.Headers = {{"X-HDR-Session-Id", sessionId}, {"X-HDR-CSRF-Token", csrf}};
      return answer;
    }
  }
  // Reached when the signature verifies against no outstanding challenge, including a replay of
  // one already used.
  return Error(403, "AUTHENTICATION_FAILED", "bad signature or unknown challenge");
}

}  // namespace morva::fake_server
