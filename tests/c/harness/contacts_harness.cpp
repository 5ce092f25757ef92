#include "contacts_harness.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "fake_server/api_server.hpp"
#include "fake_server/seed.hpp"
#include "sdk/storage/file_storage.hpp"
#include "startup/startup.hpp"
#include "support/seed_device.hpp"

namespace {

constexpr const char* kUnknown = "f0000000-0000-4000-8000-000000000001";

struct Harness {
  morva::fake_server::ApiServer server;
  std::string url;
  morva::fake_server::SeededUser a, b, c;
};

std::unique_ptr<Harness>& harness() {
  static std::unique_ptr<Harness> h;
  return h;
}

template <class T>
T must(morva::Result<T> r) {
  if (!r) std::abort();
  return std::move(*r);
}

}  // namespace

extern "C" const char* contacts_harness_start(const char* dir, const unsigned char* key) {
  using namespace morva;
  EnsureStarted();
  auto h = std::make_unique<Harness>();
  h->a = must(fake_server::SeedUser(h->server));
  h->b = must(fake_server::SeedUser(h->server));
  must(fake_server::AddSeededDevice(h->server, h->b));
  must(fake_server::AddSeededDevice(h->server, h->b));
  h->c = must(fake_server::SeedUser(h->server));
  h->server.SetUserTeamEnabled(h->c.UserId, false);

  auto symKey = symmetric_key::Decode(ByteView(key, 64));
  if (!symKey) std::abort();
  sdk::FileStorage db(std::move(*symKey), dir);
  sdk::currentDeviceStorage store;
  sdk::testing::SeedCurrentDevice(store, h->a.CurrentDevice());
  if (!db.initialize() || !db.writeCurrentDevice(store) || !db.close()) std::abort();

  h->url = h->server.BaseURL();
  harness() = std::move(h);
  return harness()->url.c_str();
}

extern "C" const char* contacts_harness_user(char which) {
  switch (which) {
    case 'A':
      return harness()->a.UserId.c_str();
    case 'B':
      return harness()->b.UserId.c_str();
    case 'C':
      return harness()->c.UserId.c_str();
    default:
      return kUnknown;
  }
}

extern "C" const char* contacts_harness_hash(int position) {
  static std::string hash;
  hash = harness()->server.User(harness()->b.UserId)->Chain.at(static_cast<std::size_t>(position)).Hash;
  return hash.c_str();
}

extern "C" size_t contacts_harness_requests(const char* method, const char* pattern) {
  return harness()->server.RequestCount(method, pattern);
}

extern "C" void contacts_harness_stop(void) { harness().reset(); }
