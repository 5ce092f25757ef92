// Adding recipients to a session against its limit, in one run: for N new
// recipient devices (4096-bit encryption keys, as in real use), the CPU time
// the caller's thread spends in EncryptionSession::AddRecipients against N
// raw RSA-OAEP wraps of the same 64-byte key encoding with OpenSSL, and the
// requests sent. The fake API server runs in process on other threads; the
// recipients' contacts are already known (a first AddRecipients on another
// session refreshed them), so the contacts refresh costs one users-check per
// ten contacts and nothing else.
//
//   ninja -C build bench_sharing && ./build/bench/bench_sharing
//
// Each timing is the best of a few repetitions on a fresh session (fresh key,
// random OAEP padding).
#include <openssl/x509.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <sstream>
#include <string>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "raw_oaep.hpp"
#include "fake_server/api_server.hpp"
#include "fake_server/seed.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/instance/state.hpp"
#include "startup/startup.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "support/seed_device.hpp"

using namespace morva;
using bench::RawWraps;
using bench::ThreadCpu;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_sharing: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main() {
  EnsureStarted();
  std::printf("== AddRecipients for N new recipient devices (4096-bit keys) vs N raw OAEP wraps\n");
  auto encKey = asymkey::Generate(4096);
  auto signKey = asymkey::Generate(1024);
  if (!encKey || !signKey) Die("keys");
  const Bytes pubDer = encKey->Public().Encode();
  const unsigned char* p = pubDer.data();
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &p, static_cast<long>(pubDer.size()));
  if (pub == nullptr) Die("d2i_PUBKEY");

  fake_server::ApiServer server;
  auto owner = fake_server::SeedUser(server, {.EncryptionKey = *encKey, .SigningKey = *signKey});
  if (!owner) Die("seed owner: " + owner.error().Text());
  sdk::InitializeOptions o;
  o.ApiURL = server.BaseURL();
  o.Database = std::make_shared<sdk::MemoryStorage>();
  o.KeySize = 1024;
  o.AppId = "00000000-0000-4000-8000-000000000001";
  o.Platform = "bench";
  o.LogLevel = 7;
  o.LogWriter = std::make_shared<std::ostringstream>();
  auto state = sdk::Initialize(o);
  if (!state) Die("initialize");
  if (!sdk::testing::SeedCurrentDevice(**state, owner->CurrentDevice())) std::abort();

  std::printf("%6s %10s %10s %10s %8s %14s %8s %12s %9s\n", "N", "ours ms", "raw ms", "refresh ms", "ratio",
              "ratio w/o ref.", "add_key", "users-check", "searches");
  std::vector<std::string> ids;
  for (std::size_t n : {10, 50, 200}) {
    while (ids.size() < n) {
      auto u = fake_server::SeedUser(server, {.EncryptionKey = *encKey, .SigningKey = *signKey});
      if (!u) Die("seed: " + u.error().Text());
      ids.push_back(u->UserId);
    }
    std::vector<sdk::RecipientWithRights> recipients;
    for (const auto& id : ids) recipients.push_back({id, std::nullopt});

    const auto create = [&] {
      auto s = morva::sdk::sessions::CreateEncryptionSession(*(*state), {{owner->UserId, std::nullopt}}, false, "");
      if (!s) Die("create: " + s.error().Text());
      return *s;
    };
    // Warm-up: the contacts become known.
    if (auto r = create()->AddRecipients(recipients); !r) Die("warm-up: " + r.error().Text());

    double ours = 1e300, raw = 1e300, refresh = 1e300;
    std::size_t addKeys = 0, checks = 0, searches = 0;
    for (int rep = 0; rep < 3; ++rep) {
      auto session = create();
      {
        // The contacts refresh alone, as AddRecipients runs it.
        std::shared_lock hold((*state)->locks().currentDeviceLock);
        const double r0 = ThreadCpu();
        if (!morva::sdk::contacts::getUpdatedContacts(*(*state), ids)) Die("refresh");
        refresh = std::min(refresh, ThreadCpu() - r0);
      }
      server.journal().Clear();
      const double t0 = ThreadCpu();
      auto r = session->AddRecipients(recipients);
      const double t = ThreadCpu() - t0;
      if (!r || r->Status.size() != n) Die("AddRecipients");
      ours = std::min(ours, t);
      addKeys = server.RequestCount("POST", "/api/message/[^/]+/add_key/");
      checks = server.RequestCount("POST", "/api/sigchain/check_users/");
      searches = server.RequestCount("POST", "/api/user/search/");
      const auto plain = session->Key()->Encode();
      std::vector<std::uint8_t> prefixed(4 + plain.size());  // CRC-32 prefix, as the library sends
      std::copy(plain.begin(), plain.end(), prefixed.begin() + 4);
      raw = std::min(raw, RawWraps(pub, prefixed, n));
    }
    std::printf("%6zu %10.2f %10.2f %10.2f %8.2f %14.2f %8zu %12zu %9zu\n", n, ours * 1e3, raw * 1e3, refresh * 1e3,
                ours / raw, (ours - refresh) / raw, addKeys, checks, searches);
  }
  std::printf("(ours: CPU time of the calling thread; the requests beyond add_key are the contacts refresh)\n");
  EVP_PKEY_free(pub);
  if (!(*state)->Close()) Die("close");
  return 0;
}
