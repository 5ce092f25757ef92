// The password plugin's save and retrieve against their limit, the two
// scrypt derivations each of them needs (N = 16384, r = 8, p = 1, 64 bytes),
// made with OpenSSL's EVP_KDF "SCRYPT" directly on the same inputs in the
// same run. The plugin runs against the fake key-storage server in this
// process over loopback HTTP, so its figure holds NFKC, the derivations,
// AES-CBC + HMAC of the identity, base64, JSON and the request.
//
//   ninja -C build bench_plugins && ./build/bench/bench_plugins [repetitions, default 5] [calls, default 4]
//
// Times are per call, the best of the repetitions; every repetition runs
// every case in turn, so that a busy machine slows them alike. The ratio that
// holds the limit (<= 1.05 x the raw scrypt) is on the calling thread's CPU
// time: the library's own work, the transport included (libcurl runs on the
// caller's thread). Beside it: the process's CPU time (the fake server's
// threads too) and the wall-clock time (the scheduling of the server's
// thread too), which on a loaded machine add the fake server's costs.
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "fake_server/vesk_server.hpp"
#include "startup/startup.hpp"
#include "utils/bytes.hpp"
#include "vesk_password/vesk_password.hpp"

namespace {

using morva::Bytes;

constexpr const char* kAppId = "00000000-0000-4000-8000-000000000001";
constexpr const char* kUser = "bench-user";
constexpr const char* kPassword = "a password of a reasonable length";

// One raw scrypt derivation, as a careful caller of OpenSSL makes it.
void rawScrypt(EVP_KDF* kdf, const std::string& password, const Bytes& salt) {
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  std::uint64_t n = 16384;
  std::uint32_t r = 8, p = 1;
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_PASSWORD, const_cast<char*>(password.data()), password.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::uint8_t*>(salt.data()), salt.size()),
      OSSL_PARAM_construct_uint64(OSSL_KDF_PARAM_SCRYPT_N, &n),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_R, &r),
      OSSL_PARAM_construct_uint32(OSSL_KDF_PARAM_SCRYPT_P, &p),
      OSSL_PARAM_construct_end(),
  };
  unsigned char out[64];
  if (EVP_KDF_derive(ctx, out, sizeof out, params) != 1) std::abort();
  EVP_KDF_CTX_free(ctx);
}

double clockSeconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

struct Figure {
  double Thread = std::numeric_limits<double>::max();
  double Process = std::numeric_limits<double>::max();
  double Wall = std::numeric_limits<double>::max();
};

// Keeps the best times per call of `calls` runs of `body`.
void measure(Figure& f, int calls, const std::function<void()>& body) {
  const double thread = clockSeconds(CLOCK_THREAD_CPUTIME_ID);
  const double process = clockSeconds(CLOCK_PROCESS_CPUTIME_ID);
  const double wall = clockSeconds(CLOCK_MONOTONIC);
  for (int i = 0; i < calls; ++i) body();
  f.Thread = std::min(f.Thread, (clockSeconds(CLOCK_THREAD_CPUTIME_ID) - thread) / calls);
  f.Process = std::min(f.Process, (clockSeconds(CLOCK_PROCESS_CPUTIME_ID) - process) / calls);
  f.Wall = std::min(f.Wall, (clockSeconds(CLOCK_MONOTONIC) - wall) / calls);
}

}  // namespace

int main(int argc, char** argv) {
  const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  const int calls = argc > 2 ? std::max(1, std::atoi(argv[2])) : 4;
  morva::EnsureStarted();
  morva::fake_server::VeskServer server;
  morva::vesk_password::PluginPasswordInitializeOptions options{
      .VeskURL = server.BaseURL(), .AppId = kAppId, .LogLevel = 7, .Platform = "bench"};
  auto plugin = morva::vesk_password::NewPluginPassword(options);
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "SCRYPT", nullptr);
  if (kdf == nullptr) return 1;

  // An exported identity of 1024-bit keys is about 1.3 KB.
  Bytes identity(1300);
  RAND_bytes(identity.data(), static_cast<int>(identity.size()));
  const std::string secretSalt = std::string("kdfsalt-blue-pine|") + kAppId + "|" + kUser;
  const std::string keySaltText = std::string("kdfsalt-green-harbour|") + kAppId + "|" + kUser;
  auto saved = plugin->SaveIdentityFromPassword(kUser, kPassword, identity);
  if (!saved) {
    std::fprintf(stderr, "save failed: %s\n", saved.error().Text().c_str());
    return 1;
  }

  Figure save, retrieve, raw;
  for (int rep = 0; rep < repetitions; ++rep) {
    measure(raw, calls, [&] {
      Bytes keySalt(32);
      RAND_bytes(keySalt.data(), 32);
      keySalt.insert(keySalt.end(), keySaltText.begin(), keySaltText.end());
      rawScrypt(kdf, kPassword, Bytes(secretSalt.begin(), secretSalt.end()));
      rawScrypt(kdf, kPassword, keySalt);
    });
    measure(save, calls, [&] {
      if (!plugin->SaveIdentityFromPassword(kUser, kPassword, identity)) std::abort();
    });
    measure(retrieve, calls, [&] {
      if (!plugin->RetrieveIdentityFromPassword(kUser, kPassword)) std::abort();
    });
  }
  EVP_KDF_free(kdf);

  std::printf("password plugin, best of %d x %d calls, identity of %zu bytes\n", repetitions, calls, identity.size());
  std::printf("                                     thread CPU ms  ratio | process CPU ms  ratio | wall ms  ratio\n");
  auto row = [&](const char* name, const Figure& f) {
    std::printf("  %-34s %10.2f  %6.3f | %11.2f  %6.3f | %7.2f  %6.3f\n", name, f.Thread * 1e3,
                f.Thread / raw.Thread, f.Process * 1e3, f.Process / raw.Process, f.Wall * 1e3, f.Wall / raw.Wall);
  };
  row("two raw EVP_KDF scrypt derivations", raw);
  row("SaveIdentityFromPassword", save);
  row("RetrieveIdentityFromPassword", retrieve);
  std::printf("  limit: 1.05 x the raw derivations\n");
  return 0;
}
