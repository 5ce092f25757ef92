// The limit of the benchmarks that wrap keys for devices: raw RSA-OAEP
// wraps with OpenSSL, timed in the calling thread's CPU time.
#pragma once

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <time.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace morva::bench {

inline double ThreadCpu() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// n raw wraps of `plain` with OpenSSL RSA-OAEP (SHA-1, empty label); the CPU
// time they took.
inline double RawWraps(EVP_PKEY* pub, const std::vector<std::uint8_t>& plain, std::size_t n) {
  const double t0 = ThreadCpu();
  std::vector<std::uint8_t> out(static_cast<std::size_t>(EVP_PKEY_get_size(pub)));
  for (std::size_t i = 0; i < n; ++i) {
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pub, nullptr), EVP_PKEY_CTX_free);
    std::size_t len = out.size();
    if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_OAEP_PADDING) != 1 ||
        EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plain.data(), plain.size()) != 1) {
      std::fprintf(stderr, "raw OAEP failed\n");
      std::exit(1);
    }
  }
  return ThreadCpu() - t0;
}

}  // namespace morva::bench
