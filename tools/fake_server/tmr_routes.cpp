// Two-man-rule accesses: a session key sealed for an authentication factor,
// stored by a reader of the session, listed and converted by whoever holds a
// factor JWT minted by this server (ApiServer::MintFactorJWT).
#include <nlohmann/json.hpp>

#include "fake_server/api_server.hpp"
#include "fake_server/jwt.hpp"
#include "fake_server/json_forms.hpp"
#include "fake_server/message_access.hpp"
#include "fake_server/routes.hpp"

namespace morva::fake_server {
namespace {

using json = nlohmann::json;

using Factor = FactorClaim;

// The factor of the request's bearer JWT.
std::optional<Factor> factorOf(const Call& c) {
  // The whole Authorization header is checked against the server's FactorSecret. An empty result
  // makes both factor routes answer 403 INVALID_TMR_JWT.
  return VerifyFactorBearer(c.State.FactorSecret, c.Request.Header("AUTHORIZATION"));
}

// Both type and value must match, so the same value stored as EM and as SMS counts as two separate
// factors.
bool matches(const TmrAccessRecord& a, const Factor& f) { return a.FactorType == f.Type && a.FactorValue == f.Value; }

// POST /api/message/{id}/add_key_tmr/ L {tokens: [{auth_factor_type,
// auth_factor_value, token}], rights: {factor value: rights}}: needs read
// and forward; one status per factor value, 207.
Answer addAccesses(Call& c) {
  // Param(1) is the message id captured by the route pattern in AddTmrRoutes.
  auto m = c.State.Messages.find(c.Param(1));
  if (m == c.State.Messages.end()) return NotFoundModel("Message");
  auto tokens = c.Body.find("tokens");
  if (tokens == c.Body.end() || !tokens->is_array()) return ErrorAnswer(400, "BAD_REQUEST", "tokens is not a list");
  // Rights are keyed by factor value. Any unreadable entry rejects the whole request before
  // anything is stored, and an absent or null "rights" leaves every access with kDefaultRights.
  std::map<std::string, Rights> rights;
  if (auto r = c.Body.find("rights"); r != c.Body.end() && !r->is_null()) {
    if (!r->is_object()) return ErrorAnswer(400, "BAD_REQUEST", "rights is not an object");
    for (const auto& [value, v] : r->items()) {
      auto parsed = ReadRights(v);
      if (!parsed) return ErrorAnswer(400, "BAD_REQUEST", "bad rights");
      rights[value] = *parsed;
    }
  }
  // The caller needs both read and forward on the message, checked only after the body parsed, so
  // a malformed body gets 400 even without those rights.
  const auto mine = RightsOf(c.State, m->second, c.Who, c.LookupProxy, c.LookupGroup);
  if (!mine || !mine->Read || !mine->Forward) return ErrorAnswer(403, "NO_ACL", "read and forward needed");

  json status = json::object();
  // A malformed token ends the request with 400, but accesses stored for earlier tokens in the
  // same list stay stored.
  for (const auto& t : *tokens) {
    TmrAccessRecord a{.Id = NewUUID(), .MessageId = m->first, .CreatedById = c.Who.UserId, .Created = NowText()};
    if (!t.is_object() || !ReadText(t, "auth_factor_type", a.FactorType) ||
        !ReadText(t, "auth_factor_value", a.FactorValue) || !ReadText(t, "token", a.Data)) {
      return ErrorAnswer(400, "BAD_REQUEST", "an access is malformed");
    }
    // A well-formed but invalid entry is reported under its factor value and not stored. An empty
    // value is reported under the key "". Two tokens with the same value share one status key, so
    // the later one's status is the one returned.
    if ((a.FactorType != "EM" && a.FactorType != "SMS") || a.FactorValue.empty() || a.Data.empty()) {
      status[a.FactorValue] = {{"status", 400}, {"error", {{"status", "400"}, {"code", "INVALID_TMR_ACCESS"}}}};
      continue;
    }
    auto r = rights.find(a.FactorValue);
    // For example, rights {"a@x": {...}} applies only to the token whose auth_factor_value is
    // "a@x". Every other token gets kDefaultRights.
    a.Acl = r != rights.end() ? r->second : kDefaultRights;
    status[a.FactorValue] = {{"status", 200},
                             {"tmr_key",
                              {{"id", a.Id},
                               {"created", a.Created},
                               {"auth_factor_type", a.FactorType},
                               {"acl_read", a.Acl.Read},
                               {"acl_forward", a.Acl.Forward},
                               {"acl_revoke", a.Acl.Revoke}}}};
    // The message keeps the access id so a deleting convert can remove it from the message's list
    // too.
    m->second.TmrAccessIds.push_back(a.Id);
    c.State.TmrAccesses[a.Id] = std::move(a);
  }
  // The answer is 207 even when every entry failed, so callers must read each per-value status.
  return JsonAnswer(207, {{"status", status}});
}

// GET /api/tmr_keys/?page=N[&id=][&created_by_id=][&message_id=] with the
// factor JWT as bearer: one page of the factor's accesses, less those the
// caller's user has converted already.
Answer listAccesses(Call& c) {
  const auto factor = factorOf(c);
  if (!factor) return ErrorAnswer(403, "INVALID_TMR_JWT", "no valid factor token");
  // A missing page means 1. A value QueryInt cannot read, or any page below 1, gives 400.
  const auto page = QueryInt(c.Request, "page", 1);
  if (!page || *page < 1) return ErrorAnswer(400, "BAD_REQUEST", "bad page");
  const auto id = c.Request.QueryParam("id");
  const auto createdBy = c.Request.QueryParam("created_by_id");
  const auto messageId = c.Request.QueryParam("message_id");
  std::vector<const TmrAccessRecord*> selected;
  for (const auto& [key, a] : c.State.TmrAccesses) {
    // ConvertedBy is per user, so an access one user has converted is still listed for other users
    // holding the same factor. Each optional filter must match exactly.
    if (!matches(a, *factor) || a.ConvertedBy.contains(c.Who.UserId) || (id && a.Id != *id) || (createdBy && a.CreatedById != *createdBy) ||
        (messageId && a.MessageId != *messageId)) {
      continue;
    }
    selected.push_back(&a);
  }
  // The page size comes from the server state, not from the request, and is echoed back as
  // pagination_limit.
  const std::int64_t size = c.State.TmrPageSize;
  const PageSlice slice = Slice(static_cast<std::int64_t>(selected.size()), *page, size);
  json items = json::array();
  // Only selected[First, Last) is serialized. The access's secret data is returned here, to a
  // holder of the matching factor JWT.
  for (std::int64_t i = slice.First; i < slice.Last; ++i) {
    const TmrAccessRecord& a = *selected[static_cast<std::size_t>(i)];
    items.push_back({{"id", a.Id},
                     {"data", a.Data},
                     {"message_id", a.MessageId},
                     {"created_by_id", a.CreatedById},
                     {"acl_read", a.Acl.Read},
                     {"acl_forward", a.Acl.Forward},
                     {"acl_revoke", a.Acl.Revoke}});
  }
  return JsonAnswer(200, {{"nb_page", slice.Pages}, {"pagination_limit", size}, {"tmr_mks", items}});
}

json convertError(int status, const std::string& code) {
  // Each error carries a fresh 8-byte random hex id rather than a stable one.
  return {{"status", status}, {"error", {{"code", code}, {"id", RandomHex(8)}}}};
}

// POST /api/tmr_keys/convert/ {delete_on_convert, converted, message_tokens}
// with the factor JWT: keys for the caller's own devices, from accesses of
// the factor; the caller's user gets the access's rights on the session.
Answer convertAccesses(Call& c) {
  const auto factor = factorOf(c);
  if (!factor) return ErrorAnswer(403, "INVALID_TMR_JWT", "no valid factor token");
  bool deleteOnConvert = false;
  if (!ReadBool(c.Body, "delete_on_convert", deleteOnConvert)) return ErrorAnswer(400, "BAD_REQUEST", "bad flag");
  auto messageTokens = c.Body.find("message_tokens");
  auto converted = c.Body.find("converted");
  // "converted" must be present even when nothing is to be marked; null is accepted and skips the
  // marking step.
  if (messageTokens == c.Body.end() || !messageTokens->is_array() || converted == c.Body.end() ||
      !(converted->is_array() || converted->is_null())) {
    return ErrorAnswer(400, "BAD_REQUEST", "message_tokens or converted is not a list");
  }
  json succeeded = json::object(), errored = json::object(), done = json::array();
  // A malformed entry aborts with 400, but tokens and rights already added for earlier entries are
  // kept.
  for (const auto& mt : *messageTokens) {
    std::string accessId;
    if (!mt.is_object() || !ReadText(mt, "tmr_key_id", accessId) || !mt.contains("device_tokens") ||
        !mt["device_tokens"].is_array()) {
      return ErrorAnswer(400, "BAD_REQUEST", "a message token is malformed");
    }
    auto a = c.State.TmrAccesses.find(accessId);
    // An access belonging to another factor gets the same 404 as an unknown id.
    if (a == c.State.TmrAccesses.end() || !matches(a->second, *factor)) {
      errored[accessId] = convertError(404, "TMR_KEY_NOT_FOUND");
      continue;
    }
    MessageRecord& m = c.State.Messages.at(a->second.MessageId);
    for (const auto& dt : mt["device_tokens"]) {
      std::string deviceId, hash, token;
      if (!dt.is_object() || !ReadText(dt, "created_for_key_id", deviceId) ||
          !ReadText(dt, "created_for_key_hash", hash) || !ReadText(dt, "token", token)) {
        return ErrorAnswer(400, "BAD_REQUEST", "a device token is malformed");
      }
      const DeviceRecord* d = c.State.FindDevice(deviceId);
      std::string code = CheckWrappedToken(c.State, deviceId, hash, token);
      // The device must pass the wrapped-token check and also belong to the calling user;
      // otherwise the access is reported under that code.
      if (code.empty() && d->UserId != c.Who.UserId) code = "DEVICE_NOT_FOUND";
      if (!code.empty()) {
        errored[accessId] = convertError(400, code);
        continue;
      }
      m.Tokens.push_back(TokenRecord{deviceId, hash, token});
      // Rights are OR-merged into the user's existing rights on the message, so converting can add
      // rights but never remove them.
      Rights& r = m.UserRights[c.Who.UserId];
      r.Read = r.Read || a->second.Acl.Read;
      r.Forward = r.Forward || a->second.Acl.Forward;
      r.Revoke = r.Revoke || a->second.Acl.Revoke;
      // On success, the device id is listed under its access id.
      succeeded[accessId].push_back(deviceId);
    }
  }
  // The ids are handled after all tokens and independently of them. An id listed here is marked or
  // deleted even if none of its device tokens succeeded or it was absent from message_tokens.
  if (converted->is_array()) {
    for (const auto& id : *converted) {
      if (!id.is_string()) return ErrorAnswer(400, "BAD_REQUEST", "a converted id is not a text");
      auto a = c.State.TmrAccesses.find(id.get<std::string>());
      if (a == c.State.TmrAccesses.end() || !matches(a->second, *factor)) continue;
      done.push_back(a->first);
      // Deleting removes the id from the message's list as well as the store. Otherwise only the
      // caller's user is recorded, which hides the access from that user's listAccesses.
      if (deleteOnConvert) {
        std::erase(c.State.Messages.at(a->second.MessageId).TmrAccessIds, a->first);
        c.State.TmrAccesses.erase(a);
      } else {
        a->second.ConvertedBy.insert(c.Who.UserId);
      }
    }
  }
  return JsonAnswer(200, {{"status", "ok"}, {"converted", done}, {"errored", errored}, {"succeeded", succeeded}});
}

}  // namespace

void AddTmrRoutes(ApiServer& server) {
  // All three routes need a logged-in session. The two /tmr_keys/ routes also need the factor JWT
  // as bearer.
  server.Route("POST", "/api/message/([^/]+)/add_key_tmr/", Access::Session, addAccesses);
  server.Route("GET", "/api/tmr_keys/", Access::Session, listAccesses);
  server.Route("POST", "/api/tmr_keys/convert/", Access::Session, convertAccesses);
}

}  // namespace morva::fake_server
