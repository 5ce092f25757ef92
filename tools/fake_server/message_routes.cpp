// Sessions ("messages"): creation, retrieval of one and many, added keys,
// proxies and revocation.
#include <nlohmann/json.hpp>

#include "fake_server/api_server.hpp"
#include "fake_server/json_forms.hpp"
#include "fake_server/message_access.hpp"
#include "fake_server/routes.hpp"

namespace morva::fake_server {
namespace {

using json = nlohmann::json;

// A wrapped session key as a request sends it: the target device id, the hash of the device key it
// was made for, and the token.
struct WrappedKey {
  std::string DeviceId, KeyHash, Token;
};

// Reads "tokens" ([{created_for_key, created_for_key_hash, token}]).
bool readTokens(const json& body, std::vector<WrappedKey>& out) {
  auto it = body.find("tokens");
  // An absent or null "tokens" means no keys; an entry lacking any text member fails the whole
  // list, and callers then answer 400.
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& t : *it) {
    WrappedKey k;
    if (!t.is_object() || !ReadText(t, "created_for_key", k.DeviceId) ||
        !ReadText(t, "created_for_key_hash", k.KeyHash) || !ReadText(t, "token", k.Token)) {
      return false;
    }
    out.push_back(std::move(k));
  }
  return true;
}

// Reads "rights" (an object of id -> rights, or null).
bool readRights(const json& body, std::map<std::string, Rights>& out) {
  auto it = body.find("rights");
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_object()) return false;
  for (const auto& [id, v] : it->items()) {
    auto r = ReadRights(v);
    if (!r) return false;
    // Ids are taken as given, not checked against users or devices, so group ids pass as well.
    out[id] = *r;
  }
  return true;
}

// Adds a key for a device; its user gets the rights given for it, or keeps
// its own, or gets `fallback`.
void addKey(ServerState& state, MessageRecord& m, const WrappedKey& k, const std::map<std::string, Rights>& given,
            const Rights& fallback) {
  m.Tokens.push_back(TokenRecord{k.DeviceId, k.KeyHash, k.Token});
  // Callers run CheckToken first, so the device exists.
  const std::string& user = state.FindDevice(k.DeviceId)->UserId;
  // Example: given {U: read only} while U holds owner rights leaves U with read only; with no
  // entry for U, U keeps its rights, and a user with none gets fallback.
  if (auto g = given.find(user); g != given.end()) {
    m.UserRights[user] = g->second;
  } else {
    m.UserRights.try_emplace(user, fallback);
  }
}

MessageRecord* findMessage(Call& c, const std::string& id) {
  auto it = c.State.Messages.find(id);
  return it == c.State.Messages.end() ? nullptr : &it->second;
}

// POST /api/message/: keys for the recipients' devices and their rights.
Answer createMessage(Call& c) {
  MessageRecord m{.Id = NewUUID(), .OwnerId = c.Who.UserId, .Created = NowText()};
  bool notForMe = false;
  std::vector<WrappedKey> tokens;
  std::map<std::string, Rights> rights;
  if (!ReadText(c.Body, "meta_data", m.MetaData) || !ReadBool(c.Body, "allow_download", m.AllowDownload) ||
      !ReadBool(c.Body, "not_for_me", notForMe) || !readTokens(c.Body, tokens) || !readRights(c.Body, rights)) {
    return ErrorAnswer(400, "BAD_REQUEST", "a member has the wrong type");
  }
  json succeeded = json::array(), failed = json::array();
  for (const WrappedKey& k : tokens) {
    // A rejected key is only listed in failed; the session is still created with the other keys.
    if (!CheckToken(c.State, k.DeviceId, k.KeyHash, k.Token).empty()) {
      failed.push_back(k.DeviceId);
      continue;
    }
    // Keys for the owner's own devices fall back to kOwnerRights, and every other recipient's to
    // kDefaultRights.
    const bool owner = c.State.FindDevice(k.DeviceId)->UserId == m.OwnerId;
    addKey(c.State, m, k, rights, owner ? kOwnerRights : kDefaultRights);
    succeeded.push_back(k.DeviceId);
  }
  // Rights of recipients without keys here (groups, users left out).
  for (const auto& [id, r] : rights) m.UserRights[id] = r;
  // With not_for_me set the owner gets no entry here, though a key for one of the owner's devices
  // already gave one through addKey; try_emplace keeps rights the body gave the owner.
  if (!notForMe) m.UserRights.try_emplace(m.OwnerId, kOwnerRights);
  const std::string id = m.Id;
  // The id is copied first because m is then moved into the map.
  c.State.Messages[id] = std::move(m);
  return JsonAnswer(201,
                    {{"message", id}, {"succeeded_created_for_key", succeeded}, {"failed_created_for_key", failed}});
}

