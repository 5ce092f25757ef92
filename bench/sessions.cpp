// Encryption sessions against their limits, in one run (messages have their
// own benchmark, bench_messages):
//  1. file sealing through a session from a path (C exports) against raw
//     AES-256-CBC (encryption) and raw HMAC-SHA256 (decryption) on the same
//     bytes held in memory, with the peak RSS growth;
//  2. with the fake server: creating a session for N recipient devices
//     (CPU against N raw OAEP wraps, requests counted), cached and uncached
//     retrieval (requests and unwraps), the cache store's rewrite cost with
//     100 / 1,000 / 10,000 entries in a file database, and 8 threads
//     retrieving different sessions at once (cache writes coalesced).
//
//   ninja -C build bench_sessions && ./build/bench/bench_sessions [file MiB]
//
// Each timing is the best of a few repetitions; data are fresh (new keys,
// random IVs, random content).
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "morva.h"
#include "offline_sdk.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "startup/startup.hpp"
#include "symmetric_key/symmetric_key.hpp"

#include "sessions_server.hpp"

using namespace morva;

namespace {

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "bench_sessions: %s\n", what.c_str());
  std::exit(1);
}

double Best(int reps, const std::function<void()>& fn) {
  double best = 1e300;
  for (int r = 0; r < reps; ++r) {
    const auto t0 = std::chrono::steady_clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  return best;
}

double MaxRssMiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_maxrss) / 1024.0;
}

Bytes RandomBytes(std::size_t n) {
  Bytes b(n);
  if (n != 0 && RAND_bytes(b.data(), static_cast<int>(n)) != 1) Die("RAND_bytes");
  return b;
}

MorvaSdk* OpenOffline() {
  MorvaSdk* sdk = bench::OpenOfflineSdk();
  if (sdk == nullptr) Die("initialize");
  return sdk;
}

// A session with a fresh key, handed out through the C interface.
MorvaEncryptionSession* FreshSession(MorvaSdk* sdk, const symmetric_key::SymKey& key) {
  auto text = sdk::SerializeSession({"5a7f0c1e-3b2d-4c8e-9f10-1a2b3c4d5e6f", key, {}});
  if (!text) Die("serialize");
  MorvaEncryptionSession* s = nullptr;
  MorvaError* err = nullptr;
  if (MorvaSdk_DeserializeEncryptionSession(sdk, text->c_str(), &s, &err) != 0) Die("deserialize");
  return s;
}

double RawCbcMBps(const symmetric_key::SymKey& key, const Bytes& data) {
  Bytes out(data.size() + 16);
  std::uint8_t iv[16] = {};
  const double s = Best(3, [&] {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.EncryptionKey().data(), iv);
    int n = 0;
    for (std::size_t off = 0; off < data.size(); off += 1 << 20) {
      const int len = static_cast<int>(std::min<std::size_t>(1 << 20, data.size() - off));
      EVP_EncryptUpdate(ctx, out.data() + off, &n, data.data() + off, len);
    }
    EVP_CIPHER_CTX_free(ctx);
  });
  return static_cast<double>(data.size()) / 1e6 / s;
}

double RawHmacMBps(const symmetric_key::SymKey& key, const Bytes& data) {
  EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  char digest[] = "SHA256";
  OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                         OSSL_PARAM_construct_end()};
  std::uint8_t tag[32];
  std::size_t tagLen = 0;
  const double s = Best(3, [&] {
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_init(ctx, key.HmacKey().data(), key.HmacKey().size(), params);
    EVP_MAC_update(ctx, data.data(), data.size());
    EVP_MAC_final(ctx, tag, &tagLen, sizeof tag);
    EVP_MAC_CTX_free(ctx);
  });
  EVP_MAC_free(mac);
  return static_cast<double>(data.size()) / 1e6 / s;
}

void Files(MorvaSdk* sdk, std::size_t mib) {
  std::printf("\n== files from a path through a session (C exports), %zu MiB\n", mib);
  auto key = symmetric_key::Generate();
  if (!key) Die("key");
  MorvaEncryptionSession* session = FreshSession(sdk, *key);
  const std::string dir = std::filesystem::temp_directory_path() / "morva-bench-sessions";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  const std::string clearPath = dir + "/data.bin";
  const std::size_t size = mib << 20;
  // Written 1 MiB at a time, so that the peak RSS below measures the path
  // operations and not the making of the file.
  const double rssBefore = MaxRssMiB();
  {
    std::ofstream out(clearPath, std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i) {
      const Bytes chunk = RandomBytes(1 << 20);
      out.write(reinterpret_cast<const char*>(chunk.data()), static_cast<std::streamsize>(chunk.size()));
    }
  }
  std::string encPath;
  const double enc = Best(3, [&] {
    char* out = nullptr;
    MorvaError* err = nullptr;
    if (MorvaEncryptionSession_EncryptFileFromPath(session, clearPath.c_str(), &out, &err) != 0) Die("encrypt path");
    if (!encPath.empty()) std::filesystem::remove(encPath);
    encPath = out;
    std::free(out);
  });
  std::filesystem::remove(clearPath);
  const double dec = Best(3, [&] {
    char* out = nullptr;
    MorvaError* err = nullptr;
    if (MorvaEncryptionSession_DecryptFileFromPath(session, encPath.c_str(), &out, &err) != 0) Die("decrypt path");
    std::filesystem::remove(out);
    std::free(out);
  });
  const double rssGrowth = MaxRssMiB() - rssBefore;
  const Bytes data = RandomBytes(size);
  const double rawAes = RawCbcMBps(*key, data);
  const double rawMac = RawHmacMBps(*key, data);
  const double mb = static_cast<double>(size) / 1e6;
  std::printf("encrypt from path %8.1f MB/s   raw AES-256-CBC %8.1f MB/s   ratio %.2f\n", mb / enc, rawAes,
              mb / enc / rawAes);
  std::printf("decrypt from path %8.1f MB/s   raw HMAC-SHA256 %8.1f MB/s   ratio %.2f\n", mb / dec, rawMac,
              mb / dec / rawMac);
  std::printf("peak RSS growth during the path operations: %.1f MiB (file %zu MiB)\n", rssGrowth, mib);
  std::filesystem::remove_all(dir);
  MorvaEncryptionSession_Free(session);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? static_cast<std::size_t>(std::atoi(argv[1])) : 256;
  MorvaSdk* sdk = OpenOffline();
  Files(sdk, mib == 0 ? 256 : mib);
  MorvaError* err = nullptr;
  MorvaSdk_Close(sdk, &err);
  bench::RunServerBenchmarks();
  return 0;
}
