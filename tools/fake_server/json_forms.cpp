/*
 * Turns device, token and proxy records into the JSON objects the fake server's answers carry, and
 * reads a rights object back from a request body. Both device forms pass keys through keyValue, so
 * a key the server lacks shows as null rather than "". ReadRights is where a three-flag rights
 * record from a request is validated.
 */
#include "fake_server/json_forms.hpp"

namespace morva::fake_server {

using json = nlohmann::json;

namespace {
// A key text; null for a key the server does not hold.
json keyValue(const std::string& k) { return k.empty() ? json(nullptr) : json(k); }
}  // namespace

json SerializedDevice(const DeviceRecord& d) {
  return {{"device_name", d.Name},
          {"id", d.Id},
          {"encryption_pub_key", keyValue(d.EncryptionKey)},
          {"signing_pub_key", keyValue(d.SigningKey)},
          {"state", d.State},
          {"created", d.Created},
          {"updated", d.Updated}};
}

json ApiDevice(const DeviceRecord& d) {
  return {{"id", d.Id},
          {"encryption_pub_key", keyValue(d.EncryptionKey)},
          {"signing_pub_key", keyValue(d.SigningKey)},
          {"state", d.State},
          {"created", d.Created},
          {"updated", d.Updated}};
}

json TokenRetrieved(const TokenRecord& t) {
  return {{"key_id", t.DeviceId}, {"token", t.Token}, {"created_for_key_hash", t.KeyHash}};
}

json ProxyRetrieved(const ProxyRecord& p) {
  json out = {{"created", p.Created},
              {"created_by_id", p.CreatedById},
              {"message_id", p.MessageId},
              {"proxy_message_id", p.ProxyMessageId},
              {"data", p.Data},
              {"revoked", p.Revoked},
              {"acl_read", p.Acl.Read},
              {"acl_forward", p.Acl.Forward},
              {"acl_revoke", p.Acl.Revoke}};
  // revoked_date appears only once revokeProxy has stamped the link, so the form of a live link
  // has no such member.
  if (!p.RevokedDate.empty()) out["revoked_date"] = p.RevokedDate;
  return out;
}

std::optional<Rights> ReadRights(const json& v) {
  if (!v.is_object()) return std::nullopt;
  Rights r;
  // All three flags must be present and boolean: one missing, or a string "true", gives nullopt,
  // while extra members are ignored.
  for (auto [key, out] :
       {std::pair{"read", &r.Read}, std::pair{"forward", &r.Forward}, std::pair{"revoke", &r.Revoke}}) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_boolean()) return std::nullopt;
    *out = it->get<bool>();
  }
  return r;
}

}  // namespace morva::fake_server
