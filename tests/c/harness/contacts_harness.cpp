#include "contacts_harness.h"

#include <cstdlib>
#include <memory>
#include <string>

#include "fake_server/api_server.hpp"
#include "fake_server/contacts_directory.hpp"
#include "sdk/storage/file_storage.hpp"
#include "startup/startup.hpp"

namespace {

constexpr const char* kA = "a0000000-0000-4000-8000-000000000001";
constexpr const char* kADevice = "a0000000-0000-4000-8000-0000000000d1";
constexpr const char* kB = "b0000000-0000-4000-8000-000000000001";
constexpr const char* kC = "c0000000-0000-4000-8000-000000000001";
constexpr const char* kUnknown = "f0000000-0000-4000-8000-000000000001";

struct Harness {
  morva::fake_server::ApiServer server;
  morva::fake_server::Directory directory{server};
  std::string url;
};

std::unique_ptr<Harness>& harness() {
  static std::unique_ptr<Harness> h;
  return h;
}

}  // namespace

extern "C" const char* contacts_harness_start(const char* dir, const unsigned char* key) {
  using namespace morva;
  EnsureStarted();
  auto h = std::make_unique<Harness>();
  h->directory.AddUser(kA, kADevice, 0);
  h->directory.AddUser(kB, "b0000000-0000-4000-8000-0000000000d1", 2);
  h->directory.AddDevice(kB, "b0000000-0000-4000-8000-0000000000d2", 4);
  h->directory.Renew(kB, "b0000000-0000-4000-8000-0000000000d1", 6);
  h->directory.AddUser(kC, "c0000000-0000-4000-8000-0000000000d1", 8);
  h->directory.User(kC).TeamDisabled = true;

  auto symKey = symmetric_key::Decode(ByteView(key, 64));
  if (!symKey) std::abort();
  sdk::FileStorage db(std::move(*symKey), dir);
  sdk::currentDeviceStorage store;
  store.set(h->directory.Identity(kA, kADevice));
  if (!db.initialize() || !db.writeCurrentDevice(store) || !db.close()) std::abort();

  h->url = h->server.BaseURL();
  harness() = std::move(h);
  return harness()->url.c_str();
}

extern "C" const char* contacts_harness_user(char which) {
  switch (which) {
    case 'A':
      return kA;
    case 'B':
      return kB;
    case 'C':
      return kC;
    default:
      return kUnknown;
  }
}

extern "C" const char* contacts_harness_hash(int position) {
  return harness()->directory.User(kB).Chain.at(static_cast<std::size_t>(position)).Signature.Hash.c_str();
}

extern "C" size_t contacts_harness_requests(const char* method, const char* pattern) {
  return harness()->directory.Count(harness()->server, method, pattern);
}

extern "C" void contacts_harness_stop(void) { harness().reset(); }
