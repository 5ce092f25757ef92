// RSA operations of asymkey beside OpenSSL's own figures for the
// same key, parameters and input, measured in the same run:
//   generation (2048, 4096), OAEP wrap and unwrap of a 64-byte key, PSS sign
//   and verify (SHA-256, 64-byte message), and reading a public key
//   (SubjectPublicKeyInfo) and a private key (PKCS#8) from DER. For reading,
//   the raw-ctx figure is d2i_PUBKEY / d2i_PKCS8_PRIV_KEY_INFO +
//   EVP_PKCS82PKEY (a decoder context made per call inside OpenSSL) and the
//   raw-reuse figure a reused OSSL_DECODER_CTX; asymkey also checks that the
//   input is the canonical encoding (which it keeps), hashes it and, for a
//   private key, makes its public half, which the raw figures leave out.
//   The target for reading is 2 or less against the reused decoder.
// The OpenSSL figures are raw EVP calls with the same parameters, once with
// one EVP_PKEY_CTX reused for every operation (the best OpenSSL can do) and
// once with a context made and initialised per operation. asymkey keeps a
// small pool of initialised contexts per key so that one key serves many
// threads. The ratio is asymkey's time per operation over the raw
// reused-context time: the target is 1.1 or less.
//
//   build/bench/bench_rsa [seconds per measurement, default 1] [generation rounds, default 6]
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "startup/startup.hpp"

using morva::Bytes;
using morva::asymkey::PrivateKey;

namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "bench_rsa: %s failed\n", what);
  std::exit(1);
}

// Seconds per operation, running `op` for about `seconds` (at least `minOps`).
double PerOp(const std::function<void()>& op, double seconds, int minOps = 3) {
  op();  // warm-up
  int n = 0;
  auto start = Clock::now();
  double elapsed = 0;
  while (n < minOps || elapsed < seconds) {
    op();
    ++n;
    elapsed = std::chrono::duration<double>(Clock::now() - start).count();
  }
  return elapsed / n;
}

// The three sides of one figure, interleaved in rounds; the best round of
// each side counts (other processes on the machine only ever slow a round).
struct Row;
void Measure(Row& row, const std::function<void()>& ours, const std::function<void()>& fresh,
             const std::function<void()>& reuse, double seconds);

struct Row {
  std::string name;
  double ours;      // seconds per op
  double rawFresh;  // raw, context per operation
  double rawReuse;  // raw, one context
};

void Measure(Row& row, const std::function<void()>& ours, const std::function<void()>& fresh,
             const std::function<void()>& reuse, double seconds) {
  constexpr int kRounds = 5;
  row.ours = row.rawFresh = row.rawReuse = 1e9;
  for (int i = 0; i < kRounds; ++i) {
    row.ours = std::min(row.ours, PerOp(ours, seconds / kRounds));
    row.rawFresh = std::min(row.rawFresh, PerOp(fresh, seconds / kRounds));
    row.rawReuse = std::min(row.rawReuse, PerOp(reuse, seconds / kRounds));
  }
}

void Print(const std::vector<Row>& rows) {
  std::printf("%-22s %14s %14s %14s %8s %8s\n", "operation", "asymkey op/s", "raw-ctx op/s", "raw-reuse op/s", "ratio",
              "vs-ctx");
  for (const Row& r : rows) {
    std::printf("%-22s %14.1f %14.1f %14.1f %8.3f %8.3f\n", r.name.c_str(), 1 / r.ours, 1 / r.rawFresh, 1 / r.rawReuse,
                r.ours / r.rawReuse, r.ours / r.rawFresh);
  }
  std::printf(
      "ratio = asymkey time per op / raw reused-context time per op (target <= 1.1;\n"
      "        for reading keys, against the reused decoder: target <= 2);\n"
      "vs-ctx = the same against raw calls that make a context per operation.\n");
}

// ---------------------------------------------------------------- raw EVP

