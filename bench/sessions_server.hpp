// The parts of bench_sessions that run against the in-process fake server:
// session creation for N recipient devices, cached and uncached retrieval,
// the cache store's size, and concurrent retrievals sharing cache writes.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "fake_server/api_server.hpp"
#include "fake_server/seed.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/storage/file_storage.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "support/seed_device.hpp"

namespace bench {

using namespace morva;

// Times a single run of `fn` in wall-clock seconds on the steady clock, with no warm-up and no
// repetition, so one slow run counts in full.
inline double Elapsed(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

// Builds an SDK state that talks to the fake server and uses `db`, or a fresh in-memory store when
// `db` is null. It then seeds `user`'s current device into it. A failed initialize exits with the
// error text, and a failed seed aborts. The one-hour cache TTL keeps cached sessions valid for the
// whole run.
inline std::shared_ptr<sdk::State> Instance(fake_server::ApiServer& server, const fake_server::SeededUser& user,
                                            std::shared_ptr<sdk::Database> db = nullptr) {
  sdk::InitializeOptions o;
  o.ApiURL = server.BaseURL();
  o.Database = db ? db : std::make_shared<sdk::MemoryStorage>();
  o.KeySize = 1024;
  o.AppId = server.AppId();
  o.Platform = "bench";
  o.LogLevel = 7;
  o.EncryptionSessionCacheTTL = std::chrono::hours(1);
  auto state = sdk::Initialize(o);
  if (!state) {
    std::fprintf(stderr, "bench_sessions: initialize: %s\n", state.error().Text().c_str());
    std::exit(1);
  }
  if (!sdk::testing::SeedCurrentDevice(**state, user.CurrentDevice())) std::abort();
  return *state;
}

inline void RunServerBenchmarks() {
  fake_server::ApiServer server;
  // One 2048-bit key pair for every seeded device: the wrap costs what a
  // real recipient's costs, and seeding stays quick.
  auto enc = asymkey::Generate(2048);
  auto sign = asymkey::Generate(2048);
  if (!enc || !sign) std::exit(1);
  // Every seeded user shares these keys, so each recipient wrap in a created session uses `enc`'s
  // public key. This is why the baseline below can wrap with `enc->Public()` and cost the same.
  fake_server::SeedOptions keys{.EncryptionKey = *enc, .SigningKey = *sign};
  auto creator = fake_server::SeedUser(server, keys);
  if (!creator) std::exit(1);
  auto a = Instance(server, *creator);

  std::printf("\n== creating a session for N recipient devices (contacts known; 2048-bit keys)\n");
  std::printf("%6s %12s %14s %8s %10s\n", "N", "create ms", "N wraps ms", "ratio", "requests");
  std::vector<fake_server::SeededUser> users;
  const SecureBytes keyBytes = symmetric_key::Generate()->Encode();
  // `users` grows across the sizes rather than being rebuilt. For n = 10, nine users are added to
  // the one from the first round, and 1,000 are seeded in all.
  for (std::size_t n : {std::size_t{1}, std::size_t{10}, std::size_t{100}, std::size_t{1000}}) {
    while (users.size() < n) {
      auto u = fake_server::SeedUser(server, keys);
      if (!u) std::exit(1);
      users.push_back(*u);
    }
    std::vector<sdk::RecipientWithRights> to;
    for (std::size_t i = 0; i < n; ++i) to.push_back({users[i].UserId, std::nullopt});
    // First creation learns the contacts; the second is measured.
    if (!morva::sdk::sessions::CreateEncryptionSession(*a, to, false, "")) std::exit(1);
    // Cleared after the warm-up creation, so the request count covers only the measured creation.
    server.journal().Clear();
    double created = 0;
    created = Elapsed([&] {
      if (!morva::sdk::sessions::CreateEncryptionSession(*a, to, false, "")) std::exit(1);
    });
    const std::size_t requests = server.journal().Size();
    const asymkey::PublicKey pub = enc->Public();
    // The baseline is n OAEP wraps of one encoded key with the shared public key. The ratio is
    // `created / wraps`: for example, 120 ms against 100 ms prints 1.20.
    const double wraps = Elapsed([&] {
      for (std::size_t i = 0; i < n; ++i)
        if (!pub.Encrypt(keyBytes)) std::exit(1);
    });
    std::printf("%6zu %12.2f %14.2f %8.2f %10zu\n", n, created * 1e3, wraps * 1e3, created / wraps, requests);
  }

  std::printf("\n== retrieval: requests and cost (cached vs uncached vs one OAEP unwrap)\n");
  auto bobUser = fake_server::SeedUser(server, keys);
  if (!bobUser) std::exit(1);
  auto bob = Instance(server, *bobUser);
  auto s = morva::sdk::sessions::CreateEncryptionSession(*a, {{bobUser->UserId, std::nullopt}}, false, "");
  if (!s) std::exit(1);
  // This retrieval is not measured, and the journal is cleared after it. The next two calls take
  // the same arguments. The printed labels treat the first as uncached and the second as cached,
  // which depends on the first call storing the entry.
  if (!morva::sdk::sessions::RetrieveEncryptionSession(*bob, (*s)->Id(), false, false, false)) std::exit(1);  // logs in
  server.journal().Clear();
  const double uncached = Elapsed([&] {
    if (!morva::sdk::sessions::RetrieveEncryptionSession(*bob, (*s)->Id(), true, false, false)) std::exit(1);
  });
  const std::size_t uncachedRequests = server.journal().Size();
  server.journal().Clear();
  const double cached = Elapsed([&] {
    if (!morva::sdk::sessions::RetrieveEncryptionSession(*bob, (*s)->Id(), true, false, false)) std::exit(1);
  });
  const std::size_t cachedRequests = server.journal().Size();
  auto wrapped = enc->Public().Encrypt(keyBytes);
  // One OAEP unwrap with the private key, the per-recipient cost that a retrieval is set against.
  const double unwrap = Elapsed([&] {
    if (!enc->Decrypt(*wrapped)) std::exit(1);
  });
  std::printf("uncached: %.3f ms, %zu request(s); cached: %.3f ms, %zu request(s); one unwrap: %.3f ms\n",
              uncached * 1e3, uncachedRequests, cached * 1e3, cachedRequests, unwrap * 1e3);

  std::printf("\n== file database: one uncached retrieval with E entries cached (whole store rewritten)\n");
  const std::string dir = std::filesystem::temp_directory_path() / "morva-bench-sessions-db";
  for (std::size_t entries : {std::size_t{100}, std::size_t{1000}, std::size_t{10000}}) {
    // Each size starts from an empty directory, with a new FileStorage under a freshly generated
    // key and a new instance of bob on it.
    std::filesystem::remove_all(dir);
    auto db = std::make_shared<sdk::FileStorage>(*symmetric_key::Generate(), dir);
    auto fileBob = Instance(server, *bobUser, db);
    auto key = symmetric_key::Generate();
    for (std::size_t i = 0; i < entries; ++i) {
      char id[48];
      // Each id ends in `i` as twelve hex digits, so i = 255 gives
      // "00000000-0000-4000-8000-0000000000ff". All entries share one key and are written by the
      // single commit below.
      std::snprintf(id, sizeof id, "00000000-0000-4000-8000-%012zx", i);
      fileBob->store().encryptionSessionsCache.Set(id, *key, {});
    }
    if (!fileBob->commitEncryptionSessions()) std::exit(1);
    std::vector<std::string> ids;
    // Nine new sessions for bob: `ids[0]` serves the single retrieval and `ids[1]`..`ids[8]` the
    // eight threads, so none of them is in the cache yet.
    for (int i = 0; i < 9; ++i) {
      auto more = morva::sdk::sessions::CreateEncryptionSession(*a, {{bobUser->UserId, std::nullopt}}, false, "");
      if (!more) std::exit(1);
      ids.push_back((*more)->Id());
    }
    const double one = Elapsed([&] {
      if (!morva::sdk::sessions::RetrieveEncryptionSession(*fileBob, ids[0], true, false, false)) std::exit(1);
    });
    // Eight threads retrieving eight different sessions at once.
    const std::uint64_t before = fileBob->encryptionSessionsWrites();
    std::vector<std::thread> threads;
    const double together = Elapsed([&] {
      for (int t = 1; t <= 8; ++t)
        threads.emplace_back([&, t] {
          if (!morva::sdk::sessions::RetrieveEncryptionSession(*fileBob, ids[static_cast<std::size_t>(t)], true, false, false)) std::exit(1);
        });
      for (auto& th : threads) th.join();
    });
    std::printf("%6zu entries: one retrieval %.2f ms; 8 concurrent retrievals %.2f ms with %llu store write(s)\n",
                entries, one * 1e3, together * 1e3,
                static_cast<unsigned long long>(fileBob->encryptionSessionsWrites() - before));
    // Closed before the next size removes the directory the store lives in.
    if (!fileBob->Close()) std::exit(1);
  }
  std::filesystem::remove_all(dir);
  if (!a->Close() || !bob->Close()) std::exit(1);
}

}  // namespace bench
