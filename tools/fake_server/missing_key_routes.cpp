// Keys a user's new device lacks: the sessions the user reads whose key is
// wrapped for another of its devices and not for this one.
#include <nlohmann/json.hpp>

#include "fake_server/api_server.hpp"
#include "fake_server/message_access.hpp"
#include "fake_server/routes.hpp"
#include "utils/encoding.hpp"

namespace morva::fake_server {
namespace {

using json = nlohmann::json;

struct Missing {
  std::string MessageId;
  const TokenRecord* Token;  // a key of another device of the user
};

// Sessions, in id order, that `device` lacks; the key handed out is the one
// of `preferred` (the caller's device) when it has one.
std::vector<Missing> missingFor(const ServerState& state, const DeviceRecord& device, const std::string& preferred) {
  std::vector<Missing> out;
  for (const auto& [id, m] : state.Messages) {
    auto rights = m.UserRights.find(device.UserId);
    if (rights == m.UserRights.end() || !rights->second.Read || m.TokenFor(device.Id) != nullptr) continue;
    const TokenRecord* token = m.TokenFor(preferred);
    for (auto it = m.Tokens.rbegin(); token == nullptr && it != m.Tokens.rend(); ++it) {
      const DeviceRecord* d = state.FindDevice(it->DeviceId);
      if (d != nullptr && d->UserId == device.UserId) token = &*it;
    }
    if (token != nullptr) out.push_back({id, token});
  }
  return out;
}

DeviceRecord* ownDevice(Call& c) {
  DeviceRecord* d = c.State.FindDevice(c.Param(1));
  return d != nullptr && d->UserId == c.Who.UserId ? d : nullptr;
}

// GET /api/device/{id}/missing_encrypted_message_keys/?page=N&error_if_not_provisioned=B
// One page of {message_id, token (S64 form), created_for_key_hash}; the
// page count under "nb_page". A device not provisioned yet answers 406
// "DEVICE_NOT_PROVISIONED_YET" when asked to, else an empty page.
Answer missingKeys(Call& c) {
  const DeviceRecord* d = ownDevice(c);
  if (d == nullptr) return NotFoundModel("Device");
  const auto page = QueryInt(c.Request, "page", 1);
  if (!page || *page < 1) return ErrorAnswer(400, "BAD_REQUEST", "bad page");
  if (!d->Provisioned || d->State != kDeviceActive) {
    if (c.Request.QueryParam("error_if_not_provisioned").value_or("") == "true") {
      return ErrorAnswer(406, "DEVICE_NOT_PROVISIONED_YET", "the device is not provisioned yet");
    }
    return JsonAnswer(200, {{"nb_page", 0}, {"data", json::array()}});
  }
  const auto missing = missingFor(c.State, *d, c.Who.DeviceId);
  const std::int64_t size = c.State.MissingKeysPageSize;
  const PageSlice slice = Slice(static_cast<std::int64_t>(missing.size()), *page, size);
  json data = json::array();
  for (std::int64_t i = slice.First; i < slice.Last; ++i) {
    const Missing& k = missing[static_cast<std::size_t>(i)];
    data.push_back({{"message_id", k.MessageId},
                    {"token", utils::B64toS64(k.Token->Token)},
                    {"created_for_key_hash", k.Token->KeyHash}});
  }
  return JsonAnswer(200, {{"nb_page", slice.Pages}, {"data", data}});
}

// POST /api/device/{id}/add_encrypted_message_keys/ {keys: [{message_id,
// created_for_key_hash, token}]}: keys for sessions the user reads, wrapped
// for the device's current encryption key (hash and RSA block size checked);
// each refused key is listed under "errors", each stored one under "success".
Answer addMissingKeys(Call& c) {
  const DeviceRecord* d = ownDevice(c);
  if (d == nullptr) return NotFoundModel("Device");
  auto keys = c.Body.find("keys");
  if (keys == c.Body.end() || !keys->is_array()) return ErrorAnswer(400, "BAD_REQUEST", "keys is not a list");
  json success = json::array(), errors = json::array();
  for (const auto& k : *keys) {
    std::string messageId, hash, token;
    if (!k.is_object() || !ReadText(k, "message_id", messageId) || !ReadText(k, "created_for_key_hash", hash) ||
        !ReadText(k, "token", token)) {
      return ErrorAnswer(400, "BAD_REQUEST", "a key is malformed");
    }
    auto m = c.State.Messages.find(messageId);
    const bool reads = m != c.State.Messages.end() && m->second.UserRights.contains(d->UserId) &&
                       m->second.UserRights.at(d->UserId).Read;
    if (!reads || !CheckWrappedToken(c.State, d->Id, hash, token).empty()) {
      errors.push_back(messageId);
      continue;
    }
    m->second.Tokens.push_back(TokenRecord{d->Id, hash, token});
    success.push_back(messageId);
  }
  return JsonAnswer(200, {{"success", success}, {"errors", errors}});
}

// GET /api/device/devices_missing_keys/: the user's active devices that lack
// at least one key, each with its count.
Answer devicesMissingKeys(Call& c) {
  json devices = json::object();
  for (const DeviceRecord* d : c.State.DevicesOf(c.Who.UserId)) {
    if (d->State != kDeviceActive) continue;
    const auto n = missingFor(c.State, *d, c.Who.DeviceId).size();
    if (n > 0) devices[d->Id] = {{"nb_missing", n}};
  }
  return JsonAnswer(200, {{"devices_missing_keys", devices}});
}

}  // namespace

void AddMissingKeyRoutes(ApiServer& server) {
  server.Route("GET", "/api/device/devices_missing_keys/", Access::Session, devicesMissingKeys);
  server.Route("GET", "/api/device/([^/]+)/missing_encrypted_message_keys/", Access::Session, missingKeys);
  server.Route("POST", "/api/device/([^/]+)/add_encrypted_message_keys/", Access::Session, addMissingKeys);
}

}  // namespace morva::fake_server
