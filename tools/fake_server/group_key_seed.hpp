// Groups seeded directly in the fake API server's state (group creation
// through the SDK comes later): a group user with a real chain (its device's
// creation block and a "members" block, made by the library's block
// creation), key generations whose symmetric key is a session wrapped for
// every active device of every member, and the server's member list.
// group_key_routes.cpp serves their key generations and members.
#pragma once

#include <string>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "fake_server/api_server.hpp"
#include "utils/errors.hpp"

namespace morva::fake_server {

struct SeededGroup {
  std::string GroupId;
  std::string DeviceId;
  // The group device's keys as the chain names them now.
  asymkey::PrivateKey EncryptionKey;
  asymkey::PrivateKey SigningKey;
};

// A group of `members` (user ids; the server's list and the chain's members
// block both hold them, none admin) with one key generation for `encryption`
// and `signing`.
Result<SeededGroup> SeedGroup(ApiServer& server, const std::vector<std::string>& members,
                              const asymkey::PrivateKey& encryption, const asymkey::PrivateKey& signing);

// A new key generation. With `inChain`, the group device renews its keys in
// the chain to these keys first; without it the server hands out keys the
// chain does not name (a lying server).
Status SeedGroupGeneration(ApiServer& server, SeededGroup& group, const asymkey::PrivateKey& encryption,
                           const asymkey::PrivateKey& signing, bool inChain = true);

}  // namespace morva::fake_server
