#include "fake_server/contacts_directory.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include <chrono>
#include <cstdlib>

#include "symmetric_key/symmetric_key.hpp"
#include "utils/encoding.hpp"

namespace morva::fake_server {


const asymkey::PrivateKey& PoolKey(std::size_t i) {
  static const std::vector<asymkey::PrivateKey> pool = [] {
    std::vector<asymkey::PrivateKey> keys;
    for (std::size_t k = 0; k < kKeyPool; ++k) {
      auto key = asymkey::Generate(1024);
      if (!key) std::abort();
      keys.push_back(std::move(*key));
    }
    return keys;
  }();
  return pool.at(i);
}

namespace {

Answer json(int status, const nlohmann::ordered_json& body) { return Answer{.Status = status, .Body = body.dump()}; }

std::int64_t queryInt(const RecordedRequest& r, const char* name, std::int64_t fallback) {
  auto v = r.QueryParam(name);
  return v && !v->empty() ? std::stoll(*v) : fallback;
}

// The id in "/api/<family>/<id>/...".
std::string pathId(const RecordedRequest& r) {
  std::size_t start = 0;
  for (int slash = 0; slash < 3; ++slash) start = r.Path.find('/', start) + 1;
  return r.Path.substr(start, r.Path.find('/', start) - start);
}

}  // namespace

Directory::Directory(ApiServer& server)
    : server_(server),
      clock_(std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                 .count() -
             1'000'000) {
  server.HandleAuthenticated("GET", "/api/sigchain/([^/]+)/", [this](const RecordedRequest& r, const SessionInfo&) {
    std::lock_guard guard(mu_);
    auto it = users_.find(pathId(r));
    if (it == users_.end()) return ApiServer::Error(404, "NOT_FOUND");
    const auto& chain = it->second.Chain;
    const std::int64_t page = queryInt(r, "page", 1);
    const std::int64_t size = queryInt(r, "page_size", 100);
    const std::int64_t from = std::min<std::int64_t>(queryInt(r, "from", 0), static_cast<std::int64_t>(chain.size()));
    const std::int64_t n = static_cast<std::int64_t>(chain.size()) - from;
    nlohmann::ordered_json results = nlohmann::ordered_json::array();
    for (std::int64_t i = from + (page - 1) * size; i < from + page * size && i < from + n; ++i) {
      results.push_back({{"hash", chain[i].Signature.Hash}, {"position", i},
                         {"transaction", sigchain::ToJSON(chain[static_cast<std::size_t>(i)])}});
    }
    return json(200, {{"status", "ok"}, {"nbPage", (n + size - 1) / size}, {"results", results}});
  });
  server.HandleAuthenticated("POST", "/api/user/search/", [this](const RecordedRequest& r, const SessionInfo&) {
    const auto body = nlohmann::json::parse(r.Body);
    std::lock_guard guard(mu_);
    auto it = users_.find(body.at("value").get<std::string>());
    if (it == users_.end()) return json(404, {{"model", "TovanUser"}});
    const DirUser& u = it->second;
    nlohmann::ordered_json keys = nlohmann::ordered_json::array();
    for (const auto& d : u.Devices) {
      keys.push_back({{"id", d.Id},
                      {"encryption_pub_key", d.Encryption.Public().ToB64()},
                      {"signing_pub_key", d.Signing.Public().ToB64()},
                      {"state", d.State}});
    }
    return json(200, {{"user", u.Id},
                      {"user_team_disabled", u.TeamDisabled},
                      {"sigchain_last_hash", u.Chain.empty() ? "" : u.Chain.back().Signature.Hash},
                      {"display_name", "user"},
                      {"status", "ok"},
                      {"is_group", u.IsGroup},
                      {"keys", keys}});
  });
  server.HandleAuthenticated("POST", "/api/sigchain/check_users/",
                             [this](const RecordedRequest& r, const SessionInfo&) {
                               const auto body = nlohmann::json::parse(r.Body);
                               std::lock_guard guard(mu_);
                               nlohmann::ordered_json users = nlohmann::ordered_json::object();
                               for (const auto& id : body.at("users")) {
                                 auto it = users_.find(id.get<std::string>());
                                 if (it != users_.end() && !it->second.Chain.empty()) {
                                   users[it->first] = it->second.Chain.back().Signature.Hash;
                                 }
                               }
                               return json(200, {{"users", users}});
                             });
  server.HandleAuthenticated(
      "GET", "/api/group/([^/]+)/groupdevices/", [this](const RecordedRequest& r, const SessionInfo&) {
        std::lock_guard guard(mu_);
        auto it = users_.find(pathId(r));
        if (it == users_.end()) return ApiServer::Error(404, "NOT_FOUND");
        const auto& gens = it->second.Generations;
        std::size_t start = 0;
        if (auto after = r.QueryParam("after_message"); after && !after->empty()) {
          for (std::size_t i = 0; i < gens.size(); ++i) {
            if (gens[i].MessageId == *after) start = i + 1;
          }
        }
        nlohmann::ordered_json results = nlohmann::ordered_json::array();
        for (std::size_t i = start; i < gens.size(); ++i) {
          results.push_back({{"generated_by_user_id", it->first},
                             {"group_id", it->first},
                             {"message_id", gens[i].MessageId},
                             {"encrypted_encryption_privkey", gens[i].EncryptedEncryptionKey},
                             {"encrypted_signing_privkey", gens[i].EncryptedSigningKey},
                             {"key_expiration_date", gens[i].Expiry}});
        }
        return json(200, {{"status", "ok"}, {"nbPage", 1}, {"results", results}});
      });
  server.HandleAuthenticated("GET", "/api/group/([^/]+)/members/",
                             [this](const RecordedRequest& r, const SessionInfo&) {
                               std::lock_guard guard(mu_);
                               auto it = users_.find(pathId(r));
                               if (it == users_.end()) return ApiServer::Error(404, "NOT_FOUND");
                               nlohmann::ordered_json results = nlohmann::ordered_json::array();
                               for (const auto& [id, admin] : it->second.Members) {
                                 results.push_back({{"display_name", ""}, {"id", id}, {"is_admin", admin}});
                               }
                               return json(200, {{"results", results}, {"status", "ok"}, {"nbPage", 1}});
                             });
  server.HandleAuthenticated("GET", "/api/message/([^/]+)/", [this](const RecordedRequest& r, const SessionInfo& who) {
    std::lock_guard guard(mu_);
    auto it = messages_.find(pathId(r));
    if (it == messages_.end()) return Answer{.Status = 404, .Body = R"({"model":"Message"})"};
    nlohmann::ordered_json tokens = nlohmann::ordered_json::array();
    if (auto t = it->second.Tokens.find(who.DeviceId); t != it->second.Tokens.end()) {
      tokens.push_back({{"key_id", t->first}, {"token", t->second.first}, {"created_for_key_hash", t->second.second}});
    }
    return json(200, {{"owner", ""}, {"meta_data", ""}, {"token", tokens}, {"group", ""}});
  });
}

sigchain::Block Directory::sign(DirUser& user, sigchain::CreateTransactionOptions o) {
  o.CreatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(clock_ += 10));
  o.Position = static_cast<std::int64_t>(user.Chain.size());
  o.PreviousHash = user.Chain.empty() ? "" : user.Chain.back().Signature.Hash;
  auto block = sigchain::CreateSigchainTransaction(o);
  if (!block) std::abort();  // the directory's own keys: cannot fail
  user.Chain.push_back(*block);
  return *block;
}

