// Users, groups and their chains served through the authenticated routes of
// the fake API server (chain pages, search, users
// check, group key generations, group members, direct message keys). Chains
// are made by the library's own block creation, so every block is real and
// signed; a test breaks the state it is about and nothing else.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "fake_server/api_server.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "sdk/storage/models.hpp"
#include "symmetric_key/symmetric_key.hpp"

namespace morva::fake_server {

// 1024-bit keys made once per process (a failed generation aborts).
const asymkey::PrivateKey& PoolKey(std::size_t i);
inline constexpr std::size_t kKeyPool = 16;

struct DirDevice {
  std::string Id;
  asymkey::PrivateKey Encryption;
  asymkey::PrivateKey Signing;
  std::string State = "A";
};

struct DirUser {
  std::string Id;
  bool IsGroup = false;
  bool TeamDisabled = false;
  std::vector<sigchain::Block> Chain;
  std::vector<DirDevice> Devices;
  // Group only.
  struct Generation {
    std::string MessageId;
    std::string EncryptedEncryptionKey;
    std::string EncryptedSigningKey;
    std::int64_t Expiry = 0;
  };
  std::vector<Generation> Generations;
  std::vector<std::pair<std::string, bool>> Members;  // id, is admin
};

class Directory {
 public:
  explicit Directory(ApiServer& server);

  // A user with one device whose keys are pool keys k and k+1 (a creation
  // block signed by itself); the device can log in.
  void AddUser(const std::string& userId, const std::string& deviceId, std::size_t k);
  // A new device, created in the chain by the user's first device.
  void AddDevice(const std::string& userId, const std::string& deviceId, std::size_t k);
  // The device renews its keys to pool keys k and k+1.
  void Renew(const std::string& userId, const std::string& deviceId, std::size_t k);
  // A group: its device with pool keys k, k+1, a members block, and a first
  // key generation wrapped for every device of every member.
  void AddGroup(const std::string& groupId, const std::string& deviceId, std::size_t k,
                const std::vector<std::string>& members);
  // A new generation (pool keys k, k+1); `inChain` also renews the group
  // device's keys in the chain (a server that lies leaves it out).
  void AddGeneration(const std::string& groupId, std::size_t k, bool inChain = true);
  // Replaces the server's member list (the chain is left as it is).
  void SetServerMembers(const std::string& groupId, std::vector<std::pair<std::string, bool>> members);

  // Direct access (the lock is not held: use between requests only).
  DirUser& User(const std::string& id) { return users_.at(id); }
  // This device's identity, for an instance acting as `userId`.
  sdk::currentDevice Identity(const std::string& userId, const std::string& deviceId) const;

  // Requests seen on a path pattern (RE2 full match) since the journal was cleared.
  std::size_t Count(ApiServer& server, const std::string& method, const std::string& pathPattern) const;

 private:
  struct Message {
    std::string GroupId;
    std::map<std::string, std::pair<std::string, std::string>> Tokens;  // device id -> token, key hash
  };
  sigchain::Block sign(DirUser& user, sigchain::CreateTransactionOptions o);
  std::string wrapForMembers(const std::string& groupId, const symmetric_key::SymKey& key);

  ApiServer& server_;
  mutable std::mutex mu_;
  std::map<std::string, DirUser> users_;
  std::map<std::string, Message> messages_;
  std::int64_t clock_;
  int nextMessage_ = 1;
};

}  // namespace morva::fake_server