EVP_PKEY* RawGenerate(int bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* e = BN_new();
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || e == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || BN_set_word(e, 65537) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) != 1 || EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, 2) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) != 1 || EVP_PKEY_generate(ctx, &key) != 1)
    Die("raw generate");
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

EVP_PKEY_CTX* OaepCtx(EVP_PKEY* key, bool encrypt) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  int ok = encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
  if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) != 1 ||
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) != 1)
    Die("raw OAEP init");
  return ctx;
}

EVP_PKEY_CTX* PssCtx(EVP_PKEY* key, bool sign) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr);
  int ok = sign ? EVP_PKEY_sign_init(ctx) : EVP_PKEY_verify_init(ctx);
  if (ok != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha256()) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) != 1 ||
      EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx, sign ? RSA_PSS_SALTLEN_MAX : RSA_PSS_SALTLEN_AUTO) != 1)
    Die("raw PSS init");
  return ctx;
}

void Digest(const Bytes& data, unsigned char out[32]) {
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out, &len, EVP_sha256(), nullptr) != 1) Die("digest");
}

// ---------------------------------------------------------------- one size

void MeasureOperations(int bits, double seconds, std::vector<Row>& rows) {
  PrivateKey key = PrivateKey::Generate(bits).value();
  EVP_PKEY* priv = key.Native();
  EVP_PKEY* pub = key.Public().Native();
  const std::size_t size = key.Size();
  Bytes symKey(64, 0x5A);  // what is wrapped: a 64-byte symmetric key
  Bytes oaepIn(68, 0x5A);  // raw: the same length as CRC-32 || key
  Bytes message(64, 'h');  // what is signed: 64 ASCII bytes of a block hash
  std::string label = std::to_string(bits);

  Bytes ct = key.Public().Encrypt(symKey).value();
  Bytes sig = key.Sign(message).value();
  Bytes out(size);
  unsigned char digest[32];

  // OAEP wrap.
  EVP_PKEY_CTX* encCtx = OaepCtx(pub, true);
  Row wrap{"OAEP wrap " + label, 0, 0, 0};
  Measure(
      wrap,
      [&] {
        if (!key.Public().Encrypt(symKey)) Die("encrypt");
      },
      [&] {
        EVP_PKEY_CTX* c = OaepCtx(pub, true);
        std::size_t len = size;
        if (EVP_PKEY_encrypt(c, out.data(), &len, oaepIn.data(), oaepIn.size()) != 1) Die("raw encrypt");
        EVP_PKEY_CTX_free(c);
      },
      [&] {
        std::size_t len = size;
        if (EVP_PKEY_encrypt(encCtx, out.data(), &len, oaepIn.data(), oaepIn.size()) != 1) Die("raw encrypt");
      },
      seconds);
  EVP_PKEY_CTX_free(encCtx);
  rows.push_back(wrap);

  // OAEP unwrap.
  EVP_PKEY_CTX* decCtx = OaepCtx(priv, false);
  Row unwrap{"OAEP unwrap " + label, 0, 0, 0};
  Measure(
      unwrap,
      [&] {
        if (!key.Decrypt(ct)) Die("decrypt");
      },
      [&] {
        EVP_PKEY_CTX* c = OaepCtx(priv, false);
        std::size_t len = size;
        if (EVP_PKEY_decrypt(c, out.data(), &len, ct.data(), ct.size()) != 1) Die("raw decrypt");
        EVP_PKEY_CTX_free(c);
      },
      [&] {
        std::size_t len = size;
        if (EVP_PKEY_decrypt(decCtx, out.data(), &len, ct.data(), ct.size()) != 1) Die("raw decrypt");
      },
      seconds);
  EVP_PKEY_CTX_free(decCtx);
  rows.push_back(unwrap);

  // PSS sign (SHA-256 of the message included on both sides).
  EVP_PKEY_CTX* signCtx = PssCtx(priv, true);
  Row sign{"PSS sign " + label, 0, 0, 0};
  Measure(
      sign,
      [&] {
        if (!key.Sign(message)) Die("sign");
      },
      [&] {
        Digest(message, digest);
        EVP_PKEY_CTX* c = PssCtx(priv, true);
        std::size_t len = size;
        if (EVP_PKEY_sign(c, out.data(), &len, digest, 32) != 1) Die("raw sign");
        EVP_PKEY_CTX_free(c);
      },
      [&] {
        Digest(message, digest);
        std::size_t len = size;
        if (EVP_PKEY_sign(signCtx, out.data(), &len, digest, 32) != 1) Die("raw sign");
      },
      seconds);
  EVP_PKEY_CTX_free(signCtx);
  rows.push_back(sign);

  // PSS verify (any salt length).
  EVP_PKEY_CTX* verCtx = PssCtx(pub, false);
  Row verify{"PSS verify " + label, 0, 0, 0};
  Measure(
      verify,
      [&] {
        if (!key.Public().Verify(message, sig)) Die("verify");
      },
      [&] {
        Digest(message, digest);
        EVP_PKEY_CTX* c = PssCtx(pub, false);
        if (EVP_PKEY_verify(c, sig.data(), sig.size(), digest, 32) != 1) Die("raw verify");
        EVP_PKEY_CTX_free(c);
      },
      [&] {
        Digest(message, digest);
        if (EVP_PKEY_verify(verCtx, sig.data(), sig.size(), digest, 32) != 1) Die("raw verify");
      },
      seconds);
  EVP_PKEY_CTX_free(verCtx);
  rows.push_back(verify);

  // Reading keys.
  Bytes spki = key.Public().Encode();
  morva::SecureBytes pkcs8 = key.Encode();
  auto rawSpki = [&] {
    const unsigned char* p = spki.data();
    EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
    if (k == nullptr) Die("raw d2i_PUBKEY");
    EVP_PKEY_free(k);
  };
  auto rawPkcs8 = [&] {
    const unsigned char* p = pkcs8.data();
    PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(pkcs8.size()));
    EVP_PKEY* k = p8 != nullptr ? EVP_PKCS82PKEY(p8) : nullptr;
    if (k == nullptr) Die("raw PKCS#8");
    PKCS8_PRIV_KEY_INFO_free(p8);
    EVP_PKEY_free(k);
  };
  EVP_PKEY* slot = nullptr;
  OSSL_DECODER_CTX* spkiDecoder =
      OSSL_DECODER_CTX_new_for_pkey(&slot, "DER", "SubjectPublicKeyInfo", "RSA", EVP_PKEY_PUBLIC_KEY, nullptr, nullptr);
  OSSL_DECODER_CTX* pkcs8Decoder =
      OSSL_DECODER_CTX_new_for_pkey(&slot, "DER", "PrivateKeyInfo", "RSA", EVP_PKEY_KEYPAIR, nullptr, nullptr);
  if (spkiDecoder == nullptr || pkcs8Decoder == nullptr) Die("raw decoder");
  auto reusedDecoder = [&](OSSL_DECODER_CTX* ctx, const unsigned char* der, std::size_t len) {
    slot = nullptr;
    if (OSSL_DECODER_from_data(ctx, &der, &len) != 1 || slot == nullptr) Die("raw OSSL_DECODER_from_data");
    EVP_PKEY_free(slot);
  };
  Row readPub{"read SPKI " + label, 0, 0, 0};
  Measure(
      readPub,
      [&] {
        if (!morva::asymkey::PublicKeyDecode(spki)) Die("PublicKeyDecode");
      },
      rawSpki, [&] { reusedDecoder(spkiDecoder, spki.data(), spki.size()); }, seconds);
  rows.push_back(readPub);
  Row readPriv{"read PKCS#8 " + label, 0, 0, 0};
  Measure(
      readPriv,
      [&] {
        if (!morva::asymkey::PrivateKeyDecode(morva::ByteView(pkcs8.data(), pkcs8.size()))) Die("PrivateKeyDecode");
      },
      rawPkcs8, [&] { reusedDecoder(pkcs8Decoder, pkcs8.data(), pkcs8.size()); }, seconds);
  rows.push_back(readPriv);
  // A key read from a chain and then used once: reading, a verification
  // context for the new key and the verification (whose first run on a new
  // modulus also sets up its Montgomery form). asymkey makes the OpenSSL key
  // of a public key on first use, so the "read SPKI" row leaves that out.
  Row readVerify{"read SPKI+verify " + label, 0, 0, 0};
  auto rawVerifyNew = [&](EVP_PKEY* k) {
    Digest(message, digest);
    EVP_PKEY_CTX* c = PssCtx(k, false);
    if (EVP_PKEY_verify(c, sig.data(), sig.size(), digest, 32) != 1) Die("raw verify");
    EVP_PKEY_CTX_free(c);
  };
  Measure(
      readVerify,
      [&] {
        auto k = morva::asymkey::PublicKeyDecode(spki);
        if (!k || !k->Verify(message, sig)) Die("PublicKeyDecode + Verify");
      },
      [&] {
        const unsigned char* p = spki.data();
        EVP_PKEY* k = d2i_PUBKEY(nullptr, &p, static_cast<long>(spki.size()));
        if (k == nullptr) Die("raw d2i_PUBKEY");
        rawVerifyNew(k);
        EVP_PKEY_free(k);
      },
      [&] {
        const unsigned char* der = spki.data();
        std::size_t len = spki.size();
        slot = nullptr;
        if (OSSL_DECODER_from_data(spkiDecoder, &der, &len) != 1 || slot == nullptr) Die("raw decoder");
        rawVerifyNew(slot);
        EVP_PKEY_free(slot);
      },
      seconds);
  rows.push_back(readVerify);
  OSSL_DECODER_CTX_free(spkiDecoder);
  OSSL_DECODER_CTX_free(pkcs8Decoder);
}

