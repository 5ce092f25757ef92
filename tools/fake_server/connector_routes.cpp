// Connectors: a user adds an e-mail address ("EM") or application id ("AP");
// it stays pending ("PE") until validated ("VO") with the challenge the
// server made for it, or is added validated with a pre-validation token.
// Only validated connectors resolve to their user (verify, search).
#include <algorithm>
#include <nlohmann/json.hpp>
#include <vector>

#include "fake_server/api_server.hpp"
#include "fake_server/connectors.hpp"
#include "fake_server/jwt.hpp"
#include "fake_server/routes.hpp"
#include "sdk/storage/stores.hpp"

namespace morva::fake_server {
namespace {

using json = nlohmann::json;

// Upper bound for verify's list: eleven entries fail the whole request.
constexpr std::size_t kMaxVerify = 10;

// Connectors are compared by type and value, an e-mail address in lower case.
std::string keyOf(const std::string& type, const std::string& value) {
  return type + "/" + (type == "EM" ? sdk::ToLowerUnicode(value) : value);
}

json dataOf(const ConnectorRecord& r) {
  return {{"type", r.Type}, {"value", r.Value}, {"id", r.Id}, {"state", r.State}, {"tovanuser", r.UserId}};
}

Answer connectorAnswer(const ConnectorRecord& r) {
  return JsonAnswer(200, {{"status", "ok"}, {"connector_data", dataOf(r)}});
}

// Linear scan over all connectors. Pending ones never match, so a pending value never resolves to
// a user.
const ConnectorRecord* findValidated(const ServerState& s, const std::string& type, const std::string& value) {
  const std::string key = keyOf(type, value);
  for (const auto& [id, r] : s.Connectors) {
    if (r.State == "VO" && keyOf(r.Type, r.Value) == key) return &r;
  }
  return nullptr;
}

// The caller's connector named in the path, or null.
ConnectorRecord* ownConnector(Call& c) {
  // Another user's connector gives null, just as an unknown id does, so callers answer "not found"
  // for both.
  auto it = c.State.Connectors.find(c.Param(1));
  if (it == c.State.Connectors.end() || it->second.UserId != c.Who.UserId) return nullptr;
  return &it->second;
}

bool knownType(const std::string& type) { return type == "EM" || type == "AP"; }

// The proof of a pre-validation token: signed by the server for this very
// connector, with the key id and nonce it was minted with.
bool provesValue(const ServerState& s, const json& proof, const std::string& type, const std::string& value) {
  std::string keyId, nonce, token;
  // All three members must be text; a missing or non-text one refuses the proof.
  if (!proof.is_object() || !ReadText(proof, "domain_validation_key_id", keyId) || !ReadText(proof, "nonce", nonce) ||
      !ReadText(proof, "token", token)) {
    return false;
  }
  // The token must verify under the server's FactorSecret and carry the same connector key, key id
  // and nonce. MintPreValidationToken below puts exactly these claims in it.
  auto payload = VerifyJWT(s.FactorSecret, token);
  return payload && payload->value("connector", "") == keyOf(type, value) && payload->value("key_id", "") == keyId &&
         payload->value("nonce", "") == nonce;
}

// POST /api/trustedconnector/verify/ {connectors: [{type, value}]}: at most
// ten; each answered in order, with its owner's id when validated, else an
// empty "tovanuser_id".
Answer verify(Call& c) {
  auto list = c.Body.find("connectors");
  if (list == c.Body.end() || !list->is_array()) return ErrorAnswer(400, "BAD_REQUEST", "connectors is not a list");
  if (list->size() > kMaxVerify) return ErrorAnswer(400, "TOO_MANY_CONNECTORS", "at most 10 connectors");
  json results = json::array();
  for (const auto& item : *list) {
    std::string type, value;
    // One malformed entry fails the whole request, even after earlier entries were resolved.
    if (!item.is_object() || !ReadText(item, "type", type) || !ReadText(item, "value", value) || !knownType(type)) {
      return ErrorAnswer(400, "BAD_REQUEST", "a connector is malformed");
    }
    const ConnectorRecord* found = findValidated(c.State, type, value);
    // id and state are always empty here; only tovanuser_id shows whether a validated owner
    // exists.
    results.push_back({{"type", type},
                       {"value", value},
                       {"id", ""},
                       {"state", ""},
                       {"tovanuser_id", found != nullptr ? found->UserId : ""}});
  }
  return JsonAnswer(200, {{"results", results}});
}

// POST /api/trustedconnector/add/ {type, value, pre_validation?}.
Answer add(Call& c) {
  // The record starts pending with a fresh id. It is stored only after every check passes.
  ConnectorRecord r{.Id = NewUUID(), .UserId = c.Who.UserId, .State = "PE"};
  if (!ReadText(c.Body, "type", r.Type) || !ReadText(c.Body, "value", r.Value)) {
    return ErrorAnswer(400, "BAD_REQUEST", "a member has the wrong type");
  }
  if (!knownType(r.Type)) return ErrorAnswer(400, "INVALID_CONNECTOR_TYPE", "unknown connector type");
  if (r.Value.empty()) return ErrorAnswer(400, "BAD_REQUEST", "empty value");
  const std::string key = keyOf(r.Type, r.Value);
  for (const auto& [id, other] : c.State.Connectors) {
    // "Taken" means a validated connector with the same key held by anyone, or any connector with
    // that key already held by the caller. Another user's pending connector does not block, so
    // several users may wait on the same address.
    if (keyOf(other.Type, other.Value) == key && (other.State == "VO" || other.UserId == r.UserId)) {
      return ErrorAnswer(409, "CONNECTOR_ALREADY_EXISTS", "connector already taken");
    }
  }
  bool preValidated = false;
  // A null pre_validation counts as absent.
  if (auto proof = c.Body.find("pre_validation"); proof != c.Body.end() && !proof->is_null()) {
    if (!provesValue(c.State, *proof, r.Type, r.Value)) {
      return ErrorAnswer(400, "INVALID_PRE_VALIDATION", "the token does not prove this value");
    }
    preValidated = true;
    r.State = "VO";
  } else {
    // The challenge is what validate must receive back. The OnConnectorChallenge hook, when set,
    // sees the record before it gets its Seq and is stored.
    r.Challenge = "CHALLENGE-" + RandomHex(8);
    if (c.State.OnConnectorChallenge) c.State.OnConnectorChallenge(r);
  }
  // Seq grows with every successful add and gives list its oldest-first order; removals only leave
  // gaps.
  r.Seq = ++c.State.ConnectorSeq;
  // stored refers to the map entry, so the answer shows the record exactly as kept.
  const ConnectorRecord& stored = c.State.Connectors[r.Id] = r;
  return JsonAnswer(200, {{"status", "ok"}, {"pre_validated", preValidated}, {"connector_data", dataOf(stored)}});
}

// POST /api/trustedconnector/{id}/validate/ {data: the challenge}.
Answer validate(Call& c) {
  ConnectorRecord* r = ownConnector(c);
  if (r == nullptr) return NotFoundModel("TrustedConnector");
  std::string challenge;
  if (!ReadText(c.Body, "data", challenge)) return ErrorAnswer(400, "BAD_REQUEST", "data is not text");
  // Only a pending connector with a non-empty, matching challenge validates. Validating it a
  // second time fails, because its state is then VO and its challenge has been cleared.
  if (r->State != "PE" || challenge.empty() || challenge != r->Challenge) {
    return ErrorAnswer(400, "INVALID_CHALLENGE", "wrong challenge");
  }
  r->State = "VO";
  r->Challenge.clear();
  return connectorAnswer(*r);
}

// GET /api/trustedconnector/{id}/remove/.
Answer remove(Call& c) {
  ConnectorRecord* r = ownConnector(c);
  if (r == nullptr) return NotFoundModel("TrustedConnector");
  // Copied before erasing, since r points into the entry being erased.
  const ConnectorRecord removed = *r;
  c.State.Connectors.erase(removed.Id);
  return connectorAnswer(removed);
}

// GET /api/trustedconnector/list/: the caller's connectors, oldest first.
Answer list(Call& c) {
  std::vector<const ConnectorRecord*> mine;
  for (const auto& [id, r] : c.State.Connectors) {
    if (r.UserId == c.Who.UserId) mine.push_back(&r);
  }
  // Sorted by Seq so the order follows addition, whatever order Connectors iterates in.
  std::sort(mine.begin(), mine.end(), [](auto* a, auto* b) { return a->Seq < b->Seq; });
  json out = json::array();
  for (const ConnectorRecord* r : mine) out.push_back(dataOf(*r));
  return JsonAnswer(200, {{"connectors", out}});
}

// GET /api/trustedconnector/{id}/.
Answer retrieve(Call& c) {
  ConnectorRecord* r = ownConnector(c);
  if (r == nullptr) return NotFoundModel("TrustedConnector");
  return connectorAnswer(*r);
}

}  // namespace

std::optional<std::string> ConnectorChallenge(ApiServer& server, const std::string& connectorId) {
  return server.WithState([&](ServerState& s) -> std::optional<std::string> {
    auto it = s.Connectors.find(connectorId);
    // Only a pending connector has a challenge to hand out.
    if (it == s.Connectors.end() || it->second.State != "PE") return std::nullopt;
    return it->second.Challenge;
  });
}

utils::PreValidationToken MintPreValidationToken(ApiServer& server, const std::string& type, const std::string& value) {
  return server.WithState([&](ServerState& s) {
    // Each call makes a fresh key id and nonce, which add later compares with the claims inside
    // the token.
    utils::PreValidationToken t{.DomainValidationKeyId = NewUUID(), .Nonce = RandomHex(12)};
    t.Token = MintJWT(s.FactorSecret, {{"connector", keyOf(type, value)},
                                       {"key_id", t.DomainValidationKeyId},
                                       {"nonce", t.Nonce},
                                       {"exp", 4102444800}});
    return t;
  });
}

void AddConnectorRoutes(ApiServer& server) {
  // The fixed paths first: "list" would otherwise read as a connector id.
  server.Route("POST", "/api/trustedconnector/verify/", Access::Session, verify);
  server.Route("POST", "/api/trustedconnector/add/", Access::Session, add);
  server.Route("GET", "/api/trustedconnector/list/", Access::Session, list);
  server.Route("POST", "/api/trustedconnector/([^/]+)/validate/", Access::Session, validate);
  server.Route("GET", "/api/trustedconnector/([^/]+)/remove/", Access::Session, remove);
  server.Route("GET", "/api/trustedconnector/([^/]+)/", Access::Session, retrieve);
  // Installs the lookup that resolves a value to its owner. It goes through findValidated, so only
  // validated connectors resolve.
  server.WithState([](ServerState& s) {
    s.ConnectorLookup = [](const ServerState& st, const std::string& type,
                           const std::string& value) -> std::optional<std::string> {
      const ConnectorRecord* r = findValidated(st, type, value);
      if (r == nullptr) return std::nullopt;
      return r->UserId;
    };
  });
}

}  // namespace morva::fake_server
