// Chain validation cost per block against its limit: one raw RSASSA-PSS
// (SHA-256) verification with a 2048-bit key on a reused context, measured
// in the same run.
//
// The chain repeats a cycle of four blocks (a device created by the first
// device, a members block signed by the new device, its renewal, its
// revocation by the first device), so every block is hashed and
// signature-checked and half run the key scan. Chains of 100, 1,000 and
// 10,000 blocks are prefixes of one chain.
//
// Two chains are measured:
//   - "distinct keys": every creation and renewal brings keys never seen
//     before, as real devices do, so each new signing key is read from its
//     DER and gets its own verification context. Generating ~10,000 RSA keys
//     would take a quarter of an hour, so the keys are made from pairs of a
//     pool of generated 1024-bit primes: distinct 2048-bit keys, and reading
//     and verifying cost the same whatever made the primes.
//   - "warm keys": four key pairs in turn, so after the first blocks every key
//     is already read and its context warm (the figure earlier versions of
//     this benchmark reported).
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "raw_pss.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "startup/startup.hpp"
#include "utils/encoding.hpp"

namespace {

using namespace morva;
using namespace morva::sigchain;
using Steady = std::chrono::steady_clock;

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "bench_sigchain: %s\n", what);
  std::exit(1);
}

template <class T>
T must(Result<T> r, const char* what) {
  if (!r) die((std::string(what) + ": " + r.error().Text()).c_str());
  return std::move(*r);
}

// Distinct 2048-bit RSA keys from pairs of 1024-bit primes (see the top).
class KeyFactory {
 public:
  // Enough primes for `keys` distinct pairs, generated on a few threads.
  explicit KeyFactory(std::size_t keys) {
    std::size_t count = 2;
    while (count * (count - 1) / 2 < keys) ++count;
    primes_.resize(count);
    const unsigned threads = std::max(1u, std::min(4u, std::thread::hardware_concurrency()));
    std::vector<std::thread> workers;
    for (unsigned t = 0; t < threads; ++t) {
      workers.emplace_back([this, t, threads] {
        for (std::size_t i = t; i < primes_.size(); i += threads) primes_[i] = generatePrime();
      });
    }
    for (auto& w : workers) w.join();
  }
  ~KeyFactory() {
    for (BIGNUM* p : primes_) BN_free(p);
  }
  KeyFactory(const KeyFactory&) = delete;
  KeyFactory& operator=(const KeyFactory&) = delete;

  std::size_t primes() const { return primes_.size(); }

  // The next key never made before.
  asymkey::PrivateKey next() {
    for (;;) {
      if (++j_ >= primes_.size()) {
        ++i_;
        j_ = i_ + 1;
      }
      if (j_ >= primes_.size()) die("out of prime pairs");
      if (auto key = fromPrimes(primes_[i_], primes_[j_])) return std::move(*key);
    }
  }

 private:
  static BIGNUM* generatePrime() {
    BIGNUM* p = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    // p - 1 must be prime to e = 65537 (which is prime).
    do {
      if (BN_generate_prime_ex2(p, 1024, 0, nullptr, nullptr, nullptr, ctx) != 1) die("prime");
    } while (BN_mod_word(p, 65537) == 1);

    BN_CTX_free(ctx);
    return p;
  }

  // n = pq, d = e^-1 mod (p-1)(q-1), CRT values; read back through PKCS#8.
  static std::optional<asymkey::PrivateKey> fromPrimes(const BIGNUM* p, const BIGNUM* q) {
    BN_CTX* ctx = BN_CTX_new();
    BIGNUM *n = BN_new(), *e = BN_new(), *d = BN_new(), *p1 = BN_new(), *q1 = BN_new(), *phi = BN_new(),
           *dp = BN_new(), *dq = BN_new(), *qinv = BN_new();
    bool ok = BN_set_word(e, 65537) == 1 && BN_mul(n, p, q, ctx) == 1 && BN_num_bits(n) == 2048 &&
              BN_sub(p1, p, BN_value_one()) == 1 && BN_sub(q1, q, BN_value_one()) == 1 &&
              BN_mul(phi, p1, q1, ctx) == 1 && BN_mod_inverse(d, e, phi, ctx) != nullptr &&
              BN_mod(dp, d, p1, ctx) == 1 && BN_mod(dq, d, q1, ctx) == 1 &&
              BN_mod_inverse(qinv, q, p, ctx) != nullptr;
    std::optional<asymkey::PrivateKey> key;
    if (ok) {
      OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n);
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e);
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_D, d);
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR1, p);
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_FACTOR2, q);
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT1, dp);
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_EXPONENT2, dq);
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_COEFFICIENT1, qinv);
      OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
      EVP_PKEY_CTX* fctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
      EVP_PKEY* pkey = nullptr;
      if (params != nullptr && fctx != nullptr && EVP_PKEY_fromdata_init(fctx) == 1 &&
          EVP_PKEY_fromdata(fctx, &pkey, EVP_PKEY_KEYPAIR, params) == 1) {
        PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
        unsigned char* der = nullptr;
        const int len = p8 != nullptr ? i2d_PKCS8_PRIV_KEY_INFO(p8, &der) : 0;
        if (len > 0) {
          auto read = asymkey::PrivateKeyDecode(ByteView(der, static_cast<std::size_t>(len)));
          if (read) key = std::move(*read);
          OPENSSL_clear_free(der, static_cast<std::size_t>(len));
        }
        PKCS8_PRIV_KEY_INFO_free(p8);
      }
      EVP_PKEY_free(pkey);
      EVP_PKEY_CTX_free(fctx);
      OSSL_PARAM_free(params);
      OSSL_PARAM_BLD_free(bld);
    }
    for (BIGNUM* b : {n, e, d, p1, q1, phi, dp, dq, qinv}) BN_clear_free(b);
    BN_CTX_free(ctx);
    return key;
  }

  std::vector<BIGNUM*> primes_;
  std::size_t i_ = 0, j_ = 0;
};