void Directory::AddUser(const std::string& userId, const std::string& deviceId, std::size_t k) {
  std::lock_guard guard(mu_);
  DirUser& u = users_[userId];
  u.Id = userId;
  DirDevice d{deviceId, PoolKey(k), PoolKey(k + 1)};
  sign(u, {.Type = std::string(sigchain::TypeCreation), .EncryptionKey = d.Encryption.Public(),
           .SigningKey = d.Signing.Public(), .DeviceId = deviceId, .SignerDeviceId = deviceId,
           .SigningPrivateKey = d.Signing});
  u.Devices.push_back(d);
  server_.SeedDevice(userId, deviceId, d.Signing.Public());
}

void Directory::AddDevice(const std::string& userId, const std::string& deviceId, std::size_t k) {
  std::lock_guard guard(mu_);
  DirUser& u = users_.at(userId);
  DirDevice d{deviceId, PoolKey(k), PoolKey(k + 1)};
  sign(u, {.Type = std::string(sigchain::TypeCreation), .EncryptionKey = d.Encryption.Public(),
           .SigningKey = d.Signing.Public(), .DeviceId = deviceId, .SignerDeviceId = u.Devices.front().Id,
           .SigningPrivateKey = u.Devices.front().Signing});
  u.Devices.push_back(d);
  server_.SeedDevice(userId, deviceId, d.Signing.Public());
}

