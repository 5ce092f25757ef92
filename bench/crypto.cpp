// SymKey throughput against its limit: raw OpenSSL AES-256-CBC and
// HMAC-SHA256 run one after the other ("encrypt then MAC", "MAC then
// decrypt") on the same bytes, in the same run.
//
//   ninja -C build bench_crypto && ./build/bench/bench_crypto [MiB] [repetitions]
//
// Each figure is the best of the repetitions. The raw loops write into a
// buffer allocated and touched once beforehand; SymKey::Encrypt/Decrypt
// allocate their result on every call, so the ratio includes that cost. A
// "raw + fresh output" line shows the raw figure when it also allocates.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

#include "startup/startup.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/io.hpp"

using morva::Bytes;
using morva::ByteView;
using morva::symmetric_key::SymKey;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench_crypto: %s failed\n", what);
  std::exit(1);
}

double Seconds(const std::function<void()>& fn) {
  const auto t0 = std::chrono::steady_clock::now();
  fn();
  const auto t1 = std::chrono::steady_clock::now();
  return std::chrono::duration<double>(t1 - t0).count();
}

// Raw AES-256-CBC (no padding: the input is whole blocks) into `out`.
void RawCbc(const std::uint8_t* key, const std::uint8_t* iv, const std::uint8_t* in, std::size_t len,
            std::uint8_t* out, bool encrypt) {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx == nullptr || EVP_CipherInit_ex2(ctx, cipher, key, iv, encrypt ? 1 : 0, nullptr) != 1) Die("cipher init");
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  int n = 0;
  if (EVP_CipherUpdate(ctx, out, &n, in, static_cast<int>(len)) != 1) Die("cipher update");
  EVP_CIPHER_CTX_free(ctx);
}

void RawHmac(const std::uint8_t* key, const std::uint8_t* in, std::size_t len, std::uint8_t* out) {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                               OSSL_PARAM_construct_end()};
  std::size_t outLen = 0;
  if (ctx == nullptr || EVP_MAC_init(ctx, key, 32, params) != 1 || EVP_MAC_update(ctx, in, len) != 1 ||
      EVP_MAC_final(ctx, out, &outLen, 32) != 1) {
    Die("hmac");
  }
  EVP_MAC_CTX_free(ctx);
}

void Line(const char* name, std::size_t bytes, double seconds, double limitSeconds) {
  const double mbps = static_cast<double>(bytes) / 1e6 / seconds;
  if (limitSeconds > 0) {
    std::printf("  %-40s %9.1f MB/s   ratio to raw %.3f\n", name, mbps, limitSeconds / seconds);
  } else {
    std::printf("  %-40s %9.1f MB/s\n", name, mbps);
  }
}

}  // namespace

