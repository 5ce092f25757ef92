// Helpers shared by the storage tests: temporary directories and RSA keys made
// once per test program.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "sdk/storage/models_json.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "support/temp_dir.hpp"

namespace morva::sdk::testing {

struct TempDir : morva::testing::TempDir {
  TempDir() : morva::testing::TempDir("morva-storage") {}
};

// 1024-bit keys, generated once for the whole program.
inline const asymkey::PrivateKey& TestKey(std::size_t i) {
  static const std::vector<asymkey::PrivateKey> keys = [] {
    std::vector<asymkey::PrivateKey> out;
    for (int n = 0; n < 4; ++n) out.push_back(asymkey::Generate(1024).value());
    return out;
  }();
  return keys.at(i);
}

// A current device "d1" of user "u1" with test keys 0 (signing) and 1
// (encryption), nothing else set.
inline currentDevice TestCurrentDevice() {
  currentDevice d;
  d.UserId = "u1";
  d.DeviceId = "d1";
  d.SigningPrivateKey = TestKey(0);
  d.EncryptionPrivateKey = TestKey(1);
  return d;
}

// A chain block with made-up hashes and signature: the creation of device
// `deviceId` (`key` in its extras), or a change of the member list.
inline sigchain::Block TestBlock(bool creation, const std::string& deviceId, std::string key,
                                 std::vector<std::string> members) {
  sigchain::Block b;
  b.Transaction.Signer = {"self", deviceId};
  b.Transaction.Position = creation ? 0 : 1;
  b.Transaction.PreviousHash = creation ? "" : "ph";
  b.Transaction.CreatedAt = 1700000000;
  b.Transaction.ExpireAt = creation ? 1800000000 : 0;
  b.Transaction.Operation.Type = creation ? "creation" : "members";
  if (creation) {
    b.Transaction.Operation.Device = sigchain::SigchainDevice{deviceId, "eh", "sh"};
    b.Extras.PublicKeys = {std::move(key)};
  } else {
    b.Transaction.Operation.Members = std::move(members);
  }
  b.Signature = {"2", "h", "c2ln"};
  return b;
}

inline symmetric_key::SymKey TestSymKey() { return symmetric_key::Generate().value(); }

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline encryptionSessionCacheEntry CacheEntry(std::string b64, Time when, int flow, std::string group,
                                              std::string proxy, std::string symEncKeyId) {
  encryptionSessionCacheEntry e;
  e.B64SerializedSymKey.assign(b64.data(), b64.size());
  e.SerializationDate = when;
  e.RetrievalDetails.Flow = flow;
  e.RetrievalDetails.GroupId = std::move(group);
  e.RetrievalDetails.ProxySessionId = std::move(proxy);
  e.RetrievalDetails.SymEncKeyId = std::move(symEncKeyId);
  return e;
}

// The cache store as the general writer puts it: one object dumped at once.
inline std::string GeneralCacheStoreText(const encryptionSessionsMap& m) {
  nlohmann::ordered_json obj = nlohmann::ordered_json::object();
  for (const auto& [key, e] : m) obj[key] = ToJSON(e).value();
  return obj.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

inline unsigned ModeOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0xFFFFFFFFu;
  return st.st_mode & 07777;
}

}  // namespace morva::sdk::testing