// Generation times vary with the primes found: the two sides alternate, and
// the mean over the same number of keys is compared.
Row MeasureGeneration(int bits, int rounds) {
  double ours = 0, raw = 0;
  for (int i = 0; i < rounds; ++i) {
    auto t0 = Clock::now();
    if (!PrivateKey::Generate(bits)) Die("generate");
    auto t1 = Clock::now();
    EVP_PKEY_free(RawGenerate(bits));
    auto t2 = Clock::now();
    ours += std::chrono::duration<double>(t1 - t0).count();
    raw += std::chrono::duration<double>(t2 - t1).count();
  }
  return Row{"generate " + std::to_string(bits), ours / rounds, raw / rounds, raw / rounds};
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 1.0;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 6;
  if (seconds <= 0) seconds = 1.0;
  if (rounds <= 0) rounds = 6;
  morva::EnsureStarted();
  std::printf("OpenSSL: %s; %.2f s per measurement, %d keys per generation figure\n", OpenSSL_version(OPENSSL_VERSION),
              seconds, rounds);

  std::vector<Row> rows;
  for (int bits : {2048, 4096}) MeasureOperations(bits, seconds, rows);
  Print(rows);

  std::vector<Row> gen;
  for (int bits : {2048, 4096}) gen.push_back(MeasureGeneration(bits, bits == 2048 ? rounds * 3 : rounds));
  std::printf("\n%-22s %14s %14s %8s\n", "generation", "asymkey ms", "raw ms", "ratio");
  for (const Row& r : gen)
    std::printf("%-22s %14.1f %14.1f %8.3f\n", r.name.c_str(), r.ours * 1e3, r.rawReuse * 1e3, r.ours / r.rawReuse);
  std::printf("(generation times depend on the primes drawn: expect noise of tens of percent with few keys)\n");
  return 0;
}
