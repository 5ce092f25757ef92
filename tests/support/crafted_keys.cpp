/*
 * Builds RSA private keys that a key decoder should refuse, and gives each one in both PKCS#1 and
 * PKCS#8 DER. Most are made by generating real keys with OpenSSL, reading out their eight numbers
 * into a name-to-number map, changing some of those numbers, and rebuilding a key from the map. A
 * few are written as raw DER bytes. Each key records the error code and text it should be refused
 * with, and IsRefusalOf checks an error against those. The list of bad keys and the key with
 * exponent 3 are each built once per program, on first use.
 */
#include "support/crafted_keys.hpp"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/x509.h>

#include <array>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>

#include "utils/encoding.hpp"

namespace morva::testing {
namespace {

// Shared, so that tables of numbers can be written as initializer lists.
class Bn : public std::shared_ptr<BIGNUM> {
 public:
  Bn() = default;
  // Each BIGNUM is freed with BN_clear_free, so its digits are wiped before the memory is
  // released. A default-made Bn holds null.
  explicit Bn(BIGNUM* b) : std::shared_ptr<BIGNUM>(b, BN_clear_free) {}
};
// Frees an EVP_PKEY when the unique_ptr that owns it goes away.
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKey = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The eight numbers of a full RSA key with its CRT values. NumbersOf reads every one of them and
// aborts when a key lacks any.
constexpr std::array<const char*, 8> kParts = {
    OSSL_PKEY_PARAM_RSA_N,          OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
    OSSL_PKEY_PARAM_RSA_FACTOR1,    OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
    OSSL_PKEY_PARAM_RSA_EXPONENT2,  OSSL_PKEY_PARAM_RSA_COEFFICIENT1};

// The numbers of an RSA key, by OpenSSL parameter name.
using Numbers = std::map<std::string, Bn>;

// Any failure in these helpers aborts the program, since a test cannot go on without its keys.
Bn Word(unsigned long w) {
  Bn b(BN_new());
  if (!b || BN_set_word(b.get(), w) != 1) std::abort();
  return b;
}

// Copying a Bn only shares the pointer. BN_dup makes an independent number, so a changed copy
// leaves its source alone.
Bn Copy(const Bn& b) { return Bn(BN_dup(b.get())); }

// Generates a key of `bits` bits with the public exponent `e`. It aborts on any failure in setting
// up or generating the key.
PKey Generate(int bits, const Bn& e) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) != 1 ||
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e.get()) != 1 || EVP_PKEY_generate(ctx, &key) != 1) {
    std::abort();
  }
  EVP_PKEY_CTX_free(ctx);
  return PKey(key);
}

PKey Generate(int bits, unsigned long exponent) { return Generate(bits, Word(exponent)); }

// EVP_PKEY_get_bn_param allocates a new BIGNUM for each number, and the map owns it from then on.
Numbers NumbersOf(EVP_PKEY* key) {
  Numbers out;
  for (const char* name : kParts) {
    BIGNUM* b = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &b) != 1) std::abort();
    out[name] = Bn(b);
  }
  return out;
}

