// SymKey (AES-256-CBC then HMAC-SHA256) against its limit, raw OpenSSL on the
// same bytes in the same run, at message sizes from a chat line to a file:
// 100 B, 1 KiB, 64 KiB, 1 MiB and 64 MiB.
//
//   ninja -C build bench_crypto && ./build/bench/bench_crypto [repetitions, default 7] [max MiB, default 64]
//
// The raw reference does what a careful caller of OpenSSL would do:
//   - a cipher context and an HMAC context keyed once and reused for every
//     message (the cipher re-initialised with only the new IV, the HMAC reset
//     to its key), as SymKey does with its kept contexts;
//   - a fresh random IV per message (RAND_bytes), as SymKey draws;
//   - encryption: CBC and HMAC over the same 32 KiB slices in turn (the
//     slice is still in cache for the MAC); decryption: HMAC and CBC over the
//     same slices in turn into the output, the MAC compared at the end (the
//     true limit: one pass over the input);
//   - its output written either into a buffer allocated once (the floor) or
//     into a buffer allocated per message the way SymKey allocates (a large
//     one advised to use huge pages), as SymKey::Encrypt/Decrypt return a new
//     buffer. The ratios are against the latter (like for like); the ratios
//     to the floor are printed below them.
// Times are this thread's CPU time per call, the best of the repetitions;
// every repetition runs every case in turn, so that a busy machine slows them
// alike. The streams are read with 64 KiB buffers, as file encryption does.
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/params.h>
#include <openssl/rand.h>
#include <sys/mman.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "startup/startup.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/io.hpp"

using morva::Bytes;
using morva::ByteView;
using morva::symmetric_key::CiphertextSize;
using morva::symmetric_key::SymKey;

namespace {

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench_crypto: %s failed\n", what);
  std::exit(1);
}

double ThreadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

constexpr std::size_t kSlice = 32 * 1024;

// Raw OpenSSL with contexts keyed once (see the top of the file).
class RawSealer {
 public:
  RawSealer(const std::uint8_t* aesKey, const std::uint8_t* hmacKey) {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
    EVP_MAC* hmac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    char digest[] = "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
                                 OSSL_PARAM_construct_end()};
    enc_ = EVP_CIPHER_CTX_new();
    dec_ = EVP_CIPHER_CTX_new();
    mac_ = EVP_MAC_CTX_new(hmac);
    if (cipher == nullptr || enc_ == nullptr || dec_ == nullptr || mac_ == nullptr ||
        EVP_CipherInit_ex2(enc_, cipher, aesKey, nullptr, 1, nullptr) != 1 ||
        EVP_CipherInit_ex2(dec_, cipher, aesKey, nullptr, 0, nullptr) != 1 ||
        EVP_CIPHER_CTX_set_padding(enc_, 0) != 1 || EVP_CIPHER_CTX_set_padding(dec_, 0) != 1 ||
        EVP_MAC_init(mac_, hmacKey, 32, params) != 1) {
      Die("raw set-up");
    }
    EVP_CIPHER_free(cipher);
    EVP_MAC_free(hmac);
  }
  ~RawSealer() {
    EVP_CIPHER_CTX_free(enc_);
    EVP_CIPHER_CTX_free(dec_);
    EVP_MAC_CTX_free(mac_);
  }
  RawSealer(const RawSealer&) = delete;
  RawSealer& operator=(const RawSealer&) = delete;

  // IV || CBC(in || PKCS#7) || HMAC into out (CiphertextSize(n) bytes).
  void Encrypt(const std::uint8_t* in, std::size_t n, std::uint8_t* out) {
    if (RAND_bytes(out, 16) != 1 || EVP_CipherInit_ex2(enc_, nullptr, nullptr, out, 1, nullptr) != 1 ||
        EVP_MAC_init(mac_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(mac_, out, 16) != 1)
      Die("raw encrypt start");
    const std::size_t whole = n / 16 * 16;
    std::uint8_t* dst = out + 16;
    for (std::size_t pos = 0; pos < whole; pos += kSlice) {
      const std::size_t len = std::min(kSlice, whole - pos);
      Cbc(enc_, dst + pos, in + pos, len);
      if (EVP_MAC_update(mac_, dst + pos, len) != 1) Die("raw MAC");
    }
    std::uint8_t last[16];
    const std::size_t rest = n - whole;
    std::memcpy(last, in + whole, rest);
    std::memset(last + rest, static_cast<int>(16 - rest), 16 - rest);
    Cbc(enc_, dst + whole, last, 16);
    std::size_t macLen = 0;
    if (EVP_MAC_update(mac_, dst + whole, 16) != 1 || EVP_MAC_final(mac_, dst + whole + 16, &macLen, 32) != 1)
      Die("raw MAC");
  }

  // MAC and CBC interleaved over the input; returns the plaintext length.
  std::size_t Decrypt(ByteView in, std::uint8_t* out) {
    const std::size_t bodyLen = in.size() - 48;
    const std::uint8_t* body = in.data() + 16;
    if (EVP_CipherInit_ex2(dec_, nullptr, nullptr, in.data(), 0, nullptr) != 1 ||
        EVP_MAC_init(mac_, nullptr, 0, nullptr) != 1 || EVP_MAC_update(mac_, in.data(), 16) != 1)
      Die("raw decrypt start");
    for (std::size_t pos = 0; pos < bodyLen; pos += kSlice) {
      const std::size_t len = std::min(kSlice, bodyLen - pos);
      if (EVP_MAC_update(mac_, body + pos, len) != 1) Die("raw MAC");
      Cbc(dec_, out + pos, body + pos, len);
    }
    std::uint8_t mac[32];
    std::size_t macLen = 0;
    if (EVP_MAC_final(mac_, mac, &macLen, 32) != 1 || CRYPTO_memcmp(mac, body + bodyLen, 32) != 0)
      Die("raw MAC check");
    return bodyLen - out[bodyLen - 1];
  }

 private:
  static void Cbc(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(len)) != 1) Die("raw CBC");
  }

  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
};