int main(int argc, char** argv) {
  morva::EnsureStarted();
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 64;
  const int reps = argc > 2 ? std::atoi(argv[2]) : 7;
  const std::size_t size = mib << 20;  // whole blocks

  auto generated = morva::symmetric_key::Generate();
  if (!generated) Die("key generation");
  const SymKey key = *generated;
  const std::uint8_t* aesKey = key.EncryptionKey().data();
  const std::uint8_t* hmacKey = key.HmacKey().data();

  Bytes plain(size);
  for (std::size_t i = 0; i < size; ++i) plain[i] = static_cast<std::uint8_t>(i * 131 + 7);
  const std::size_t ctSize = morva::symmetric_key::CiphertextSize(size);
  // Raw working buffer, touched once so that no page fault is timed.
  Bytes raw(ctSize, 1);
  std::uint8_t iv[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

  // Raw encrypt then MAC: IV || CBC(plaintext || one padding block) || HMAC.
  auto rawEncrypt = [&](std::uint8_t* out) {
    std::memcpy(out, iv, 16);
    RawCbc(aesKey, iv, plain.data(), size, out + 16, true);
    std::uint8_t pad[16];
    std::memset(pad, 16, 16);
    // The padding block continues the chain from the last ciphertext block.
    RawCbc(aesKey, out + 16 + size - 16, pad, 16, out + 16 + size, true);
    RawHmac(hmacKey, out, 16 + size + 16, out + 16 + size + 16);
  };
  Bytes sealed = key.Encrypt(plain).value();
  // Raw MAC then decrypt, on SymKey's ciphertext.
  auto rawDecrypt = [&](std::uint8_t* out) {
    std::uint8_t mac[32];
    RawHmac(hmacKey, sealed.data(), sealed.size() - 32, mac);
    if (CRYPTO_memcmp(mac, sealed.data() + sealed.size() - 32, 32) != 0) Die("raw MAC check");
    RawCbc(aesKey, sealed.data(), sealed.data() + 16, sealed.size() - 48, out, false);
  };

  std::printf("SymKey vs raw OpenSSL AES-256-CBC + HMAC-SHA256, %zu MiB, best of %d (%s)\n", mib, reps,
              OpenSSL_version(OPENSSL_VERSION));

  // The streams are read with 64 KiB buffers (what file encryption does).
  constexpr std::size_t kBuf = 64 * 1024;
  Bytes chunk(kBuf);
  auto drain = [&](morva::io::Reader& r, const char* what) {
    for (;;) {
      auto n = r.Read(chunk);
      if (!n) Die(what);
      if (*n == 0) break;
    }
  };

  enum { kRawEnc, kRawEncFresh, kSymEnc, kStreamEnc, kRawDec, kRawDecFresh, kSymDec, kStreamDec, kCases };
  const std::function<void()> cases[kCases] = {
      [&] { rawEncrypt(raw.data()); },
      [&] {
        std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[ctSize]);
        rawEncrypt(out.get());
      },
      [&] {
        auto ct = key.Encrypt(plain);
        if (!ct || ct->size() != ctSize) Die("SymKey::Encrypt");
      },
      [&] {
        morva::io::SpanReader src(plain);
        auto enc = key.EncryptReader(src);
        if (!enc) Die("EncryptReader");
        drain(**enc, "EncryptReader read");
      },
      [&] { rawDecrypt(raw.data()); },
      [&] {
        std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[ctSize]);
        rawDecrypt(out.get());
      },
      [&] {
        auto pt = key.Decrypt(sealed);
        if (!pt || pt->size() != size) Die("SymKey::Decrypt");
      },
      [&] {
        morva::io::SpanReader src(sealed);
        auto dec = key.DecryptReader(src);
        if (!dec) Die("DecryptReader");
        drain(**dec, "DecryptReader read");
      },
  };
  // Every repetition runs every case in turn, so that a busy machine slows
  // them alike; each figure is the best repetition.
  double best[kCases];
  std::fill(std::begin(best), std::end(best), 1e30);
  for (int rep = 0; rep < reps; ++rep) {
    for (int c = 0; c < kCases; ++c) best[c] = std::min(best[c], Seconds(cases[c]));
  }
  const double rawEnc = best[kRawEnc], rawEncFresh = best[kRawEncFresh], symEnc = best[kSymEnc],
               streamEnc = best[kStreamEnc], rawDec = best[kRawDec], rawDecFresh = best[kRawDecFresh],
               symDec = best[kSymDec], streamDec = best[kStreamDec];

  std::printf("encrypt (AES-256-CBC then HMAC-SHA256)\n");
  Line("raw, output buffer reused", size, rawEnc, 0);
  Line("raw, fresh output buffer", size, rawEncFresh, 0);
  Line("SymKey::Encrypt", size, symEnc, rawEnc);
  Line("EncryptReader, 64 KiB reads", size, streamEnc, rawEnc);
  std::printf("decrypt (HMAC-SHA256 check then AES-256-CBC)\n");
  Line("raw, output buffer reused", size, rawDec, 0);
  Line("raw, fresh output buffer", size, rawDecFresh, 0);
  Line("SymKey::Decrypt", size, symDec, rawDec);
  Line("DecryptReader, 64 KiB reads", size, streamDec, rawDec);
  std::printf("ratios SymKey / raw (output buffer reused): Encrypt %.3f, Decrypt %.3f\n", rawEnc / symEnc,
              rawDec / symDec);
  std::printf("ratios SymKey / raw (fresh output buffer):  Encrypt %.3f, Decrypt %.3f\n", rawEncFresh / symEnc,
              rawDecFresh / symDec);
  return 0;
}