// What the caller gets of one session: its own key, or (when asked) a key
// through a group or a proxy. nullopt: nothing it may read.
std::optional<json> retrieval(Call& c, const MessageRecord& m, const char* proxyKey) {
  // Own key, then group, then proxy, as in RightsOf; only the first that applies is returned.
  if (ReadsDirectly(c.State, m, c.Who)) {
    return json{{"token", TokenRetrieved(*m.TokenFor(c.Who.DeviceId))}};
  }
  if (c.LookupGroup && c.State.GroupLookup) {
    if (auto hit = c.State.GroupLookup(c.State, m, c.Who)) {
      return json{{"token", TokenRetrieved(hit->Token)}, {"group", hit->GroupId}};
    }
  }
  if (c.LookupProxy) {
    if (const ProxyRecord* p = ReadableProxy(c.State, m, c.Who)) {
      // ReadableProxy only returns a link whose proxy session exists and which the caller reads
      // directly, so at() finds it and the key pointer is not null.
      const TokenRecord* key = c.State.Messages.at(p->ProxyMessageId).TokenFor(c.Who.DeviceId);
      // The member name comes from the caller: "proxy_key_info" for one session, "proxy_key_infos"
      // for many.
      return json{
          {proxyKey, {{"proxy_mk", ProxyRetrieved(*p)}, {"encrypted_proxy_message_key", TokenRetrieved(*key)}}}};
    }
  }
  return std::nullopt;
}

// GET /api/message/{id}/ L
Answer retrieveMessage(Call& c) {
  const MessageRecord* m = findMessage(c, c.Param(1));
  // A missing session and one the caller may not read get the same 404.
  if (m == nullptr) return NotFoundModel("Message");
  auto found = retrieval(c, *m, "proxy_key_info");
  if (!found) return NotFoundModel("Message");
  // "token" is always an array: empty when access comes through a proxy, one element otherwise.
  json answer = {{"owner", m->OwnerId}, {"token", json::array()}};
  if (!m->MetaData.empty()) answer["meta_data"] = m->MetaData;
  if (found->contains("token")) answer["token"].push_back((*found)["token"]);
  if (found->contains("group")) answer["group"] = (*found)["group"];
  if (found->contains("proxy_key_info")) answer["proxy_key_info"] = (*found)["proxy_key_info"];
  return JsonAnswer(200, answer);
}

// POST /api/message/multiple_retrieve/ L {messages_ids}: every session must
// be readable, else 404 {"model":"Message"}.
Answer retrieveMultiple(Call& c) {
  auto ids = c.Body.find("messages_ids");
  if (ids == c.Body.end() || !ids->is_array()) return ErrorAnswer(400, "BAD_REQUEST", "messages_ids is not a list");
  json results = json::object();
  // The first non-text id answers 400, and the first missing or unreadable one answers 404,
  // discarding results gathered so far; a repeated id rewrites its entry.
  for (const auto& id : *ids) {
    if (!id.is_string()) return ErrorAnswer(400, "BAD_REQUEST", "a session id is not a text");
    const MessageRecord* m = findMessage(c, id.get<std::string>());
    // m is dereferenced below only when found is set, which needs m to be non-null.
    auto found = m ? retrieval(c, *m, "proxy_key_infos") : std::nullopt;
    if (!found) return NotFoundModel("Message");
    results[m->Id] = *found;
  }
  return JsonAnswer(200, {{"results", results}});
}