void Directory::Renew(const std::string& userId, const std::string& deviceId, std::size_t k) {
  std::lock_guard guard(mu_);
  DirUser& u = users_.at(userId);
  for (auto& d : u.Devices) {
    if (d.Id != deviceId) continue;
    sign(u, {.Type = std::string(sigchain::TypeRenewal), .EncryptionKey = PoolKey(k).Public(),
             .SigningKey = PoolKey(k + 1).Public(), .DeviceId = deviceId, .SignerDeviceId = deviceId,
             .SigningPrivateKey = d.Signing});
    d.Encryption = PoolKey(k);
    d.Signing = PoolKey(k + 1);
    server_.SeedDevice(userId, deviceId, d.Signing.Public());
  }
}

std::string Directory::wrapForMembers(const std::string& groupId, const symmetric_key::SymKey& key) {
  const std::string id = fmt::format("aaaaaaaa-0000-4000-8000-{:012d}", nextMessage_++);
  Message m;
  const SecureBytes plain = key.Encode();
  for (const auto& [member, admin] : users_.at(groupId).Members) {
    auto it = users_.find(member);
    if (it == users_.end()) continue;
    for (const auto& d : it->second.Devices) {
      auto wrapped = d.Encryption.Public().Encrypt(plain);
      if (!wrapped) std::abort();
      m.Tokens[d.Id] = {utils::B64toS64(utils::Base64Encode(*wrapped)), d.Encryption.Public().GetHash()};
    }
  }
  messages_[id] = std::move(m);
  return id;
}

void Directory::AddGroup(const std::string& groupId, const std::string& deviceId, std::size_t k,
                         const std::vector<std::string>& members) {
  {
    std::lock_guard guard(mu_);
    DirUser& g = users_[groupId];
    g.Id = groupId;
    g.IsGroup = true;
    DirDevice d{deviceId, PoolKey(k), PoolKey(k + 1)};
    sign(g, {.Type = std::string(sigchain::TypeCreation), .EncryptionKey = d.Encryption.Public(),
             .SigningKey = d.Signing.Public(), .DeviceId = deviceId, .SignerDeviceId = deviceId,
             .SigningPrivateKey = d.Signing});
    sign(g, {.Type = std::string(sigchain::TypeMembers), .Members = members, .DeviceId = "",
             .SignerDeviceId = deviceId, .SigningPrivateKey = d.Signing});
    g.Devices.push_back(d);
    for (const auto& m : members) g.Members.emplace_back(m, false);
  }
  AddGeneration(groupId, k, false);
}

void Directory::AddGeneration(const std::string& groupId, std::size_t k, bool inChain) {
  std::lock_guard guard(mu_);
  DirUser& g = users_.at(groupId);
  DirDevice& d = g.Devices.front();
  if (inChain) {
    sign(g, {.Type = std::string(sigchain::TypeRenewal), .EncryptionKey = PoolKey(k).Public(),
             .SigningKey = PoolKey(k + 1).Public(), .DeviceId = d.Id, .SignerDeviceId = d.Id,
             .SigningPrivateKey = d.Signing});
    d.Encryption = PoolKey(k);
    d.Signing = PoolKey(k + 1);
  }
  auto key = symmetric_key::Generate();
  if (!key) std::abort();
  auto enc = key->Encrypt(PoolKey(k).Encode());
  auto sig = key->Encrypt(PoolKey(k + 1).Encode());
  if (!enc || !sig) std::abort();
  DirUser::Generation gen;
  gen.MessageId = wrapForMembers(groupId, *key);
  gen.EncryptedEncryptionKey = utils::Base64Encode(*enc);
  gen.EncryptedSigningKey = utils::Base64Encode(*sig);
  gen.Expiry = clock_ + 1'000'000 + static_cast<std::int64_t>(g.Generations.size());
  g.Generations.push_back(std::move(gen));
}

void Directory::SetServerMembers(const std::string& groupId, std::vector<std::pair<std::string, bool>> members) {
  std::lock_guard guard(mu_);
  users_.at(groupId).Members = std::move(members);
}

sdk::currentDevice Directory::Identity(const std::string& userId, const std::string& deviceId) const {
  std::lock_guard guard(mu_);
  sdk::currentDevice out;
  for (const auto& d : users_.at(userId).Devices) {
    if (d.Id != deviceId) continue;
    out.UserId = userId;
    out.DeviceId = deviceId;
    out.EncryptionPrivateKey = d.Encryption;
    out.SigningPrivateKey = d.Signing;
  }
  return out;
}

std::size_t Directory::Count(ApiServer& server, const std::string& method, const std::string& pathPattern) const {
  const RE2 pattern(pathPattern);
  std::size_t n = 0;
  for (const auto& r : server.journal().All()) {
    if (r.Method == method && RE2::FullMatch(r.Path, pattern)) ++n;
  }
  return n;
}

}  // namespace morva::fake_server