// A fresh output buffer of n bytes, allocated the way SymKey allocates its
// results: a large one is a new mapping, advised to use huge pages (fewer
// page faults on its first write).
std::unique_ptr<std::uint8_t[]> FreshOutput(std::size_t n) {
  std::unique_ptr<std::uint8_t[]> out(new std::uint8_t[n]);
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  if (n >= 2 * kHuge) {
    const auto begin = reinterpret_cast<std::uintptr_t>(out.get());
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + n) & ~(kHuge - 1);
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
  return out;
}

std::string SizeName(std::size_t n) {
  if (n >= (1u << 20)) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " B";
}

}  // namespace

int main(int argc, char** argv) {
  morva::EnsureStarted();
  const int reps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::size_t maxMiB = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 64;

  auto generated = morva::symmetric_key::Generate();
  if (!generated) Die("key generation");
  const SymKey key = *generated;
  RawSealer raw(key.EncryptionKey().data(), key.HmacKey().data());

  std::printf("SymKey vs raw OpenSSL AES-256-CBC + HMAC-SHA256 (%s)\n", OpenSSL_version(OPENSSL_VERSION));
  std::printf("raw: contexts keyed once and reused, a random IV per message, MAC and cipher interleaved\n");
  std::printf("     in 32 KiB slices both ways; times: thread CPU per call, best of %d\n\n", reps);
  std::printf("%-8s %-34s %12s %10s %8s\n", "size", "case", "us / call", "MB/s", "ratio");

  std::vector<std::size_t> sizes = {100, 1024, 64 * 1024, 1u << 20, std::size_t{64} << 20};
  std::erase_if(sizes, [&](std::size_t n) { return n > (maxMiB << 20) && n > (1u << 20); });
  constexpr std::size_t kBuf = 64 * 1024;
  Bytes chunk(kBuf);
  auto drain = [&](morva::io::Reader& r, const char* what) {
    for (;;) {
      auto n = r.Read(chunk);
      if (!n) Die(what);
      if (*n == 0) break;
    }
  };

  for (const std::size_t size : sizes) {
    Bytes plain(size);
    if (RAND_bytes(plain.data(), static_cast<int>(size)) != 1) Die("random plaintext");
    const std::size_t ctSize = CiphertextSize(size);
    Bytes rawOut(ctSize, 1);  // touched once: no page fault is timed
    const Bytes sealed = key.Encrypt(plain).value();
    // Calls per sample: about 8 MiB of work, at least one.
    const int calls = static_cast<int>(std::clamp<std::size_t>((std::size_t{8} << 20) / (size + 256), 1, 20000));

    struct Case {
      const char* name;
      std::function<void()> run;
      bool ours;  // ratio printed against the raw fresh-buffer figure
      bool encrypt;
    };
    std::vector<Case> cases = {
        {"raw encrypt, output buffer reused", [&] { raw.Encrypt(plain.data(), size, rawOut.data()); }, false, true},
        {"raw encrypt, fresh output buffer",
         [&] {
           auto out = FreshOutput(ctSize);
           raw.Encrypt(plain.data(), size, out.get());
         },
         false, true},
        {"SymKey::Encrypt",
         [&] {
           auto ct = key.Encrypt(plain);
           if (!ct || ct->size() != ctSize) Die("SymKey::Encrypt");
         },
         true, true},
        {"raw decrypt, output buffer reused",
         [&] {
           if (raw.Decrypt(sealed, rawOut.data()) != size) Die("raw decrypt");
         },
         false, false},
        {"raw decrypt, fresh output buffer",
         [&] {
           auto out = FreshOutput(ctSize);
           if (raw.Decrypt(sealed, out.get()) != size) Die("raw decrypt");
         },
         false, false},
        {"SymKey::Decrypt",
         [&] {
           auto pt = key.Decrypt(sealed);
           if (!pt || pt->size() != size) Die("SymKey::Decrypt");
         },
         true, false},
    };
    if (size >= kBuf) {
      cases.push_back({"EncryptReader, 64 KiB reads",
                       [&] {
                         morva::io::SpanReader src(plain);
                         auto enc = key.EncryptReader(src);
                         if (!enc) Die("EncryptReader");
                         drain(**enc, "EncryptReader read");
                       },
                       true, true});
      cases.push_back({"DecryptReader, 64 KiB reads",
                       [&] {
                         morva::io::SpanReader src(sealed);
                         auto dec = key.DecryptReader(src);
                         if (!dec) Die("DecryptReader");
                         drain(**dec, "DecryptReader read");
                       },
                       true, false});
    }

    std::vector<double> best(cases.size(), 1e30);
    for (int rep = 0; rep < reps; ++rep) {
      for (std::size_t c = 0; c < cases.size(); ++c) {
        cases[c].run();  // warm
        const double t0 = ThreadSeconds();
        for (int i = 0; i < calls; ++i) cases[c].run();
        best[c] = std::min(best[c], (ThreadSeconds() - t0) / calls);
      }
    }
    const double rawEncFresh = best[1], rawDecFresh = best[4];
    for (std::size_t c = 0; c < cases.size(); ++c) {
      const double mbps = double(size) / 1e6 / best[c];
      if (cases[c].ours) {
        const double limit = cases[c].encrypt ? rawEncFresh : rawDecFresh;
        std::printf("%-8s %-34s %12.3f %10.1f %8.3f\n", SizeName(size).c_str(), cases[c].name, best[c] * 1e6, mbps,
                    limit / best[c]);
      } else {
        std::printf("%-8s %-34s %12.3f %10.1f\n", SizeName(size).c_str(), cases[c].name, best[c] * 1e6, mbps);
      }
    }
    std::printf("%-8s ratios to the reused-buffer floor: Encrypt %.3f, Decrypt %.3f\n\n", SizeName(size).c_str(),
                best[0] / best[2], best[3] / best[5]);
  }
  std::printf(
      "ratio = raw time per call (fresh output buffer) / ours. Targets: Encrypt >= 0.9 from 1 KiB and >= 0.8 at\n"
      "100 B; Decrypt >= 0.95 of the interleaved raw decryption.\n");
  return 0;
}