// Pushes every number in the map into the parameter builder and imports the result as a full key
// pair. OpenSSL does not check here that the numbers fit together, which lets a mismatched key be
// built at all.
PKey FromNumbers(const Numbers& numbers) {
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  for (const auto& [name, value] : numbers) {
    if (OSSL_PARAM_BLD_push_BN(bld, name.c_str(), value.get()) != 1) std::abort();
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* key = nullptr;
  if (params == nullptr || ctx == nullptr || EVP_PKEY_fromdata_init(ctx) != 1 ||
      EVP_PKEY_fromdata(ctx, &key, EVP_PKEY_KEYPAIR, params) != 1) {
    std::abort();
  }
  EVP_PKEY_CTX_free(ctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return PKey(key);
}

// For an RSA key, i2d_PrivateKey gives the PKCS#1 RSAPrivateKey DER. The buffer OpenSSL allocates
// is copied out and then freed.
Bytes Pkcs1Of(EVP_PKEY* key) {
  unsigned char* der = nullptr;
  const int len = i2d_PrivateKey(key, &der);
  if (len <= 0) std::abort();
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// Wraps the key in a PKCS#8 PrivateKeyInfo and encodes that as DER.
Bytes Pkcs8Of(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  unsigned char* der = nullptr;
  const int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  if (len <= 0) std::abort();
  Bytes out(der, der + len);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

// Both encodings are taken from the same rebuilt key. An empty `code` means the refusal carries no
// error code (see IsRefusalOf).
CraftedKey Crafted(std::string name, const Numbers& numbers, std::string code, std::string reason) {
  PKey key = FromNumbers(numbers);
  return CraftedKey{.Name = std::move(name),
                    .Pkcs1 = Pkcs1Of(key.get()),
                    .Pkcs8 = Pkcs8Of(key.get()),
                    .Code = std::move(code),
                    .Reason = std::move(reason)};
}

// `base` with some of its numbers replaced.
Numbers With(const Numbers& base, std::map<std::string, Bn> replaced) {
  // Every number of `base` is copied with Copy, so the result never shares a BIGNUM with `base`.
  // The replaced numbers are moved in afterwards, over the copies.
  Numbers out;
  for (const auto& [name, value] : base) out[name] = Copy(value);
  for (auto& [name, value] : replaced) out[name] = std::move(value);
  return out;
}

// `key` with its private exponent off by two: the same public half, a
// private half that does not match it.
Numbers PrivateExponentOffByTwo(const Numbers& key) {
  // Only d changes. n and e stay as they were, and so do the CRT values, which still belong to the
  // original d.
  Bn d = Copy(key.at(OSSL_PKEY_PARAM_RSA_D));
  if (BN_add_word(d.get(), 2) != 1) std::abort();
  std::map<std::string, Bn> r;
  r[OSSL_PKEY_PARAM_RSA_D] = std::move(d);
  return With(key, std::move(r));
}

constexpr const char* kMismatch = "the private half does not match the public half";

// Deep copies of just the named numbers, ready to hand to With.
std::map<std::string, Bn> Pick(const Numbers& from, std::initializer_list<const char*> names) {
  std::map<std::string, Bn> out;
  for (const char* n : names) out[n] = Copy(from.at(n));
  return out;
}

// One DER element of `tag` holding `content`.
Bytes Tlv(std::uint8_t tag, const Bytes& content) {
  // DER length forms: below 0x80 the length is one byte. From 0x80 to 0xFF it is 0x81 and then the
  // byte. From 0x100 it is 0x82 and then two bytes, so a length of 300 is written 0x82 0x01 0x2C.
  // Lengths above 0xFFFF are not handled. The reserve covers the tag, up to three length bytes and
  // the content.
  const std::size_t n = content.size();
  Bytes out;
  out.reserve(4 + n);
  out.push_back(tag);
  // Byte by byte: GCC 12 at -O3 sees a false overflow in inserting a list.
  if (n >= 0x100) {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(n >> 8));
  } else if (n >= 0x80) {
    out.push_back(0x81);
  }
  out.push_back(static_cast<std::uint8_t>(n));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

// A PrivateKeyInfo naming rsaEncryption around whatever `pkcs1` holds.
Bytes Pkcs8Around(const Bytes& pkcs1) {
  Bytes body = {0x02, 0x01, 0x00,                                                  // version 0
                0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01,  // rsaEncryption
                0x05, 0x00};
  // The PKCS#1 bytes are put as they are inside an OCTET STRING, so any extra bytes appended to
  // them end up inside the wrapper too.
  const Bytes octets = Tlv(0x04, pkcs1);
  body.insert(body.end(), octets.begin(), octets.end());
  return Tlv(0x30, body);
}

// e + k * lcm(p - 1, q - 1) for the first k that makes it larger than n: the
// same private exponent still inverts it, so the pair stays consistent.
Bn ExponentAboveModulus(const Numbers& key) {
  // lambda is (p-1)(q-1)/gcd(p-1, q-1), and k is n/lambda + 1. Take the 12-bit key below: n = 3233
  // and lambda = lcm(60, 52) = 780, so k = 4 + 1 = 5, and the result is 17 + 5 * 780 = 3917, which
  // is above 3233. The final comparison aborts if the result is somehow not above n.
  BN_CTX* ctx = BN_CTX_new();
  Bn p1(BN_dup(key.at(OSSL_PKEY_PARAM_RSA_FACTOR1).get()));
  Bn q1(BN_dup(key.at(OSSL_PKEY_PARAM_RSA_FACTOR2).get()));
  Bn g(BN_new()), lambda(BN_new()), k(BN_new()), e(BN_new());
  const bool ok = ctx != nullptr && BN_sub_word(p1.get(), 1) == 1 && BN_sub_word(q1.get(), 1) == 1 &&
                  BN_gcd(g.get(), p1.get(), q1.get(), ctx) == 1 &&
                  BN_mul(lambda.get(), p1.get(), q1.get(), ctx) == 1 &&
                  BN_div(lambda.get(), nullptr, lambda.get(), g.get(), ctx) == 1 &&
                  BN_div(k.get(), nullptr, key.at(OSSL_PKEY_PARAM_RSA_N).get(), lambda.get(), ctx) == 1 &&
                  BN_add_word(k.get(), 1) == 1 && BN_mul(e.get(), k.get(), lambda.get(), ctx) == 1 &&
                  BN_add(e.get(), e.get(), key.at(OSSL_PKEY_PARAM_RSA_E).get()) == 1 &&
                  BN_cmp(e.get(), key.at(OSSL_PKEY_PARAM_RSA_N).get()) > 0;
  BN_CTX_free(ctx);
  if (!ok) std::abort();
  return e;
}

// `key` with the first small odd exponent other than its own that is prime
// to lambda(n), and the private exponents that invert it.
Numbers OtherExponent(const Numbers& key) {
  // lambda is worked out as in ExponentAboveModulus. p1 and q1 are left holding p-1 and q-1, which
  // the CRT exponents are then reduced by.
  BN_CTX* ctx = BN_CTX_new();
  Bn p1(BN_dup(key.at(OSSL_PKEY_PARAM_RSA_FACTOR1).get()));
  Bn q1(BN_dup(key.at(OSSL_PKEY_PARAM_RSA_FACTOR2).get()));
  Bn g(BN_new()), lambda(BN_new()), d(BN_new()), dp(BN_new()), dq(BN_new());
  bool ok = ctx != nullptr && BN_sub_word(p1.get(), 1) == 1 && BN_sub_word(q1.get(), 1) == 1 &&
            BN_gcd(g.get(), p1.get(), q1.get(), ctx) == 1 && BN_mul(lambda.get(), p1.get(), q1.get(), ctx) == 1 &&
            BN_div(lambda.get(), nullptr, lambda.get(), g.get(), ctx) == 1;
  Bn e;
  // Tries 3, 5, 7 and so on, skipping the key's own exponent. `ok` records whether each gcd call
  // succeeded, and a candidate is kept only when its gcd with lambda is 1. With lambda = 780 and e
  // = 17, 3 and 5 share a factor with 780, so 7 is chosen.
  for (unsigned long w = 3; ok && !e; w += 2) {
    Bn candidate = Word(w);
    if (BN_cmp(candidate.get(), key.at(OSSL_PKEY_PARAM_RSA_E).get()) == 0) continue;
    ok = BN_gcd(g.get(), candidate.get(), lambda.get(), ctx) == 1;
    if (ok && BN_is_one(g.get())) e = std::move(candidate);
  }
  // d = e^-1 mod lambda, so for e = 7 and lambda = 780, d = 223, since 7 * 223 = 1561 = 2 * 780 +
  // 1. dp and dq are d mod (p-1) and d mod (q-1).
  ok = ok && BN_mod_inverse(d.get(), e.get(), lambda.get(), ctx) != nullptr &&
       BN_nnmod(dp.get(), d.get(), p1.get(), ctx) == 1 && BN_nnmod(dq.get(), d.get(), q1.get(), ctx) == 1;
  BN_CTX_free(ctx);
  if (!ok) std::abort();
  // The CRT coefficient q^-1 mod p depends on the primes only.
  std::map<std::string, Bn> r;
  r[OSSL_PKEY_PARAM_RSA_E] = std::move(e);
  r[OSSL_PKEY_PARAM_RSA_D] = std::move(d);
  r[OSSL_PKEY_PARAM_RSA_EXPONENT1] = std::move(dp);
  r[OSSL_PKEY_PARAM_RSA_EXPONENT2] = std::move(dq);
  return With(key, std::move(r));
}

// Nine INTEGER 0 in a SEQUENCE: an RSAPrivateKey of zeros.
Bytes ZeroPkcs1() {
  // Nine 3-byte INTEGERs make 27 bytes of content. With the 2-byte SEQUENCE header that is 29
  // bytes, which is what the reserve holds.
  Bytes out;
  out.reserve(29);
  out.push_back(0x30);
  out.push_back(0x1b);
  for (int i = 0; i < 9; ++i) {
    for (std::uint8_t b : {0x02, 0x01, 0x00}) out.push_back(b);
  }
  return out;
}

// That RSAPrivateKey in a PrivateKeyInfo naming rsaEncryption.
Bytes ZeroPkcs8() {
  // The fixed head is followed by the 29 bytes of ZeroPkcs1.
  static constexpr std::uint8_t kHead[] = {0x30, 0x31, 0x02, 0x01, 0x00, 0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86,
                                           0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x01, 0x05, 0x00, 0x04, 0x1d};
  Bytes out;
  out.reserve(sizeof kHead + 29);
  for (std::uint8_t b : kHead) out.push_back(b);
  for (std::uint8_t b : ZeroPkcs1()) out.push_back(b);
  return out;
}

// Two independent 1024-bit keys are generated: `a` is the base for most cases, and `b` supplies
// numbers that belong to another key. Cases with an empty Code expect the uncoded mismatch
// refusal, and an empty Reason falls back to the proof text for the key's role.
std::vector<CraftedKey> Build() {
  const PKey a = Generate(1024, 65537);
  const PKey b = Generate(1024, 65537);
  const Numbers na = NumbersOf(a.get());
  const Numbers nb = NumbersOf(b.get());
  const std::string badExponent = "the public exponent must be odd and at least 3";
  const std::string mismatch = kMismatch;
  std::vector<CraftedKey> keys;
  // e, d, dp and dq are all set to 1, and 1 * 1 ≡ 1 for any modulus, so only the value of the
  // exponent itself is wrong.
  keys.push_back(Crafted("public exponent 1",
                         With(na, {{OSSL_PKEY_PARAM_RSA_E, Word(1)},
                                   {OSSL_PKEY_PARAM_RSA_D, Word(1)},
                                   {OSSL_PKEY_PARAM_RSA_EXPONENT1, Word(1)},
                                   {OSSL_PKEY_PARAM_RSA_EXPONENT2, Word(1)}}),
                         "", badExponent));
  // Only e changes, to an even number; d and the CRT values stay those of the original key.
  keys.push_back(Crafted("even public exponent", With(na, {{OSSL_PKEY_PARAM_RSA_E, Word(65536)}}), "", badExponent));
  // Each of these keys keeps a's other numbers and takes part of b's, so the halves come from two
  // different keys.
  keys.push_back(
      Crafted("private exponent of another key", With(na, Pick(nb, {OSSL_PKEY_PARAM_RSA_D})), "", mismatch));
  keys.push_back(Crafted("another key's modulus", With(na, Pick(nb, {OSSL_PKEY_PARAM_RSA_N})), "", mismatch));
  keys.push_back(Crafted("primes of another key",
                         With(na, Pick(nb, {OSSL_PKEY_PARAM_RSA_FACTOR1, OSSL_PKEY_PARAM_RSA_FACTOR2,
                                            OSSL_PKEY_PARAM_RSA_EXPONENT1, OSSL_PKEY_PARAM_RSA_EXPONENT2,
                                            OSSL_PKEY_PARAM_RSA_COEFFICIENT1})),
                         "", mismatch));
  // Replacing the five prime-based numbers together keeps b's CRT values consistent with b's
  // primes, while n, e and d stay a's.
  keys.push_back(Crafted("private exponent off by two", PrivateExponentOffByTwo(na), "", mismatch));
  // Whole pairs whose every public operation OpenSSL refuses ("bad e
  // value"): only the proofs of their use catch them.
  {
    std::map<std::string, Bn> r;
    r[OSSL_PKEY_PARAM_RSA_E] = ExponentAboveModulus(na);
    keys.push_back(Crafted("public exponent above the modulus", With(na, std::move(r)), "", ""));
  }
  {
    Bn e = Word(1);
    // 1 shifted left 65 places, plus 1, gives 2^65+1.
    if (BN_lshift(e.get(), e.get(), 65) != 1 || BN_add_word(e.get(), 1) != 1) std::abort();
    const PKey big = Generate(4096, e);
    keys.push_back(Crafted("4096-bit modulus, public exponent 2^65+1", NumbersOf(big.get()), "", ""));
  }
  const PKey small = Generate(512, 65537);
  // A whole, valid key at a size the decoder does not accept. It is refused with the size code,
  // and the text names the bit count.
  keys.push_back(Crafted("512-bit modulus", NumbersOf(small.get()), "ASYMKEY_GENERATE_INVALID_SIZE", "512 is invalid"));
  const PKey odd = Generate(1023, 65537);
  keys.push_back(
      Crafted("1023-bit modulus", NumbersOf(odd.get()), "ASYMKEY_GENERATE_INVALID_SIZE", "1023 is invalid"));
  // 61 * 53: a whole, consistent 12-bit pair.
  Numbers tiny;
  // lambda = lcm(60, 52) = 780, and 17 * 413 = 7021 = 9 * 780 + 1. The CRT values follow: dp = 413
  // mod 60 = 53, dq = 413 mod 52 = 49, and 53 * 38 = 2014 ≡ 1 (mod 61).
  tiny[OSSL_PKEY_PARAM_RSA_N] = Word(3233);
  tiny[OSSL_PKEY_PARAM_RSA_E] = Word(17);
  tiny[OSSL_PKEY_PARAM_RSA_D] = Word(413);
  tiny[OSSL_PKEY_PARAM_RSA_FACTOR1] = Word(61);
  tiny[OSSL_PKEY_PARAM_RSA_FACTOR2] = Word(53);
  tiny[OSSL_PKEY_PARAM_RSA_EXPONENT1] = Word(53);
  tiny[OSSL_PKEY_PARAM_RSA_EXPONENT2] = Word(49);
  tiny[OSSL_PKEY_PARAM_RSA_COEFFICIENT1] = Word(38);
  keys.push_back(Crafted("12-bit modulus", tiny, "ASYMKEY_GENERATE_INVALID_SIZE", "12 is invalid"));
  // Written as raw DER, because no key can be rebuilt from zero numbers.
  keys.push_back(CraftedKey{.Name = "all numbers zero",
                            .Pkcs1 = ZeroPkcs1(),
                            .Pkcs8 = ZeroPkcs8(),
                            .Code = "ASYMKEY_GENERATE_INVALID_SIZE",
                            .Reason = "0 is invalid"});
  // Not DER at all, so it should fail to decode and never reach any key check.
  keys.push_back(CraftedKey{.Name = "all bytes zero",
                            .Pkcs1 = Bytes(608, 0),
                            .Pkcs8 = Bytes(634, 0),
                            .Decodes = false,
                            .Reason = "cannot parse"});
  // What OpenSSL's readers would leave out without a word.
  {
    // Two bytes are appended after a valid RSAPrivateKey, and the same longer bytes are then
    // wrapped in PKCS#8.
    Bytes longer = Pkcs1Of(a.get());
    longer.insert(longer.end(), {0x05, 0x00});
    keys.push_back(CraftedKey{.Name = "bytes after the RSAPrivateKey",
                              .Pkcs1 = longer,
                              .Pkcs8 = Pkcs8Around(longer),
                              .Decodes = false,
                              .Reason = "trailing data after PKCS#1 RSAPrivateKey"});
  }
  return keys;
}

}  // namespace

// A key that carries no reason of its own is expected to fail the proof for the role it is loaded
// in.
std::string CraftedKey::ReasonFor(asymkey::KeyRole role) const {
  if (!Reason.empty()) return Reason;
  return role == asymkey::KeyRole::Signing ? "the signing proof failed" : "the encryption proof failed";
}

::testing::AssertionResult IsRefusalOf(const Error& err, const CraftedKey& crafted, asymkey::KeyRole role) {
  // The code check has two forms. An empty Code needs an error with no code whose text starts with
  // asymkey::kKeyPairMismatch. Otherwise the error's code must equal Code exactly. The reason must
  // then also appear somewhere in the text.
  const std::string text = err.Text();
  const utils::MorvaError* coded = err.AsMorva();
  const bool codeOk = crafted.Code.empty() ? coded == nullptr && text.starts_with(asymkey::kKeyPairMismatch)
                                           : coded != nullptr && coded->Code == crafted.Code;
  if (!codeOk) return ::testing::AssertionFailure() << "not the refusal coded \"" << crafted.Code << "\": " << text;
  if (text.find(crafted.ReasonFor(role)) == std::string::npos) {
    return ::testing::AssertionFailure() << "no \"" << crafted.ReasonFor(role) << "\" in: " << text;
  }
  return ::testing::AssertionSuccess();
}

std::string CraftedKey::Text() const { return utils::Base64Encode(Pkcs8); }
std::string CraftedKey::Pkcs1Text() const { return utils::Base64Encode(Pkcs1); }

const std::vector<CraftedKey>& CraftedBadKeys() {
  // Built on the first call and kept for the rest of the program. Building it generates the
  // 4096-bit key and several others, so the work is paid once.
  static const std::vector<CraftedKey> keys = Build();
  return keys;
}

// Applies the same off-by-two change as the list entry, but to a key the caller supplies.
CraftedKey WithDamagedPrivateHalf(const asymkey::PrivateKey& key) {
  return Crafted("private exponent off by two", PrivateExponentOffByTwo(NumbersOf(key.Native())), "", kMismatch);
}

const asymkey::PrivateKey& KeyWithExponent3() {
  // The key goes through asymkey's own PKCS#8 decoder, so it comes out as a PrivateKey the SDK
  // accepts, and it is generated once and then kept.
  static const asymkey::PrivateKey key = [] {
    const PKey raw = Generate(1024, 3);
    auto k = asymkey::PrivateKeyDecode(Pkcs8Of(raw.get()));
    if (!k) std::abort();
    return *k;
  }();
  return key;
}

// The primes stay the same, so n and the CRT coefficient are unchanged. Only e, d, dp and dq
// differ from `key`.
asymkey::PrivateKey WithOtherExponent(const asymkey::PrivateKey& key) {
  const PKey other = FromNumbers(OtherExponent(NumbersOf(key.Native())));
  auto k = asymkey::PrivateKeyDecode(Pkcs8Of(other.get()));
  if (!k) std::abort();
  return *k;
}

}  // namespace morva::testing