// A device's two key pairs.
struct DeviceKeys {
  asymkey::PrivateKey Encryption;
  asymkey::PrivateKey Signing;
};

// `keysFor(n)` gives the keys of the n-th creation or renewal (0: the first
// device).
template <class KeysFor>
std::vector<Block> buildChain(KeysFor&& keysFor, std::size_t length, std::int64_t start) {
  std::vector<Block> chain;
  chain.reserve(length);
  std::map<std::string, DeviceKeys> current;
  std::size_t made = 0;
  auto add = [&](std::string_view type, const std::string& id, const std::string& signer,
                 std::optional<std::vector<std::string>> members) {
    CreateTransactionOptions o;
    o.Type = std::string(type);
    o.DeviceId = id;
    o.SignerDeviceId = signer;
    o.CreatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(start + std::int64_t(chain.size())));
    o.Position = static_cast<std::int64_t>(chain.size());
    o.PreviousHash = chain.empty() ? "" : chain.back().Signature.Hash;
    o.Members = std::move(members);
    std::optional<DeviceKeys> fresh;
    if (type == TypeCreation || type == TypeRenewal) fresh = keysFor(made++);
    const DeviceKeys* keys = fresh ? &*fresh : type == TypeMembers ? nullptr : &current.at(id);
    if (keys != nullptr) {
      o.EncryptionKey = keys->Encryption.Public();
      o.SigningKey = keys->Signing.Public();
    }
    // The first device signs its own creation; a renewal is signed with the old key.
    o.SigningPrivateKey = signer == id && type == TypeCreation ? fresh->Signing : current.at(signer).Signing;
    chain.push_back(must(CreateSigchainTransaction(o), "create"));
    if (fresh) current[id] = std::move(*fresh);
  };
  add(TypeCreation, "root", "root", std::nullopt);
  for (std::size_t n = 0; chain.size() < length; ++n) {
    const std::string id = "device-" + std::to_string(n);
    add(TypeCreation, id, "root", std::nullopt);
    if (chain.size() < length) add(TypeMembers, "", id, std::vector<std::string>{"user-" + std::to_string(n)});
    if (chain.size() < length) add(TypeRenewal, id, id, std::nullopt);
    if (chain.size() < length) add(TypeRevocation, id, "root", std::nullopt);
  }
  return chain;
}

double secondsSince(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// This thread's CPU time: the machine is shared, and time spent waiting for
// a core is not the code's.
double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// The floor: the RSA operation alone, on one context set up once, over a
// digest computed once.
struct BareVerifier {
  EVP_PKEY_CTX* ctx = nullptr;
  unsigned char digest[32];
  BareVerifier(EVP_PKEY* pkey, const std::string& data) {
    unsigned int len = 0;
    ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
    if (ctx == nullptr || EVP_PKEY_verify_init(ctx) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, RSA_PSS_SALTLEN_AUTO) != 1 ||
        EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr) != 1) {
      die("bare verifier setup");
    }
  }
  ~BareVerifier() { EVP_PKEY_CTX_free(ctx); }
  bool verify(const Bytes& sig) { return EVP_PKEY_verify(ctx, sig.data(), sig.size(), digest, sizeof digest) == 1; }
};

// Best time per call over several batches (the machine may be busy).
template <class F>
double perCall(int batches, int calls, F&& f) {
  double best = 1e9;
  for (int b = 0; b < batches; ++b) {
    const double t0 = threadSeconds();
    for (int i = 0; i < calls; ++i) {
      if (!f()) die("raw verification failed");
    }
    best = std::min(best, (threadSeconds() - t0) / calls);
  }
  return best;
}

struct Series {
  const char* label;
  std::vector<Block> chain;
  std::vector<std::pair<std::size_t, double>> best;  // blocks, seconds
};

}  // namespace

