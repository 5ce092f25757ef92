// Seeding the fake API server with users made the way the library makes them:
// a user with its first device and a real first chain block created by
// sigchain::CreateSigchainTransaction (and checked by the server like any
// block it receives). A test then installs the device in an SDK instance:
//
//   auto alice = fake_server::SeedUser(server);            // 1024-bit keys
//   SeedCurrentDevice(*state, alice->CurrentDevice());  // tests/support/seed_device.hpp
//
// or imports alice->ExportIdentity() through the identity import.
#pragma once

#include <optional>
#include <string>

#include "asymkey/asymkey.hpp"
#include "fake_server/api_server.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "sdk/storage/models.hpp"
#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::fake_server {

struct SeedOptions {
  std::string DisplayName = "seeded user";
  std::string DeviceName = "seeded device";
  // The device's keys; 1024-bit keys are generated for those not given.
  std::optional<asymkey::PrivateKey> EncryptionKey;
  std::optional<asymkey::PrivateKey> SigningKey;
  // Fixed ids (lower-case UUIDs); random ones when empty.
  std::string UserId;
  std::string DeviceId;
};

// One seeded device of a user, with what a test needs to act as it.
struct SeededUser {
  std::string UserId;
  std::string DeviceId;
  asymkey::PrivateKey EncryptionKey;
  asymkey::PrivateKey SigningKey;
  // The block that created this device in the user's chain.
  sigchain::Block Block;

  // The current-device record of an instance logged in as this device
  // (empty old-key lists, expiry from the block).
  sdk::currentDevice CurrentDevice() const;
  // The exported identity of this device (BSON bytes).
  Result<SecureBytes> ExportIdentity() const;
};

// A new user with one active device, its chain holding the device's
// creation block at position 0.
Result<SeededUser> SeedUser(ApiServer& server, const SeedOptions& options = {});

// Another active device of `owner`'s user: a creation block at the next
// position, signed by `owner`'s device.
Result<SeededUser> AddSeededDevice(ApiServer& server, const SeededUser& owner, const SeedOptions& options = {});

// The device renews its keys to `encryption` and `signing`: a renewal block
// signed by the device's current key, checked by the server like one it
// receives. `device` then holds the new keys.
Status RenewSeededDevice(ApiServer& server, SeededUser& device, const asymkey::PrivateKey& encryption,
                         const asymkey::PrivateKey& signing);

}  // namespace morva::fake_server
