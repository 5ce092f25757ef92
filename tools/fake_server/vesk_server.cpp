/*
 * Serves in-memory password entries and factor sessions over HTTP, with every challenge code kept
 * in an outbox instead of being delivered. Each POST reaches handle, which holds mu_ and then
 * dispatches. /push/ and /search/ store and read entries keyed by app id, user id and secret.
 * /tmr/ requests follow a fixed order: back/session opens a session and issues a code,
 * front/challenge_validate swaps the code for a new session id, and only then can front/push,
 * front/search and front/get_factor_token be used. The public methods read or change the same maps
 * under the same mutex.
 */
#include "fake_server/vesk_server.hpp"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>
#include <utility>

#include "fake_server/server_state.hpp"
#include "utils/json.hpp"

namespace morva::fake_server {
namespace {

constexpr int kMaxChallengeFailures = 3;
constexpr std::string_view kSessionHeader = "X-MORVA-SESSION";

// The status and serialized JSON body go into an Answer, with no headers set.
Answer jsonAnswer(int status, const nlohmann::json& body) { return Answer{.Status = status, .Body = body.dump()}; }

Answer errorAnswer(int status, std::string_view code, std::string_view detail) {
  return jsonAnswer(status, {{"error_code", code}, {"error_id", NewUUID()}, {"detail", detail}});
}

// The body as a JSON object, or nothing.
std::optional<nlohmann::json> bodyObject(const RecordedRequest& request) {
  // An empty body counts as an empty object, so its required members are then reported as missing
  // rather than as bad JSON.
  if (request.Body.empty()) return nlohmann::json::object();
  auto parsed = utils::ParseJson(request.Body);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  return std::move(*parsed);
}

// A text member; nothing when absent or of another type.
std::optional<std::string> text(const nlohmann::json& obj, std::string_view name) {
  auto it = obj.find(name);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string randomDigits(int n) {
  std::string out;
  // Bytes the generator fails to give are simply retried. With 250 = 25 × 10, each digit comes
  // from exactly 25 byte values.
  while (static_cast<int>(out.size()) < n) {
    std::uint8_t b = 0;
    if (RAND_bytes(&b, 1) != 1) continue;
    if (b >= 250) continue;  // keeps the digits uniform
    out.push_back(static_cast<char>('0' + b % 10));
  }
  return out;
}

bool validFactorType(const std::string& type) { return type == "EM" || type == "SMS"; }

}  // namespace

VeskServer::VeskServer(int port) : server_(port) {
  // Every POST path reaches handle; anything queued with Queue goes straight to the underlying
  // server's scripts.
  server_.Handle("POST", "/.*", [this](const RecordedRequest& r) { return handle(r); });
}

VeskServer::~VeskServer() = default;

void VeskServer::Queue(std::string method, std::string pathPattern, Answer answer, int count) {
  server_.Script(std::move(method), std::move(pathPattern), ScriptedAnswer{.Reply = std::move(answer), .Count = count});
}

// Each new code replaces the session's previous one. The code is recorded in outbox_ and passed to
// the observer while mu_ is held, since both callers hold it.
std::string VeskServer::sendChallenge(Session& s) {
  s.Challenge = randomDigits(8);
  outbox_.push_back({s.AppId, s.FactorType, s.FactorValue, s.Challenge});
  if (observer_) observer_(outbox_.back());
  return s.Challenge;
}

std::string VeskServer::OpenSession(const std::string& appId, const std::string& factorType,
                                    const std::string& factorValue, bool trusted) {
  std::lock_guard guard(mu_);
  Session s{.AppId = appId, .FactorType = factorType, .FactorValue = factorValue};
  // A trusted session is authenticated at once and gets no code. Its Trusted flag later makes
  // front/search report authenticated false.
  if (trusted) {
    s.Authenticated = true;
    s.Trusted = true;
  } else {
    sendChallenge(s);
  }
  std::string id = NewUUID();
  sessions_.emplace(id, std::move(s));
  return id;
}

void VeskServer::OnChallenge(std::function<void(const SentChallenge&)> observer) {
  std::lock_guard guard(mu_);
  observer_ = std::move(observer);
}

std::vector<SentChallenge> VeskServer::Challenges() const {
  std::lock_guard guard(mu_);
  return outbox_;
}

std::string VeskServer::LastChallenge(const std::string& factorValue) const {
  std::lock_guard guard(mu_);
  // The outbox is searched from the newest entry, so the most recent code sent to that value wins.
  // An empty text means none was sent.
  for (auto it = outbox_.rbegin(); it != outbox_.rend(); ++it) {
    if (it->FactorValue == factorValue) return it->Code;
  }
  return {};
}

std::vector<std::string> VeskServer::FactorTokens() const {
  std::lock_guard guard(mu_);
  return factorTokens_;
}

void VeskServer::ExpireSessions() {
  std::lock_guard guard(mu_);
  // Only sessions existing now are marked; sessions opened later are unaffected.
  for (auto& [id, s] : sessions_) s.Expired = true;
}

void VeskServer::OverwriteStoredTexts(const std::string& dataB64) {
  std::lock_guard guard(mu_);
  // Ids are kept; only the stored data of both stores is replaced.
  for (auto& [key, e] : passwordEntries_) e.DataB64 = dataB64;
  for (auto& [key, e] : tmrEntries_) e.DataB64 = dataB64;
}

void VeskServer::FailAfter(int skip, Answer answer) {
  std::lock_guard guard(mu_);
  failIn_ = skip;
  failAnswer_ = std::move(answer);
}

Answer VeskServer::handle(const RecordedRequest& request) {
  std::lock_guard guard(mu_);
  // FailAfter(2, x) lets two requests through (failIn_ 2→1, 1→0), answers x to the third and
  // leaves failIn_ at -1, so later requests pass again. A negative skip never fails.
  if (failIn_ >= 0 && failIn_-- == 0) return failAnswer_;
  if (request.Path == "/push/") return passwordPush(request);
  if (request.Path == "/search/") return passwordSearch(request);
  return tmr(request);
}

Answer VeskServer::passwordPush(const RecordedRequest& request) {
  auto body = bodyObject(request);
  if (!body) return errorAnswer(400, "BAD_REQUEST", "the body is not a JSON object");
  auto appId = text(*body, "app_id");
  auto data = text(*body, "data_b64");
  auto secret = text(*body, "secret");
  auto userId = text(*body, "user_id");
  if (!appId || !data || !secret || !userId || secret->empty()) {
    return errorAnswer(400, "BAD_REQUEST", "app_id, data_b64, secret and user_id are required");
  }
  // A missing header also differs from the body's app_id.
  if (request.Header("X-MORVA-APPID") != appId) return errorAnswer(403, "APP_ID_MISMATCH", "app_id and header differ");
  // Pushing the same app, user and secret again overwrites the data but keeps the first id.
  Entry& e = passwordEntries_[{*appId, *userId, *secret}];
  if (e.Id.empty()) e.Id = NewUUID();
  e.DataB64 = *data;
  return jsonAnswer(200, {{"id", e.Id}});
}

Answer VeskServer::passwordSearch(const RecordedRequest& request) {
  auto body = bodyObject(request);
  if (!body) return errorAnswer(400, "BAD_REQUEST", "the body is not a JSON object");
  auto appId = text(*body, "app_id");
  auto secret = text(*body, "secret");
  auto userId = text(*body, "user_id");
  if (!appId || !secret || !userId) return errorAnswer(400, "BAD_REQUEST", "app_id, secret and user_id are required");
  if (request.Header("X-MORVA-APPID") != appId) return errorAnswer(403, "APP_ID_MISMATCH", "app_id and header differ");
  auto it = passwordEntries_.find({*appId, *userId, *secret});
  if (it == passwordEntries_.end()) return Answer{.Status = 404, .Body = R"({"model":"StrictUser"})"};
  return jsonAnswer(200, {{"data_b64", it->second.DataB64}});
}

Answer VeskServer::tmr(const RecordedRequest& request) {
  // A missing app id header becomes "", so sessions opened without it only match later requests
  // that also lack it.
  const std::string appId = request.Header("X-MORVA-APPID").value_or("");
  auto body = bodyObject(request);
  if (!body) return errorAnswer(400, "BAD_REQUEST", "the body is not a JSON object");

  if (request.Path == "/tmr/back/session/") {
    const nlohmann::json factor = body->value("auth_factor", nlohmann::json::object());
    auto type = text(factor, "type");
    auto value = text(factor, "value");
    // Only EM and SMS factors can open a session.
    if (!type || !value || !validFactorType(*type)) return errorAnswer(400, "INVALID_AUTH_FACTOR", "bad factor");
    Session s{.AppId = appId, .FactorType = *type, .FactorValue = *value};
    sendChallenge(s);
    std::string id = NewUUID();
    sessions_.emplace(id, std::move(s));
    Answer a = jsonAnswer(200, {{"session_id", id}});
    a.Headers.emplace_back(kSessionHeader, id);
    return a;
  }

  std::string sessionId = request.Header(kSessionHeader).value_or("");
  auto withSession = [&](Answer a) {
    a.Headers.emplace_back(kSessionHeader, sessionId);
    return a;
  };
  auto found = sessions_.find(sessionId);
  // A session from another app id is reported as not found, the same as an unknown id.
  if (found == sessions_.end() || found->second.AppId != appId) {
    return withSession(errorAnswer(404, "SESSION_NOT_FOUND", "no such session"));
  }
  Session& s = found->second;
  if (s.Expired) return withSession(errorAnswer(403, "SESSION_EXPIRED", "the session has expired"));

  if (request.Path == "/tmr/front/challenge_validate/") {
    const nlohmann::json factor = body->value("auth_factor", nlohmann::json::object());
    auto challenge = text(*body, "challenge");
    if (!challenge) return withSession(errorAnswer(400, "BAD_REQUEST", "challenge is required"));
    // A missing type or value never equals the session's and is reported as a mismatch.
    if (text(factor, "type") != s.FactorType || text(factor, "value") != s.FactorValue) {
      return withSession(errorAnswer(403, "AUTH_FACTOR_MISMATCH", "not the session's factor"));
    }
    // An empty challenge re-checks an already authenticated session and returns its current id
    // unchanged.
    if (challenge->empty()) {
      if (!s.Authenticated) return withSession(errorAnswer(403, "SESSION_NOT_AUTHENTICATED", "a challenge is required"));
      return withSession(jsonAnswer(200, {{"new_id", sessionId}}));
    }
    // The length check must come first because CRYPTO_memcmp compares a fixed count of bytes. A
    // session with no code, such as a trusted one, never matches. The comparison time does not
    // depend on where the bytes differ.
    const bool right = !s.Challenge.empty() && challenge->size() == s.Challenge.size() &&
                       CRYPTO_memcmp(challenge->data(), s.Challenge.data(), s.Challenge.size()) == 0;
    if (!right) {
      // With kMaxChallengeFailures at 3, the third wrong code erases the session.
      if (++s.Failures >= kMaxChallengeFailures) {
        sessions_.erase(found);
        return withSession(errorAnswer(403, "INVALID_CHALLENGE", "wrong code; the session is closed"));
      }
      return withSession(errorAnswer(403, "INVALID_CHALLENGE", "wrong code"));
    }
    // On success the session moves to a new id, so the old id stops working. The copy is made
    // before erase because s refers into the erased node. Trusted is cleared, so search reports
    // authenticated true.
    Session next = s;
    next.Challenge.clear();
    next.Authenticated = true;
    next.Trusted = false;
    sessions_.erase(found);
    sessionId = NewUUID();
    sessions_.emplace(sessionId, std::move(next));
    return withSession(jsonAnswer(200, {{"new_id", sessionId}}));
  }

  if (!s.Authenticated) return withSession(errorAnswer(403, "SESSION_NOT_AUTHENTICATED", "answer the challenge first"));
  // Front entries are keyed by app and factor, so one factor has one entry per app regardless of
  // session.
  const std::tuple<std::string, std::string, std::string> key{s.AppId, s.FactorType, s.FactorValue};

  if (request.Path == "/tmr/front/push/") {
    auto data = text(*body, "data_b64");
    if (!data) return withSession(errorAnswer(400, "BAD_REQUEST", "data_b64 is required"));
    // A second push for the same factor overwrites the data and keeps the first id.
    Entry& e = tmrEntries_[key];
    if (e.Id.empty()) e.Id = NewUUID();
    e.DataB64 = *data;
    return withSession(jsonAnswer(200, {{"id", e.Id}}));
  }
  if (request.Path == "/tmr/front/search/") {
    auto it = tmrEntries_.find(key);
    if (it == tmrEntries_.end()) return withSession(errorAnswer(404, "NOT_FOUND", "nothing saved for this factor"));
    return withSession(jsonAnswer(200, {{"data_b64", it->second.DataB64}, {"authenticated", !s.Trusted}}));
  }
  if (request.Path == "/tmr/front/get_factor_token/") {
    // The body must name the session's own factor again before a token is issued.
    if (text(*body, "auth_factor_type") != s.FactorType || text(*body, "auth_factor_value") != s.FactorValue) {
      return withSession(errorAnswer(403, "AUTH_FACTOR_MISMATCH", "not the session's factor"));
    }
    std::string token = NewUUID();
    // Tokens are only recorded for FactorTokens; no later request here checks them.
    factorTokens_.push_back(token);
    return withSession(jsonAnswer(200, {{"factor_token", token}}));
  }
  return withSession(errorAnswer(404, "NOT_FOUND", "no such route"));
}

}  // namespace morva::fake_server