int main() {
  morva::EnsureStarted();
  constexpr std::size_t kLongest = 10'000;
  const auto wall = Steady::now();
  const std::int64_t start =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count() -
      std::int64_t(kLongest) - 10;

  // Two key pairs per creation or renewal; about half the blocks are either.
  auto t0 = Steady::now();
  KeyFactory factory(2 * (kLongest / 2 + 2));
  std::size_t distinct = 0;
  std::vector<Block> distinctChain = buildChain(
      [&](std::size_t) {
        distinct += 2;
        DeviceKeys k{factory.next(), factory.next()};
        return k;
      },
      kLongest, start);
  std::printf("built %zu blocks with %zu distinct 2048-bit keys (from %zu primes) in %.1f s\n", distinctChain.size(),
              distinct, factory.primes(), secondsSince(t0));

  t0 = Steady::now();
  std::vector<asymkey::PrivateKey> warmKeys;
  for (int i = 0; i < 8; ++i) warmKeys.push_back(must(asymkey::Generate(2048), "generate"));
  std::vector<Block> warmChain = buildChain(
      [&](std::size_t n) {
        const std::size_t pair = n == 0 ? 0 : 1 + n % 3;
        return DeviceKeys{warmKeys[2 * pair], warmKeys[2 * pair + 1]};
      },
      kLongest, start);
  std::printf("built %zu blocks with 4 key pairs in turn in %.1f s\n", warmChain.size(), secondsSince(t0));

  // The limit: verifying one block's signature with the first device's key.
  const Block& b0 = distinctChain[0];
  const Bytes sig0 = must(utils::Base64Decode(b0.Signature.SignatureString), "base64");
  const asymkey::PublicKey rootKey = must(asymkey::PublicKeyFromB64(b0.Extras.PublicKeys.at(0)), "root key");
  EVP_PKEY* pkey = rootKey.Native();
  BareVerifier bare(pkey, b0.Signature.Hash);
  // The raw figures are sampled between the validation runs and the best is
  // kept, so that a busy phase of the machine does not skew the ratios.
  double freshPer = 1e9, rawPer = 1e9;
  auto sampleRaw = [&] {
    freshPer = std::min(freshPer, perCall(5, 200, [&] { return bench::RawPssVerify(pkey, b0.Signature.Hash, sig0); }));
    rawPer = std::min(rawPer, perCall(5, 200, [&] { return bare.verify(sig0); }));
  };
  sampleRaw();
  double hashPer = 1e9;
  for (int r = 0; r < 5; ++r) {
    const double h0 = threadSeconds();
    for (const auto& b : distinctChain) {
      if (!b.Transaction.Hash()) die("hash");
    }
    hashPer = std::min(hashPer, (threadSeconds() - h0) / double(distinctChain.size()));
  }
  std::size_t signedBlocks = 0;
  for (const auto& b : distinctChain) signedBlocks += b.Transaction.Signer.User == SignerSelf;

  Series series[] = {{"distinct keys", std::move(distinctChain), {}}, {"warm keys", std::move(warmChain), {}}};
  for (std::size_t n : {std::size_t(100), std::size_t(1000), kLongest}) {
    // Both chains in turn, round after round, so that a busy phase slows them alike.
    const int rounds = static_cast<int>(std::max<std::size_t>(5, 20000 / n));
    double best[2] = {1e9, 1e9};
    for (int r = 0; r < rounds; ++r) {
      for (int c = 0; c < 2; ++c) {
        std::span<const Block> prefix(series[c].chain.data(), n);
        const double v0 = threadSeconds();
        auto result = CheckSigchainTransactions(prefix, false);
        const double s = threadSeconds() - v0;
        if (!result) die(("validation failed: " + result.error().Text()).c_str());
        best[c] = std::min(best[c], s);
      }
    }
    for (int c = 0; c < 2; ++c) series[c].best.emplace_back(n, best[c]);
    sampleRaw();
  }

  std::printf("raw RSASSA-PSS-SHA256 verify (2048), context reused:   %8.2f us  <- the limit\n", rawPer * 1e6);
  std::printf("raw RSASSA-PSS-SHA256 verify (2048), fresh context:    %8.2f us\n", freshPer * 1e6);
  std::printf("transaction hash (canonical JSON + SHA-256):           %8.2f us\n", hashPer * 1e6);
  std::printf("signed blocks: %zu of %zu\n\n", signedBlocks, series[0].chain.size());
  std::printf("%-14s %8s %14s %14s %10s\n", "chain", "blocks", "total ms", "us / block", "x raw");
  for (const Series& s : series) {
    for (const auto& [n, best] : s.best) {
      const double per = best / double(n);
      std::printf("%-14s %8zu %14.2f %14.2f %10.2f\n", s.label, n, best * 1e3, per * 1e6, per / rawPer);
    }
  }
  std::printf(
      "\n(target: x raw <= 1.5 on the chain with distinct keys, flat from 100 to 10,000 blocks;\n"
      " times are this thread's CPU time, best of several runs; total wall %.1f s)\n",
      secondsSince(wall));
  return 0;
}