// POST /api/message/{id}/add_key/ L {multistatus, tokens, rights}: needs
// read and forward; one status per key (keyed by device id), 207.
Answer addKeys(Call& c) {
  MessageRecord* m = findMessage(c, c.Param(1));
  if (m == nullptr) return NotFoundModel("Message");
  bool multistatus = false;
  std::vector<WrappedKey> tokens;
  std::map<std::string, Rights> rights;
  if (!ReadBool(c.Body, "multistatus", multistatus) || !readTokens(c.Body, tokens) || !readRights(c.Body, rights)) {
    return ErrorAnswer(400, "BAD_REQUEST", "a member has the wrong type");
  }
  // Checked after parsing, so a malformed body gives BAD_REQUEST rather than MULTISTATUS_REQUIRED.
  if (!multistatus) return ErrorAnswer(400, "MULTISTATUS_REQUIRED", "multistatus must be true");
  const auto mine = RightsOf(c.State, *m, c.Who, c.LookupProxy, c.LookupGroup);
  if (!mine || !mine->Read || !mine->Forward) return ErrorAnswer(403, "NO_ACL", "read and forward needed");

  // One status per recipient (sharing): keyed by the device's user, a user's
  // status is its first failed key's, else 200; an unknown device is its own
  // item.
  json status = json::object();
  for (const WrappedKey& k : tokens) {
    const std::string code = CheckToken(c.State, k.DeviceId, k.KeyHash, k.Token);
    const DeviceRecord* device = c.State.FindDevice(k.DeviceId);
    // Several devices of one user share that user's status entry; an unknown device has no user,
    // so it is listed under its own id.
    const std::string item = device != nullptr ? device->UserId : k.DeviceId;
    if (!code.empty()) {
      // Only an unknown or inactive device gives 404; a wrong hash or an empty token gives 400.
      const int itemStatus = code == "DEVICE_NOT_FOUND" ? 404 : 400;
      // Assignment replaces the entry's earlier status, while a success only fills an empty entry:
      // D1 accepted then D2 with a wrong hash leaves 400 WRONG_KEY_HASH, and so does D2 first then
      // D1.
      status[item] = {{"status", itemStatus}, {"error", {{"id", RandomHex(8)}, {"code", code}}}};
      continue;
    }
    // Accepted keys stay even when others in the request fail; a user with no rights yet gets
    // kDefaultRights, one with rights keeps them unless the body names it.
    addKey(c.State, *m, k, rights, kDefaultRights);
    if (!status.contains(item)) status[item] = {{"status", 200}};
  }
  // Also gives the body's rights to ids with no accepted key here, such as a user whose keys were
  // all rejected.
  for (const auto& [id, r] : rights) m->UserRights[id] = r;
  return JsonAnswer(207, {{"status", status}});
}

// POST /api/message/{id}/add_key_proxy/ L {proxy_message, data, acl?}
Answer addProxy(Call& c) {
  MessageRecord* m = findMessage(c, c.Param(1));
  if (m == nullptr) return NotFoundModel("Message");
  // Without an acl member the link carries kDefaultRights.
  ProxyRecord p{.MessageId = m->Id, .CreatedById = c.Who.UserId, .Acl = kDefaultRights, .Created = NowText()};
  if (!ReadText(c.Body, "proxy_message", p.ProxyMessageId) || !ReadText(c.Body, "data", p.Data)) {
    return ErrorAnswer(400, "BAD_REQUEST", "a member has the wrong type");
  }
  // The body is fully read before the rights check, so a malformed body answers 400 even to a
  // caller with no rights.
  if (auto acl = c.Body.find("acl"); acl != c.Body.end() && !acl->is_null()) {
    auto r = ReadRights(*acl);
    if (!r) return ErrorAnswer(400, "BAD_REQUEST", "acl is not a rights record");
    p.Acl = *r;
  }
  const auto mine = RightsOf(c.State, *m, c.Who, c.LookupProxy, c.LookupGroup);
  if (!mine || !mine->Read || !mine->Forward) return ErrorAnswer(403, "NO_ACL", "read and forward needed");
  // A session cannot be its own proxy, and the proxy session must exist, though the caller need
  // not read it.
  if (p.ProxyMessageId == m->Id || !c.State.Messages.contains(p.ProxyMessageId)) return NotFoundModel("Message");
  if (p.Data.empty()) return ErrorAnswer(400, "BAD_REQUEST", "data is empty");
  // One link per proxy session: re-adding replaces the old link, including a revoked one, so the
  // new link is live again.
  std::erase_if(m->Proxies, [&](const ProxyRecord& old) { return old.ProxyMessageId == p.ProxyMessageId; });
  m->Proxies.push_back(p);
  return JsonAnswer(200, {{"status", "ok"}, {"proxy_message_key", ProxyRetrieved(p)}});
}

// Takes a user's (or group's) rights and keys away; false when it had none.
bool revokeUser(ServerState& state, MessageRecord& m, const std::string& userId) {
  // Only keys whose device is still found and belongs to userId are removed; a group has no
  // devices, so for a group id only the rights entry goes.
  bool had = m.UserRights.erase(userId) > 0;
  const auto before = m.Tokens.size();
  std::erase_if(m.Tokens, [&](const TokenRecord& t) {
    const DeviceRecord* d = state.FindDevice(t.DeviceId);
    return d != nullptr && d->UserId == userId;
  });
  // True when a rights entry or at least one key was removed.
  return had || m.Tokens.size() != before;
}

