// Chain validation cost per block against its limit: one raw RSASSA-PSS
// (SHA-256) verification with the same 2048-bit key, measured in the same run.
//
// The chain repeats a cycle of four blocks (a device created by the first
// device, a members block signed by the new device, its renewal, its
// revocation by the first device) over four key pairs, so every block is
// hashed, most are signature-checked, and half run the key scan. Chains of
// 100, 1,000 and 10,000 blocks are prefixes of one chain.
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

std::vector<Block> buildChain(const std::vector<asymkey::PrivateKey>& keys, std::size_t length,
                              std::int64_t start) {
  std::vector<Block> chain;
  chain.reserve(length);
  std::map<std::string, asymkey::PrivateKey> signing;
  auto add = [&](std::string_view type, const std::string& id, const std::string& signer,
                 const asymkey::PrivateKey* newKey, std::optional<std::vector<std::string>> members) {
    CreateTransactionOptions o;
    o.Type = std::string(type);
    o.DeviceId = id;
    o.SignerDeviceId = signer;
    o.CreatedAt = std::chrono::system_clock::time_point(std::chrono::seconds(start + std::int64_t(chain.size())));
    o.Position = static_cast<std::int64_t>(chain.size());
    o.PreviousHash = chain.empty() ? "" : chain.back().Signature.Hash;
    o.Members = std::move(members);
    if (newKey != nullptr) {
      o.EncryptionKey = newKey->Public();
      o.SigningKey = newKey->Public();
    } else if (type != TypeMembers) {
      o.EncryptionKey = signing.at(id).Public();
      o.SigningKey = signing.at(id).Public();
    }
    o.SigningPrivateKey = signer == id && newKey != nullptr && type == TypeCreation ? *newKey : signing.at(signer);
    chain.push_back(must(CreateSigchainTransaction(o), "create"));
    if (newKey != nullptr) signing[id] = *newKey;
  };
  add(TypeCreation, "root", "root", &keys[0], std::nullopt);
  for (std::size_t n = 0; chain.size() < length; ++n) {
    const std::string id = "device-" + std::to_string(n);
    const std::size_t step = chain.size();
    add(TypeCreation, id, "root", &keys[1 + n % 3], std::nullopt);
    if (chain.size() < length) add(TypeMembers, "", id, nullptr, std::vector<std::string>{"user-" + std::to_string(n)});
    if (chain.size() < length) add(TypeRenewal, id, id, &keys[1 + (n + 1) % 3], std::nullopt);
    if (chain.size() < length) add(TypeRevocation, id, "root", nullptr, std::nullopt);
    if (chain.size() == step) break;
  }
  return chain;
}

double secondsSince(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// One raw RSASSA-PSS-SHA256 verification as a caller of OpenSSL would write it.
bool rawVerify(EVP_PKEY* pkey, const std::string& data, const Bytes& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = ctx != nullptr && EVP_DigestVerifyInit_ex(ctx, &pctx, "SHA256", nullptr, nullptr, pkey, nullptr) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_AUTO) == 1 &&
            EVP_DigestVerify(ctx, sig.data(), sig.size(), reinterpret_cast<const unsigned char*>(data.data()),
                             data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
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
    const auto t0 = Steady::now();
    for (int i = 0; i < calls; ++i) {
      if (!f()) die("raw verification failed");
    }
    best = std::min(best, secondsSince(t0) / calls);
  }
  return best;
}

}  // namespace

int main() {
  morva::EnsureStarted();
  constexpr std::size_t kLongest = 10'000;
  const auto wall = Steady::now();

  std::vector<asymkey::PrivateKey> keys;
  for (int i = 0; i < 4; ++i) keys.push_back(must(asymkey::Generate(2048), "generate"));
  const std::int64_t start =
      std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()).time_since_epoch().count() -
      std::int64_t(kLongest) - 10;
  auto t0 = Steady::now();
  const std::vector<Block> chain = buildChain(keys, kLongest, start);
  std::printf("built %zu blocks (2048-bit keys) in %.1f s\n", chain.size(), secondsSince(t0));

  // The limit: verifying one block's signature with the first device's key.
  const Block& b0 = chain[0];
  const Bytes sig0 = must(utils::Base64Decode(b0.Signature.SignatureString), "base64");
  EVP_PKEY* pkey = keys[0].Public().Native();
  BareVerifier bare(pkey, b0.Signature.Hash);
  // The raw figures are sampled between the validation runs and the best is
  // kept, so that a busy phase of the machine does not skew the ratios.
  double freshPer = 1e9, rawPer = 1e9;
  auto sampleRaw = [&] {
    freshPer = std::min(freshPer, perCall(5, 200, [&] { return rawVerify(pkey, b0.Signature.Hash, sig0); }));
    rawPer = std::min(rawPer, perCall(5, 200, [&] { return bare.verify(sig0); }));
  };
  sampleRaw();
  double hashPer = 1e9;
  for (int r = 0; r < 5; ++r) {
    t0 = Steady::now();
    for (const auto& b : chain) {
      if (!b.Transaction.Hash()) die("hash");
    }
    hashPer = std::min(hashPer, secondsSince(t0) / double(chain.size()));
  }
  std::size_t signedBlocks = 0;
  for (const auto& b : chain) signedBlocks += b.Transaction.Signer.User == SignerSelf;

  std::vector<std::pair<std::size_t, double>> runs;
  for (std::size_t n : {std::size_t(100), std::size_t(1000), kLongest}) {
    std::span<const Block> prefix(chain.data(), n);
    const int rounds = static_cast<int>(std::max<std::size_t>(5, 50000 / n));
    double best = 1e9;
    for (int r = 0; r < rounds; ++r) {
      t0 = Steady::now();
      auto result = CheckSigchainTransactions(prefix, false);
      const double s = secondsSince(t0);
      if (!result) die(("validation failed: " + result.error().Text()).c_str());
      best = std::min(best, s);
    }
    runs.emplace_back(n, best);
    sampleRaw();
  }

  std::printf("raw RSASSA-PSS-SHA256 verify (2048), context reused:   %8.2f us  <- the limit\n", rawPer * 1e6);
  std::printf("raw RSASSA-PSS-SHA256 verify (2048), fresh context:    %8.2f us\n", freshPer * 1e6);
  std::printf("transaction hash (canonical JSON + SHA-256):           %8.2f us\n", hashPer * 1e6);
  std::printf("signed blocks: %zu of %zu\n\n", signedBlocks, chain.size());
  std::printf("%8s %14s %14s %10s\n", "blocks", "total ms", "us / block", "x raw");
  for (const auto& [n, best] : runs) {
    const double per = best / double(n);
    std::printf("%8zu %14.2f %14.2f %10.2f\n", n, best * 1e3, per * 1e6, per / rawPer);
  }
  std::printf("\n(target: x raw <= 1.5; best of several runs; total wall %.1f s)\n", secondsSince(wall));
  return 0;
}
