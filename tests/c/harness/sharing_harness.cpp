/*
 * Exposes a stateful fake API server to C tests through extern "C" functions that all reach one
 * process-wide Harness held by harness(). sharing_harness_start builds the server and seeds four
 * users. For each user it writes the user's current device into a file database under dir,
 * encrypted with the decoded 64-byte key, and only then publishes the harness. The other functions
 * read user ids, mint factor tokens, count requests or queue faults on that same server, so they
 * belong between start and stop. Stop destroys the harness, which ends the life of every URL and
 * user-id string handed out.
 */
#include "sharing_harness.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fake_server/api_server.hpp"
#include "fake_server/seed.hpp"
#include "sdk/storage/file_storage.hpp"
#include "sharing_harness_server.hpp"
#include "startup/startup.hpp"
#include "support/seed_device.hpp"

namespace {

// Owns the server and the seeded users for one start-to-stop span. url keeps the base URL alive so
// that its c_str() can be handed to C.
struct Harness {
  morva::fake_server::ApiServer server;
  std::vector<morva::fake_server::SeededUser> users;
  std::string url;
};

// A function-local static, so the slot exists from first use. Start fills it and stop resets it to
// empty.
std::unique_ptr<Harness>& harness() {
  static std::unique_ptr<Harness> h;
  return h;
}

}  // namespace

extern "C" const char* sharing_harness_start(const char* dir, const unsigned char* key) {
  using namespace morva;
  EnsureStarted();
  auto h = std::make_unique<Harness>();
  // The letters 'A' to 'D' give four users in order, so users[i] belongs to letter 'A' + i, which
  // sharing_harness_user relies on.
  for (char letter = 'A'; letter <= 'D'; ++letter) {
    auto user = fake_server::SeedUser(h->server, {.DisplayName = std::string("user ") + letter});
    // Every failure returns NULL before the slot is assigned, so the partly built h is destroyed
    // and any harness already published stays in place.
    if (!user) return nullptr;
    const std::string path = (std::filesystem::path(dir) / std::string(1, letter)).string();
    auto symKey = symmetric_key::Decode(ByteView(key, 64));
    if (!symKey) return nullptr;
    sdk::FileStorage db(std::move(*symKey), path);
    sdk::currentDeviceStorage store;
    sdk::testing::SeedCurrentDevice(store, user->CurrentDevice());
    // The three steps short-circuit, so the first one to fail ends start with NULL; the database
    // is closed before the next letter is seeded.
    if (!db.initialize() || !db.writeCurrentDevice(store) || !db.close()) return nullptr;
    h->users.push_back(std::move(*user));
  }
  // The URL is stored in the harness before the move, so the returned pointer stays valid until
  // stop.
  h->url = h->server.BaseURL();
  harness() = std::move(h);
  return harness()->url.c_str();
}

extern "C" const char* sharing_harness_user(char which) {
  const auto i = static_cast<std::size_t>(which - 'A');
  // No started harness, or a letter outside the seeded ones, gets a fixed id instead of an index.
  // For example, 'E' gives i = 4, which is past the four users; a letter below 'A' would wrap i to
  // a huge unsigned value.
  if (!harness() || which < 'A' || i >= harness()->users.size()) return "f0000000-0000-4000-8000-000000000001";
  return harness()->users[i].UserId.c_str();
}

extern "C" char* sharing_harness_factor_jwt(const char* factorType, const char* factorValue) {
  return sharing_harness_factor_jwt_for(factorType, factorValue, 3600);
}

extern "C" char* sharing_harness_factor_jwt_for(const char* factorType, const char* factorValue,
                                                long long lifetimeSeconds) {
  const std::string jwt = harness()->server.MintFactorJWT(factorType, factorValue, lifetimeSeconds);
  // The result is copied into malloc memory so the C caller can release it with free(); it is NULL
  // if the allocation fails.
  char* out = static_cast<char*>(std::malloc(jwt.size() + 1));
  if (out != nullptr) std::memcpy(out, jwt.c_str(), jwt.size() + 1);
  return out;
}

extern "C" size_t sharing_harness_requests(const char* method, const char* pattern) {
  return harness()->server.RequestCount(method, pattern);
}

// Destroys the server and users, so strings returned by start and sharing_harness_user are no
// longer valid.
extern "C" void sharing_harness_stop(void) { harness().reset(); }

morva::fake_server::ApiServer& sharing_harness_server() { return harness()->server; }

// ---- re-encryption

extern "C" void sharing_harness_hold_provisioning(int hold) { harness()->server.HoldProvisioning(hold != 0); }

extern "C" void sharing_harness_set_provisioned(const char* deviceId, int provisioned) {
  harness()->server.SetDeviceProvisioned(deviceId, provisioned != 0);
}

extern "C" void sharing_harness_queue_error(const char* method, const char* pattern, int status, const char* code,
                                            int count) {
  harness()->server.Queue(method, pattern, morva::fake_server::ApiServer::Error(status, code), count);
}

extern "C" void sharing_harness_set_missing_keys_page_size(int n) { harness()->server.SetMissingKeysPageSize(n); }