bool revokeProxy(MessageRecord& m, const std::string& proxyId) {
  for (ProxyRecord& p : m.Proxies) {
    // Only the first live link with that id is revoked; an already revoked link returns false,
    // reported as "not_found".
    if (p.ProxyMessageId == proxyId && !p.Revoked) {
      p.Revoked = true;
      p.RevokedDate = NowText();
      return true;
    }
  }
  return false;
}

// Same absent, null and array rules as readTokens, for a list of text ids.
bool readIds(const json& body, const char* key, std::vector<std::string>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// POST /api/message/{id}/revoke/ L {user_ids?, proxy_mk_ids?, revoke?}:
// the owner, or a user with the revoke right. "all" revokes every user and
// proxy, "others" every one but the caller's user.
Answer revoke(Call& c) {
  MessageRecord* m = findMessage(c, c.Param(1));
  if (m == nullptr) return NotFoundModel("Message");
  std::vector<std::string> users, proxies;
  std::string all;
  if (!readIds(c.Body, "user_ids", users) || !readIds(c.Body, "proxy_mk_ids", proxies) ||
      !ReadText(c.Body, "revoke", all)) {
    return ErrorAnswer(400, "BAD_REQUEST", "a member has the wrong type");
  }
  // "" means no bulk revocation; any value other than "all" or "others" is refused before anything
  // changes.
  if (!all.empty() && all != "all" && all != "others") return ErrorAnswer(400, "BAD_REQUEST", "unknown revoke");
  const auto mine = RightsOf(c.State, *m, c.Who, c.LookupProxy, c.LookupGroup);
  // The owner needs no rights entry, so the owner can still revoke after losing its own.
  if (m->OwnerId != c.Who.UserId && (!mine || !mine->Revoke)) return ErrorAnswer(403, "NO_ACL", "revoke needed");

  json userStatus = json::object(), proxyStatus = json::object();
  // A done item is "ok" (sharing), anything else is a failure text.
  for (const auto& id : users) userStatus[id] = revokeUser(c.State, *m, id) ? "ok" : "not_found";
  for (const auto& id : proxies) proxyStatus[id] = revokeProxy(*m, id) ? "ok" : "not_found";
  json allUsers = json::object(), allProxies = json::object();
  if (!all.empty()) {
    // A holder is any id with a rights entry or a key on a device still found; the set drops
    // duplicates.
    std::set<std::string> holders;
    for (const auto& [id, r] : m->UserRights) holders.insert(id);
    for (const auto& t : m->Tokens) {
      if (const DeviceRecord* d = c.State.FindDevice(t.DeviceId)) holders.insert(d->UserId);
    }
    for (const auto& id : holders) {
      // "others" spares the caller's own user, rights and keys alike; "all" removes the caller's
      // too, owner or not.
      if (all == "others" && id == c.Who.UserId) continue;
      if (revokeUser(c.State, *m, id)) allUsers[id] = "ok";
    }
    // Live proxy ids are gathered first and then revoked, so revoke_all lists exactly the links
    // that were live at this point.
    for (const auto& p : m->Proxies) {
      if (!p.Revoked) allProxies[p.ProxyMessageId] = "ok";
    }
    for (const auto& [id, s] : allProxies.items()) revokeProxy(*m, id);
  }
  return JsonAnswer(200, {{"user_ids", userStatus},
                          {"proxy_mk_ids", proxyStatus},
                          {"revoke_all", {{"user_ids", allUsers}, {"proxy_mk_ids", allProxies}}}});
}

}  // namespace

void AddMessageRoutes(ApiServer& server) {
  server.Route("POST", "/api/message/", Access::Session, createMessage);
  server.Route("POST", "/api/message/multiple_retrieve/", Access::Session, retrieveMultiple);
  server.Route("GET", "/api/message/([^/]+)/", Access::Session, retrieveMessage);
  server.Route("POST", "/api/message/([^/]+)/add_key/", Access::Session, addKeys);
  server.Route("POST", "/api/message/([^/]+)/add_key_proxy/", Access::Session, addProxy);
  server.Route("POST", "/api/message/([^/]+)/revoke/", Access::Session, revoke);
}

}  // namespace morva::fake_server
