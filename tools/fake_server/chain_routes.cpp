// Chains: extension by the session's user, paged listing, last hashes.
#include <nlohmann/json.hpp>

#include "fake_server/api_server.hpp"
#include "fake_server/chain_store.hpp"
#include "fake_server/routes.hpp"

namespace morva::fake_server {
namespace {

using json = nlohmann::json;

// POST /api/sigchain/add_transaction/ {transaction_data, integrity_check}:
// the first creation block of the user's pending first device (signed by
// itself), or a revocation of one of the user's active devices.
Answer addTransaction(Call& c) {
  // The user comes from the session, so a client can only extend its own chain.
  UserRecord* user = c.State.FindUser(c.Who.UserId);
  if (user == nullptr) return NotFoundModel("TovanUser");
  auto it = c.Body.find("transaction_data");
  if (it == c.Body.end()) return ErrorAnswer(400, "INVALID_SIGCHAIN_BLOCK", "transaction_data is missing");
  const json& block = *it;
  const json& operation = BlockOperation(block);
  std::string type, deviceId;
  ReadText(operation, "type", type);
  // The device is found through the block's own operation.device.id. The rules built below then
  // require the block to name that same device with its registered key hashes.
  if (operation.contains("device") && operation["device"].is_object()) ReadText(operation["device"], "id", deviceId);
  DeviceRecord* device = c.State.FindDevice(deviceId);
  // A device of another user is refused the same way as an unknown one.
  if (device == nullptr || device->UserId != user->Id) return ErrorAnswer(400, "UNKNOWN_DEVICE", "no such device");

  BlockRules rules{.Type = type,
                   .NamedDeviceId = device->Id,
                   .EncryptionKeyHash = device->EncryptionKeyHash,
                   .SigningKeyHash = device->SigningKeyHash};
  // A creation is accepted here only as the chain's first block, and it must be self-signed. The
  // signer must be the named pending device, verified with its own registered key, and that key
  // must appear in extras.pubkeys. A creation on a non-empty chain falls to the last branch.
  if (type == "creation" && user->Chain.empty()) {
    if (device->State != kDevicePending) return ErrorAnswer(400, "INVALID_SIGCHAIN_OPERATION", "device exists");
    rules.SignerDeviceId = device->Id;
    rules.SignerKey = device->SigningKey;
    rules.NeedsPublicKey = true;
  } else if (type == "revocation") {
    // A revocation sets no signer rules, so AppendBlock requires the signer to be some active
    // device of the user, which may be the revoked device itself.
    if (device->State != kDeviceActive) return ErrorAnswer(400, "INVALID_SIGCHAIN_OPERATION", "device not active");
  } else {
    return ErrorAnswer(400, "INVALID_SIGCHAIN_OPERATION", "operation not accepted here");
  }
  // Device state changes only after the block is appended; a refused block leaves the device as it
  // was.
  if (auto refused = AppendBlock(c.State, *user, block, rules)) return *refused;
  if (type == "creation") {
    device->State = kDeviceActive;
    device->Provisioned = true;  // the first device has nothing to catch up
  } else {
    device->State = kDeviceRevoked;
    // Drops every session of the revoked device, including the caller's own when it revoked
    // itself.
    std::erase_if(c.State.Sessions, [&](const auto& s) { return s.second.Who.DeviceId == device->Id; });
  }
  device->Updated = NowText();
  return JsonAnswer(200, {{"status", "ok"}});
}

// GET /api/sigchain/{user}/?page=N[&from=F]&page_size=S: blocks from
// position F on, in pages of min(S, the server's page size); the page count
// is written under "NbPage".
Answer retrieveChain(Call& c) {
  const UserRecord* user = c.State.FindUser(c.Param(1));
  if (user == nullptr) return NotFoundModel("TovanUser");
  const auto page = QueryInt(c.Request, "page", 1);
  const auto from = QueryInt(c.Request, "from", 0);
  const auto asked = QueryInt(c.Request, "page_size", 100);
  if (!page || !from || !asked || *page < 1 || *from < 0) return ErrorAnswer(400, "BAD_REQUEST", "bad paging");
  // Out-of-range sizes fall back to the server's page size. With ChainPageSize 50, page_size 0 or
  // 200 gives 50, while page_size 20 gives 20.
  const std::int64_t size = *asked <= 0 || *asked > c.State.ChainPageSize ? c.State.ChainPageSize : *asked;

  std::vector<const ChainEntry*> selected;
  // Filters by each entry's Position rather than its index, so from=3 on a five-block chain keeps
  // positions 3 and 4 before paging.
  for (const auto& e : user->Chain) {
    if (e.Position >= *from) selected.push_back(&e);
  }
  // Pages are counted over the filtered entries, not the whole chain.
  const PageSlice slice = Slice(static_cast<std::int64_t>(selected.size()), *page, size);
  json results = json::array();
  for (std::int64_t i = slice.First; i < slice.Last; ++i) {
    const ChainEntry& e = *selected[static_cast<std::size_t>(i)];
    results.push_back({{"created", e.Created}, {"hash", e.Hash}, {"position", e.Position}, {"transaction", e.Block}});
  }
  return JsonAnswer(200, {{"status", "ok"}, {"NbPage", slice.Pages}, {"results", results}});
}

// POST /api/sigchain/check_users/ {users}: the last hash of each known user.
Answer checkUsers(Call& c) {
  auto it = c.Body.find("users");
  if (it == c.Body.end() || !it->is_array()) return ErrorAnswer(400, "BAD_REQUEST", "users is not a list");
  json users = json::object();
  // Unknown ids are left out of the answer instead of failing the request; a repeated id just
  // writes the same key again.
  for (const auto& id : *it) {
    if (!id.is_string()) return ErrorAnswer(400, "BAD_REQUEST", "a user id is not a text");
    if (const UserRecord* u = c.State.FindUser(id.get<std::string>())) users[u->Id] = u->LastHash();
  }
  return JsonAnswer(200, {{"users", users}});
}

}  // namespace

void AddChainRoutes(ApiServer& server) {
  server.Route("POST", "/api/sigchain/add_transaction/", Access::Session, addTransaction);
  server.Route("POST", "/api/sigchain/check_users/", Access::Session, checkUsers);
  server.Route("GET", "/api/sigchain/([^/]+)/", Access::Session, retrieveChain);
}

}  // namespace morva::fake_server
