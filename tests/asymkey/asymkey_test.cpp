#include "asymkey/asymkey.hpp"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <nlohmann/json.hpp>
#include <optional>
#include <thread>
#include <type_traits>
#include <vector>

#include "asymkey/raw_openssl.hpp"
#include "asymkey/rsa_der.hpp"
#include "support/crafted_keys.hpp"
#include "utils/encoding.hpp"
#include "utils/latin1.hpp"

namespace morva::asymkey {
namespace {

using testing::RawKeygen;
using testing::RawKeygenWithExponent;
using testing::RawOaep;
using testing::RawPkcs8;
using testing::RawPssSign;
using testing::RawPssVerify;
using testing::RawSpki;

// 1024-bit keys made once for the whole test program.
const PrivateKey& KeyA() {
  static const PrivateKey key = Generate(1024).value();
  return key;
}
const PrivateKey& KeyB() {
  static const PrivateKey key = Generate(1024).value();
  return key;
}

Bytes Sha256(ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr);
  return out;
}

template <class V>
Bytes Plain(const V& v) {
  return Bytes(v.begin(), v.end());
}

void ExpectCode(const Error& e, const utils::MorvaError& want, const std::string& details) {
  ASSERT_NE(e.AsMorva(), nullptr) << e.Text();
  EXPECT_EQ(e.AsMorva()->Code, want.Code);
  EXPECT_TRUE(e.Is(want));
  EXPECT_EQ(e.AsMorva()->Details, details);
  EXPECT_TRUE(e.HasTrace());
}

// ------------------------------------------------------------------ errors

TEST(AsymkeyErrors, RegisteredWithTheirCodes) {
  EXPECT_EQ(ErrorPrivateKeyDecodeUnknownKeyType.Code, "ASYMKEY_PRIVATE_KEY_DECODE_UNKNOWN_KEY_TYPE");
  EXPECT_EQ(ErrorPrivateKeyDecodeUnknownKeyType.Description, "PrivateKeyDecode: unknown key type");
  EXPECT_EQ(ErrorGenerateInvalidSize.Code, "ASYMKEY_GENERATE_INVALID_SIZE");
  for (const char* size : {"1024", "2048", "4096"})
    EXPECT_NE(ErrorGenerateInvalidSize.Description.find(size), std::string::npos);
  EXPECT_EQ(ErrorUnmarshalBSONValueTooShort.Code, "ASYMKEY_UNMARSHALL_BSON_VALUE_TOO_SHORT");
  EXPECT_EQ(ErrorUnmarshalBSONValueTooShort.Description, "Cannot unmarshal, not enough bytes");
  EXPECT_EQ(ErrorUnmarshalBSONValueInvalidType.Code, "ASYMKEY_UNMARSHALL_BSON_VALUE_INVALID_TYPE");
  EXPECT_EQ(ErrorUnmarshalBSONValueInvalidType.Description, "Cannot unmarshal, type is not String");
  EXPECT_EQ(ErrorDecryptCryptoRSA.Code, "ASYMKEY_DECRYPT_CRYPTO_ERROR");
  EXPECT_EQ(ErrorDecryptCryptoRSA.Description, "Cannot decrypt");
  EXPECT_EQ(ErrorPublicKeyDecodeUnknownKeyType.Code, "ASYMKEY_PUBLIC_KEY_DECODE_UNKNOWN_KEY_TYPE");
  EXPECT_EQ(ErrorPublicKeyDecodeUnknownKeyType.Description, "PublicKeyDecode: unknown key type");
  EXPECT_TRUE(utils::IsKnownErrorCode("ASYMKEY_DECRYPT_CRYPTO_ERROR"));
}

// -------------------------------------------------------------- generation

TEST(AsymkeyGenerate, RefusesOtherSizes) {
  for (int size : {3072, 0, -1, 1023, 512, 8192}) {
    auto r = Generate(size);
    ASSERT_FALSE(r) << size;
    ExpectCode(r.error(), ErrorGenerateInvalidSize, std::to_string(size) + " is invalid");
  }
}

TEST(AsymkeyGenerate, TwoPrimesExponent65537) {
  const PrivateKey& k = KeyA();
  EXPECT_EQ(k.Bits(), 1024);
  EXPECT_EQ(k.Size(), 128u);
  EXPECT_EQ(k.Public().Bits(), 1024);
  BIGNUM* e = nullptr;
  ASSERT_EQ(EVP_PKEY_get_bn_param(k.Native(), OSSL_PKEY_PARAM_RSA_E, &e), 1);
  EXPECT_EQ(BN_get_word(e), 65537u);
  BN_free(e);
  BIGNUM* f = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(k.Native(), OSSL_PKEY_PARAM_RSA_FACTOR2, &f), 1);
  BN_free(f);
  f = nullptr;
  EXPECT_NE(EVP_PKEY_get_bn_param(k.Native(), OSSL_PKEY_PARAM_RSA_FACTOR3, &f), 1);
  BN_free(f);
  EXPECT_FALSE(KeyA() == KeyB());
}

// ------------------------------------------------------------------- forms

TEST(AsymkeyForms, PrivateKeyPkcs8RoundTrip) {
  const PrivateKey& k = KeyA();
  SecureBytes der = k.Encode();
  ASSERT_FALSE(der.empty());
  // The encoding written here is OpenSSL's own.
  EXPECT_EQ(Plain(der), RawPkcs8(k.Native()));
  auto back = PrivateKeyDecode(Plain(der));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Encode(), der);
  EXPECT_TRUE(*back == k);

  std::string text = k.ToB64();
  EXPECT_EQ(text, utils::Base64Encode(Plain(der)));
  auto fromText = PrivateKeyFromB64(text);
  ASSERT_TRUE(fromText);
  EXPECT_EQ(fromText->Encode(), der);
}

TEST(AsymkeyForms, PrivateKeyFromB64Refusals) {
  auto bad = PrivateKeyFromB64("not base64!");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().HasTrace());
  auto unpadded = PrivateKeyFromB64("QUJD");  // valid base64, not DER
  ASSERT_FALSE(unpadded);
  EXPECT_EQ(unpadded.error().AsMorva(), nullptr);
  EXPECT_TRUE(unpadded.error().HasTrace());
  std::string text = KeyA().ToB64();
  while (!text.empty() && text.back() == '=') text.pop_back();
  if (text.size() % 4 != 0) {
    EXPECT_FALSE(PrivateKeyFromB64(text)) << "unpadded text is refused";
  }
}

TEST(AsymkeyForms, Pkcs1AndPkcs8AreKeptApart) {
  const PrivateKey& k = KeyA();
  SecureBytes pkcs1 = k.EncodePKCS1DER();
  ASSERT_FALSE(pkcs1.empty());
  EXPECT_NE(pkcs1, k.Encode());

  // PrivateKeyDecode reads PKCS#8 only: PKCS#1 gives the parser's error.
  auto asPkcs8 = PrivateKeyDecode(Plain(pkcs1));
  ASSERT_FALSE(asPkcs8);
  EXPECT_EQ(asPkcs8.error().AsMorva(), nullptr) << asPkcs8.error().Text();

  // PrivateKeyDecodePKCS1DER reads PKCS#1 only.
  auto fromPkcs1 = PrivateKeyDecodePKCS1DER(Plain(pkcs1));
  ASSERT_TRUE(fromPkcs1) << fromPkcs1.error().Text();
  EXPECT_EQ(fromPkcs1->Encode(), k.Encode());
  EXPECT_FALSE(PrivateKeyDecodePKCS1DER(Plain(k.Encode())));
  EXPECT_FALSE(PrivateKeyDecodePKCS1DER(Bytes{0x30, 0x00}));

  // Public key: PKCS#1 RSAPublicKey and SubjectPublicKeyInfo.
  Bytes pub1 = k.Public().EncodePKCS1DER();
  ASSERT_FALSE(pub1.empty());
  auto pub = PublicKey::DecodePKCS1DER(pub1);
  ASSERT_TRUE(pub) << pub.error().Text();
  EXPECT_TRUE(*pub == k.Public());
  EXPECT_FALSE(PublicKeyDecode(pub1));
  EXPECT_FALSE(PublicKey::DecodePKCS1DER(k.Public().Encode()));
}

TEST(AsymkeyForms, Pkcs1ReadersRefuseOtherStructures) {
  const PrivateKey& k = KeyA();
  SecureBytes pkcs1 = k.EncodePKCS1DER();
  Bytes pub1 = k.Public().EncodePKCS1DER();
  EXPECT_FALSE(PublicKey::DecodePKCS1DER(Plain(pkcs1)));
  EXPECT_FALSE(PublicKey::DecodePKCS1DER(Plain(k.Encode())));
  EXPECT_FALSE(PrivateKeyDecodePKCS1DER(pub1));
  EXPECT_FALSE(PrivateKeyDecodePKCS1DER(k.Public().Encode()));
  EXPECT_FALSE(PublicKey::DecodePKCS1DER(Bytes{}));
  EXPECT_FALSE(PrivateKeyDecodePKCS1DER(Bytes{}));
  Bytes pub1Longer = pub1;
  pub1Longer.push_back(0);
  EXPECT_FALSE(PublicKey::DecodePKCS1DER(pub1Longer));
  Bytes pkcs1Longer = Plain(pkcs1);
  pkcs1Longer.push_back(0);
  EXPECT_FALSE(PrivateKeyDecodePKCS1DER(pkcs1Longer));
}

TEST(AsymkeyForms, TrailingAndTruncatedDer) {
  Bytes der = Plain(KeyA().Encode());
  Bytes longer = der;
  longer.push_back(0);
  EXPECT_FALSE(PrivateKeyDecode(longer));
  EXPECT_FALSE(PrivateKeyDecode(ByteView(der).first(der.size() - 1)));
  EXPECT_FALSE(PrivateKeyDecode(Bytes{}));

  Bytes spki = KeyA().Public().Encode();
  Bytes spkiLonger = spki;
  spkiLonger.push_back(0);
  EXPECT_FALSE(PublicKeyDecode(spkiLonger));
  EXPECT_FALSE(PublicKeyDecode(ByteView(spki).first(spki.size() - 1)));
  EXPECT_FALSE(PublicKeyDecode(Bytes{}));
}

TEST(AsymkeyForms, PublicKeyTextAndHash) {
  const PublicKey& pub = KeyA().Public();
  Bytes der = pub.Encode();
  EXPECT_EQ(der, RawSpki(KeyA().Native()));
  std::string text = pub.ToB64();
  EXPECT_EQ(text, utils::Base64Encode(der));
  auto back = PublicKeyFromB64(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Encode(), der);
  EXPECT_EQ(back->Size(), 128u);

  const std::string& hash = pub.GetHash();
  EXPECT_EQ(hash.size(), 44u);
  EXPECT_EQ(hash, utils::Base64Encode(Sha256(der)));
  // Same hash from the private key's public half and from the text form.
  EXPECT_EQ(PrivateKeyFromB64(KeyA().ToB64())->Public().GetHash(), hash);
  EXPECT_EQ(back->GetHash(), hash);
  EXPECT_NE(KeyB().Public().GetHash(), hash);
}

// One DER element; `longLength` writes the length in two octets even when
// one would do (valid BER, not DER).
Bytes Tlv(std::uint8_t tag, ByteView content, bool longLength = false) {
  Bytes out{tag};
  if (longLength || content.size() > 0xFF) {
    out.push_back(0x82);
    out.push_back(static_cast<std::uint8_t>(content.size() >> 8));
  } else if (content.size() >= 0x80) {
    out.push_back(0x81);
  }
  out.push_back(static_cast<std::uint8_t>(content.size()));
  out.insert(out.end(), content.begin(), content.end());
  return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& b : parts) out.insert(out.end(), b.begin(), b.end());
  return out;
}

// The content octets of a non-negative INTEGER holding the key parameter.
Bytes IntegerContent(EVP_PKEY* pkey, const char* name) {
  BIGNUM* bn = nullptr;
  EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, name, &bn), 1);
  Bytes out(static_cast<std::size_t>(BN_num_bytes(bn)));
  BN_bn2bin(bn, out.data());
  BN_free(bn);
  if (out.empty() || (out[0] & 0x80) != 0) out.insert(out.begin(), 0);
  return out;
}

TEST(AsymkeyForms, NonCanonicalSpkiComesOutCanonical) {
  const PublicKey& pub = KeyA().Public();
  Bytes canonical = pub.Encode();
  Bytes n = IntegerContent(pub.Native(), OSSL_PKEY_PARAM_RSA_N);
  Bytes e = IntegerContent(pub.Native(), OSSL_PKEY_PARAM_RSA_E);
  EXPECT_EQ(e, (Bytes{0x01, 0x00, 0x01}));
  const Bytes rsaEncryption{0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01};
  auto build = [&](bool nullParams, bool longLengths) {
    Bytes key = Tlv(0x30, Cat({Tlv(0x02, n), Tlv(0x02, e)}), longLengths);
    Bytes alg = Tlv(0x30, Cat({Tlv(0x06, rsaEncryption), nullParams ? Bytes{0x05, 0x00} : Bytes{}}), longLengths);
    Bytes bits = Tlv(0x03, Cat({Bytes{0x00}, key}), longLengths);
    return Tlv(0x30, Cat({alg, bits}), longLengths);
  };
  ASSERT_EQ(build(true, false), canonical);
  int read = 0;
  for (auto [nullParams, longLengths] : {std::pair{false, false}, std::pair{true, true}, std::pair{false, true}}) {
    Bytes variant = build(nullParams, longLengths);
    ASSERT_NE(variant, canonical);
    // OpenSSL reads it or refuses it; what is read comes out canonical.
    auto r = PublicKeyDecode(variant);
    if (r) {
      ++read;
      EXPECT_EQ(r->Encode(), canonical);
      EXPECT_EQ(r->GetHash(), pub.GetHash());
      EXPECT_TRUE(*r == pub);
      // Kept as text and read later, it is the same key, written canonical.
      const PublicKey deferred = PublicKey::FromB64Deferred(utils::Base64Encode(variant));
      EXPECT_EQ(deferred.ToB64(), pub.ToB64());
      EXPECT_TRUE(deferred == pub);
    }
  }
  EXPECT_GT(read, 0) << "no variant reaches the re-encoding";
}

// A key is its modulus: a pair with the same modulus and another exponent is
// the same key under another public half. Its modulus hash is the key's,
// its public-key hash is not. However a key was read (made here, read in
// the canonical form, from PKCS#1, kept as text), its modulus hash is one.
TEST(AsymkeyForms, ModulusHashIsOneForOneModulus) {
  const PublicKey& pub = KeyA().Public();
  const PrivateKey twin = morva::testing::WithOtherExponent(KeyA());
  ASSERT_TRUE(twin.CheckPair(KeyRole::Both));
  ASSERT_NE(IntegerContent(twin.Public().Native(), OSSL_PKEY_PARAM_RSA_E),
            IntegerContent(pub.Native(), OSSL_PKEY_PARAM_RSA_E));
  Bytes n = IntegerContent(pub.Native(), OSSL_PKEY_PARAM_RSA_N);
  ASSERT_EQ(n.front(), 0);  // the sign octet of a modulus of whole bytes, not part of it
  n.erase(n.begin());
  const std::string hash = utils::Base64Encode(Sha256(n));

  EXPECT_EQ(twin.Public().GetModulusHash(), hash);
  EXPECT_NE(twin.Public().GetHash(), pub.GetHash());
  EXPECT_NE(KeyB().Public().GetModulusHash(), hash);
  const PublicKey reads[] = {
      pub,
      PublicKeyFromB64(pub.ToB64()).value(),
      PublicKey::DecodePKCS1DER(pub.EncodePKCS1DER()).value(),
      PublicKey::FromB64Deferred(pub.ToB64()),
      PublicKey::FromB64Deferred(twin.Public().ToB64()),
      PrivateKeyFromB64(KeyA().ToB64()).value().Public(),
  };
  for (const PublicKey& read : reads) EXPECT_EQ(read.GetModulusHash(), hash) << read.ToB64();
  // Nothing to hash: no key, or a kept text that is not a key.
  EXPECT_EQ(PublicKey().GetModulusHash(), "");
  EXPECT_EQ(PublicKey::FromB64Deferred("AAAA").GetModulusHash(), "");
}

TEST(AsymkeyForms, KeysFromOutsideOpenSslPaths) {
  // A three-prime key.
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* multi = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, 3), 1);
  ASSERT_EQ(EVP_PKEY_generate(ctx, &multi), 1);
  EVP_PKEY_CTX_free(ctx);
  Bytes der = RawPkcs8(multi);
  auto k = PrivateKeyDecode(der);
  ASSERT_TRUE(k) << k.error().Text();
  EXPECT_EQ(Plain(k->Encode()), der);
  EXPECT_EQ(k->Public().Encode(), RawSpki(multi));
  Bytes sig = k->Sign(AsBytes("m")).value();
  EXPECT_TRUE(k->Public().Verify(AsBytes("m"), sig));
  EXPECT_EQ(Plain(k->Decrypt(k->Public().Encrypt(AsBytes("x")).value()).value()), ToBytes("x"));
  EVP_PKEY_free(multi);

  // A two-prime key without the NULL parameters: OpenSSL reads it (or refuses
  // it); what is read comes out in the canonical form.
  Bytes canonical = Plain(KeyA().Encode());
  ASSERT_EQ(canonical[4], 0x02);  // 30 82 xx xx | 02 01 00 | 30 0d 06 09 <oid> 05 00 | 04 ...
  Bytes noParams;
  for (std::size_t i = 0; i < canonical.size(); ++i) {
    if (i == 8) {
      noParams.push_back(0x0b);  // AlgorithmIdentifier without the NULL
    } else if (i != 20 && i != 21) {
      noParams.push_back(canonical[i]);
    }
  }
  std::size_t bodyLen = noParams.size() - 4;
  noParams[2] = static_cast<std::uint8_t>(bodyLen >> 8);
  noParams[3] = static_cast<std::uint8_t>(bodyLen);
  auto read = PrivateKeyDecode(noParams);
  if (read) {
    EXPECT_EQ(Plain(read->Encode()), canonical);
  }
}

// ----------------------------------------------------- unknown key types

TEST(AsymkeyForms, EllipticCurveKeysAreUnknownTypes) {
  EVP_PKEY* ec = RawKeygen("EC", "P-256");
  ASSERT_NE(ec, nullptr);
  auto priv = PrivateKeyFromB64(utils::Base64Encode(RawPkcs8(ec)));
  ASSERT_FALSE(priv);
  ExpectCode(priv.error(), ErrorPrivateKeyDecodeUnknownKeyType, "EC");
  auto pub = PublicKeyFromB64(utils::Base64Encode(RawSpki(ec)));
  ASSERT_FALSE(pub);
  ExpectCode(pub.error(), ErrorPublicKeyDecodeUnknownKeyType, "EC");
  EVP_PKEY_free(ec);

  EVP_PKEY* ed = RawKeygen("ED25519", nullptr);
  ASSERT_NE(ed, nullptr);
  auto edPriv = PrivateKeyDecode(RawPkcs8(ed));
  ASSERT_FALSE(edPriv);
  ExpectCode(edPriv.error(), ErrorPrivateKeyDecodeUnknownKeyType, "ED25519");
  auto edPub = PublicKeyDecode(RawSpki(ed));
  ASSERT_FALSE(edPub);
  ExpectCode(edPub.error(), ErrorPublicKeyDecodeUnknownKeyType, "ED25519");
  EVP_PKEY_free(ed);
}

TEST(AsymkeyForms, RsaPssKeysAreUnknownTypes) {
  EVP_PKEY* pss = RawKeygen("RSA-PSS", nullptr);
  ASSERT_NE(pss, nullptr);
  auto priv = PrivateKeyDecode(RawPkcs8(pss));
  ASSERT_FALSE(priv);
  ExpectCode(priv.error(), ErrorPrivateKeyDecodeUnknownKeyType, "RSA-PSS");
  auto pub = PublicKeyDecode(RawSpki(pss));
  ASSERT_FALSE(pub);
  ExpectCode(pub.error(), ErrorPublicKeyDecodeUnknownKeyType, "RSA-PSS");
  EVP_PKEY_free(pss);
}

TEST(AsymkeyForms, MultiPrimePkcs1) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  EVP_PKEY* multi = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_keygen_primes(ctx, 3), 1);
  ASSERT_EQ(EVP_PKEY_generate(ctx, &multi), 1);
  EVP_PKEY_CTX_free(ctx);
  auto k = PrivateKeyDecode(RawPkcs8(multi));
  EVP_PKEY_free(multi);
  ASSERT_TRUE(k) << k.error().Text();
  // The PKCS#1 form of a multi-prime key has a tenth element (the other primes).
  auto fromPkcs1 = PrivateKeyDecodePKCS1DER(Plain(k->EncodePKCS1DER()));
  ASSERT_TRUE(fromPkcs1) << fromPkcs1.error().Text();
  EXPECT_TRUE(*fromPkcs1 == *k);
}

// Keys are read with decoders kept per thread: one that has just refused an
// input reads the next one as well, and leaves no stale OpenSSL error behind.
TEST(AsymkeyForms, ReadingAfterRefusals) {
  EVP_PKEY* ec = RawKeygen("EC", "P-256");
  ASSERT_NE(ec, nullptr);
  const Bytes ecSpki = RawSpki(ec);
  const Bytes ecPkcs8 = RawPkcs8(ec);
  EVP_PKEY_free(ec);
  const Bytes spki = KeyA().Public().Encode();
  const Bytes pkcs8 = Plain(KeyA().Encode());
  Bytes spkiLonger = spki;
  spkiLonger.push_back(0);
  Bytes spkiFlipped = spki;
  spkiFlipped[spki.size() - 10] ^= 0xFF;  // inside the modulus: still a key

  ERR_clear_error();
  for (int round = 0; round < 2; ++round) {
    auto ecPub = PublicKeyDecode(ecSpki);
    ASSERT_FALSE(ecPub);
    ExpectCode(ecPub.error(), ErrorPublicKeyDecodeUnknownKeyType, "EC");
    auto trailing = PublicKeyDecode(spkiLonger);
    ASSERT_FALSE(trailing);
    EXPECT_NE(trailing.error().Text().find("trailing data"), std::string::npos) << trailing.error().Text();
    EXPECT_FALSE(PublicKeyDecode(ByteView(spki).first(40)));
    EXPECT_FALSE(PublicKeyDecode(pkcs8));

    auto good = PublicKeyDecode(spki);
    ASSERT_TRUE(good) << good.error().Text();
    EXPECT_TRUE(*good == KeyA().Public());
    EXPECT_EQ(ERR_peek_error(), 0u);
    auto other = PublicKeyDecode(spkiFlipped);
    ASSERT_TRUE(other) << other.error().Text();
    EXPECT_EQ(other->Encode(), spkiFlipped);
    EXPECT_NE(other->GetHash(), KeyA().Public().GetHash());

    auto ecPriv = PrivateKeyDecode(ecPkcs8);
    ASSERT_FALSE(ecPriv);
    ExpectCode(ecPriv.error(), ErrorPrivateKeyDecodeUnknownKeyType, "EC");
    EXPECT_FALSE(PrivateKeyDecode(spki));
    auto priv = PrivateKeyDecode(pkcs8);
    ASSERT_TRUE(priv) << priv.error().Text();
    EXPECT_TRUE(*priv == KeyA());
    EXPECT_TRUE(priv->Public() == KeyA().Public());
    EXPECT_EQ(ERR_peek_error(), 0u);
  }
}

// What OpenSSL's general readers make of a SubjectPublicKeyInfo: the key's
// SPKI as OpenSSL writes it when the whole input is an RSA key, else nothing.
std::optional<Bytes> GeneralSpkiReading(ByteView der) {
  const unsigned char* p = der.data();
  EVP_PKEY* pkey = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
  std::optional<Bytes> out;
  if (pkey != nullptr && p == der.data() + der.size() && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA)
    out = RawSpki(pkey);
  EVP_PKEY_free(pkey);
  ERR_clear_error();
  return out;
}

// The same for PKCS#8: the key's PKCS#8 and SPKI as OpenSSL writes them.
std::optional<std::pair<Bytes, Bytes>> GeneralPkcs8Reading(ByteView der) {
  const unsigned char* p = der.data();
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  EVP_PKEY* pkey = p8 != nullptr && p == der.data() + der.size() ? EVP_PKCS82PKEY(p8) : nullptr;
  std::optional<std::pair<Bytes, Bytes>> out;
  if (pkey != nullptr && EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA) out.emplace(RawPkcs8(pkey), RawSpki(pkey));
  EVP_PKEY_free(pkey);
  PKCS8_PRIV_KEY_INFO_free(p8);
  ERR_clear_error();
  return out;
}

// Keys in the canonical form are kept as given, without OpenSSL writing them
// again: every altered form (each byte changed in two ways) must read exactly
// as OpenSSL's general readers read it, to the bytes kept and hashed.
TEST(AsymkeyForms, ReadingAgreesWithOpenSslOnAlteredInputs) {
  const Bytes spki = KeyA().Public().Encode();
  const Bytes pkcs8 = Plain(KeyA().Encode());
  int readPub = 0, readPriv = 0;
  for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
    for (std::size_t i = 0; i < spki.size(); ++i) {
      Bytes v = spki;
      v[i] ^= flip;
      auto ours = PublicKeyDecode(v);
      auto general = GeneralSpkiReading(v);
      ASSERT_EQ(ours.has_value(), general.has_value()) << "byte " << i << " ^ " << int(flip);
      if (!ours) continue;
      ++readPub;
      ASSERT_EQ(ours->Encode(), *general) << "byte " << i;
      ASSERT_EQ(ours->GetHash(), utils::Base64Encode(Sha256(*general)));
      ASSERT_EQ(ours->Size(), static_cast<std::size_t>(EVP_PKEY_get_size(ours->Native())));
    }
    for (std::size_t i = 0; i < pkcs8.size(); ++i) {
      Bytes v = pkcs8;
      v[i] ^= flip;
      auto ours = PrivateKeyDecode(v);
      auto general = GeneralPkcs8Reading(v);
      ASSERT_EQ(ours.has_value(), general.has_value()) << "byte " << i << " ^ " << int(flip);
      if (!ours) continue;
      ++readPriv;
      ASSERT_EQ(Plain(ours->Encode()), general->first) << "byte " << i;
      ASSERT_EQ(ours->Public().Encode(), general->second) << "byte " << i;
      ASSERT_EQ(ours->Public().Encode(), RawSpki(ours->Native()));
    }
  }
  // Most changes inside the integers still give a key.
  EXPECT_GT(readPub, static_cast<int>(spki.size()));
  EXPECT_GT(readPriv, static_cast<int>(pkcs8.size()));
  EXPECT_EQ(ERR_peek_error(), 0u);
}

// ---------------------------------------------------------- encryption

TEST(AsymkeyEncrypt, PlaintextIsCrcThenData) {
  auto ct = KeyA().Public().Encrypt(AsBytes("abc"));
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), 128u);
  auto m = RawOaep(KeyA().Native(), *ct, false);
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (Bytes{0xC2, 0x41, 0x24, 0x35, 'a', 'b', 'c'}));

  auto empty = KeyA().Public().Encrypt({});
  ASSERT_TRUE(empty);
  auto m0 = RawOaep(KeyA().Native(), *empty, false);
  ASSERT_TRUE(m0);
  EXPECT_EQ(*m0, (Bytes{0, 0, 0, 0}));
  auto d0 = KeyA().Decrypt(*empty);
  ASSERT_TRUE(d0);
  EXPECT_TRUE(d0->empty());

  // Fresh randomness: two encryptions differ.
  EXPECT_NE(*KeyA().Public().Encrypt(AsBytes("abc")), *ct);
}

TEST(AsymkeyEncrypt, RoundTripsUpToTheLimit) {
  for (std::size_t n : {1u, 16u, 64u, 81u, 82u}) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
    auto ct = KeyA().Public().Encrypt(data);
    ASSERT_TRUE(ct) << n;
    auto pt = KeyA().Decrypt(*ct);
    ASSERT_TRUE(pt) << n << " " << pt.error().Text();
    EXPECT_EQ(Plain(*pt), data);
  }
  auto tooLong = KeyA().Public().Encrypt(Bytes(83, 1));
  ASSERT_FALSE(tooLong);
  EXPECT_EQ(tooLong.error().AsMorva(), nullptr);
  EXPECT_TRUE(tooLong.error().HasTrace());
}

TEST(AsymkeyEncrypt, DecryptFailures) {
  // Made for another key: the RSA layer's error.
  auto other = KeyB().Public().Encrypt(AsBytes("secret"));
  ASSERT_TRUE(other);
  auto r = KeyA().Decrypt(*other);
  ASSERT_FALSE(r);
  ASSERT_NE(r.error().AsMorva(), nullptr);
  EXPECT_TRUE(r.error().Is(ErrorDecryptCryptoRSA));
  EXPECT_FALSE(r.error().AsMorva()->Details.empty());
  EXPECT_NE(r.error().AsMorva()->Details, "crc32 do not match");
  EXPECT_TRUE(r.error().HasTrace());

  // An OAEP plaintext of 3 bytes.
  auto three = RawOaep(KeyA().Public().Native(), Bytes{1, 2, 3}, true);
  ASSERT_TRUE(three);
  r = KeyA().Decrypt(*three);
  ASSERT_FALSE(r);
  ExpectCode(r.error(), ErrorDecryptCryptoRSA, "cleartext is too short, cannot find crc32");

  // A valid OAEP plaintext with a wrong checksum.
  auto wrong = RawOaep(KeyA().Public().Native(), Bytes{0xC2, 0x41, 0x24, 0x36, 'a', 'b', 'c'}, true);
  ASSERT_TRUE(wrong);
  r = KeyA().Decrypt(*wrong);
  ASSERT_FALSE(r);
  ExpectCode(r.error(), ErrorDecryptCryptoRSA, "crc32 do not match");
  auto right = RawOaep(KeyA().Public().Native(), Bytes{0xC2, 0x41, 0x24, 0x35, 'a', 'b', 'c'}, true);
  ASSERT_TRUE(right);
  EXPECT_EQ(Plain(KeyA().Decrypt(*right).value()), ToBytes("abc"));

  // Wrong length, empty, tampered.
  for (Bytes ct : {Bytes{}, Bytes(127, 1), Bytes(129, 1)}) {
    auto e = KeyA().Decrypt(ct);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Is(ErrorDecryptCryptoRSA));
  }
  Bytes tampered = *KeyA().Public().Encrypt(AsBytes("abc"));
  tampered[100] ^= 1;
  EXPECT_FALSE(KeyA().Decrypt(tampered));
}

// ------------------------------------------------------------ signatures

TEST(AsymkeySign, MaximalSaltAndAnySaltVerifies) {
  Bytes data = ToBytes("the 64 ascii bytes of a block hash would go here................");
  auto sig = KeyA().Sign(data);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 128u);
  EXPECT_TRUE(RawPssVerify(KeyA().Public().Native(), data, *sig, 94));
  EXPECT_FALSE(RawPssVerify(KeyA().Public().Native(), data, *sig, 93));
  EXPECT_FALSE(RawPssVerify(KeyA().Public().Native(), data, *sig, 32));
  EXPECT_TRUE(KeyA().Public().Verify(data, *sig));
  // Fresh randomness.
  EXPECT_NE(*KeyA().Sign(data), *sig);

  // Made by another implementation with a 32-byte salt (and a 0-byte one).
  for (int salt : {32, 0, 20}) {
    auto other = RawPssSign(KeyA().Native(), data, salt);
    ASSERT_TRUE(other);
    EXPECT_TRUE(RawPssVerify(KeyA().Public().Native(), data, *other, salt));
    auto v = KeyA().Public().Verify(data, *other);
    EXPECT_TRUE(v) << salt << " " << (v ? "" : v.error().Text());
  }
}

TEST(AsymkeySign, VerifyFailuresAreReturnedAsTheyAre) {
  Bytes data = ToBytes("data");
  Bytes sig = *KeyA().Sign(data);
  auto wrongData = KeyA().Public().Verify(ToBytes("datb"), sig);
  ASSERT_FALSE(wrongData);
  EXPECT_FALSE(wrongData.error().HasTrace());
  EXPECT_EQ(wrongData.error().AsMorva(), nullptr);
  EXPECT_FALSE(wrongData.error().Text().empty());
  EXPECT_FALSE(KeyB().Public().Verify(data, sig));
  Bytes bad = sig;
  bad[5] ^= 0x80;
  EXPECT_FALSE(KeyA().Public().Verify(data, bad));
  EXPECT_FALSE(KeyA().Public().Verify(data, Bytes{}));
  EXPECT_FALSE(KeyA().Public().Verify(data, ByteView(sig).first(127)));
  EXPECT_TRUE(KeyA().Public().Verify(data, sig));
  EXPECT_TRUE(KeyA().Public().Verify({}, *KeyA().Sign({})));
}

// About one signature in 256 starts with a zero byte. Without it, the shorter
// bytes are the same number: a second form of one signature, refused.
TEST(AsymkeySign, SignatureShorterThanTheModulusIsRefused) {
  const PublicKey& pub = KeyA().Public();
  bool found = false;
  for (int i = 0; i < 4000 && !found; ++i) {
    Bytes data = ToBytes("message " + std::to_string(i));
    Bytes sig = *KeyA().Sign(data);
    if (sig[0] != 0) continue;
    found = true;
    EXPECT_TRUE(pub.Verify(data, sig));
    auto shorter = pub.Verify(data, ByteView(sig).subspan(1));
    ASSERT_FALSE(shorter);
    EXPECT_FALSE(shorter.error().HasTrace());
    EXPECT_EQ(shorter.error().AsMorva(), nullptr);
    Bytes longer = sig;
    longer.insert(longer.begin(), 0);
    EXPECT_FALSE(pub.Verify(data, longer));
  }
  EXPECT_TRUE(found) << "no signature with a leading zero byte";
}

// ------------------------------------------------------------------ JSON

TEST(AsymkeyJSON, StringForms) {
  const PrivateKey& k = KeyA();
  EXPECT_EQ(k.MarshalJSON(), "\"" + k.ToB64() + "\"");
  EXPECT_EQ(k.Public().MarshalJSON(), "\"" + k.Public().ToB64() + "\"");

  PrivateKey priv;
  ASSERT_TRUE(priv.UnmarshalJSON(k.MarshalJSON()));
  EXPECT_TRUE(priv == k);
  PublicKey pub;
  ASSERT_TRUE(pub.UnmarshalJSON(k.Public().MarshalJSON()));
  EXPECT_TRUE(pub == k.Public());

  // Failures leave the key as it was.
  for (const char* bad : {"123", "{}", "[\"x\"]", "\"QUJD\"", "\"not base64\"", "not json", ""}) {
    EXPECT_FALSE(priv.UnmarshalJSON(bad)) << bad;
    EXPECT_TRUE(priv == k) << bad;
    EXPECT_FALSE(pub.UnmarshalJSON(bad)) << bad;
    EXPECT_TRUE(pub == k.Public()) << bad;
  }
  // A private key text is not a public key and the other way round.
  EXPECT_FALSE(pub.UnmarshalJSON(k.MarshalJSON()));
  EXPECT_FALSE(priv.UnmarshalJSON(k.Public().MarshalJSON()));

  // null is the absent key.
  EXPECT_EQ(PrivateKey().MarshalJSON(), "null");
  ASSERT_TRUE(priv.UnmarshalJSON("null"));
  EXPECT_TRUE(priv.IsEmpty());
}

TEST(AsymkeyJSON, NlohmannConversions) {
  nlohmann::json j = {{"priv", KeyA()}, {"pub", KeyA().Public()}, {"none", PublicKey()}};
  EXPECT_EQ(j["priv"], KeyA().ToB64());
  EXPECT_EQ(j["pub"], KeyA().Public().ToB64());
  EXPECT_TRUE(j["none"].is_null());
  EXPECT_TRUE(j["priv"].get<PrivateKey>() == KeyA());
  EXPECT_TRUE(j["pub"].get<PublicKey>() == KeyA().Public());
  EXPECT_TRUE(j["none"].get<PublicKey>().IsEmpty());
  EXPECT_THROW(nlohmann::json(5).get<PublicKey>(), nlohmann::json::exception);
  EXPECT_THROW(nlohmann::json("QUJD").get<PrivateKey>(), nlohmann::json::exception);
}

// ------------------------------------------------------------------ BSON

bool ValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    auto b = static_cast<std::uint8_t>(s[i]);
    std::size_t len = b < 0x80                          ? 1
                      : (b & 0xE0) == 0xC0 && b >= 0xC2 ? 2
                      : (b & 0xF0) == 0xE0              ? 3
                      : (b & 0xF8) == 0xF0              ? 4
                                                        : 0;
    if (len == 0 || i + len > s.size()) return false;
    for (std::size_t k = 1; k < len; ++k)
      if ((static_cast<std::uint8_t>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}

// The value form holds the private key's DER.
static_assert(std::is_same_v<decltype(BSONValue::Data), SecureBytes>);

TEST(AsymkeyBSON, ValueFormRoundTrip) {
  const PrivateKey& k = KeyA();
  auto v = k.MarshalBSONValue();
  ASSERT_TRUE(v);
  EXPECT_EQ(v->Type, 0x02);
  ASSERT_GE(v->Data.size(), 5u);
  std::uint32_t len = v->Data[0] | v->Data[1] << 8 | v->Data[2] << 16 | static_cast<std::uint32_t>(v->Data[3]) << 24;
  EXPECT_EQ(len + 4, v->Data.size());
  EXPECT_EQ(v->Data.back(), 0);
  std::string_view text = AsText(ByteView(v->Data).subspan(4, len - 1));
  EXPECT_TRUE(ValidUTF8(text));
  // The DER holds bytes 0x00 and >= 0x80: one and two UTF-8 bytes each.
  SecureBytes der = k.Encode();
  std::size_t high = 0, zeros = 0;
  for (auto b : der) {
    high += b >= 0x80;
    zeros += b == 0;
  }
  EXPECT_GT(high, 0u);
  EXPECT_GT(zeros, 0u);
  EXPECT_EQ(text.size(), der.size() + high);
  EXPECT_EQ(std::string(text), std::string(k.ToBSONString().value()));

  PrivateKey back;
  ASSERT_TRUE(back.UnmarshalBSONValue(v->Type, v->Data));
  EXPECT_EQ(back.Encode(), der);
  EXPECT_TRUE(PrivateKey::FromBSONString(text).value() == k);
}

TEST(AsymkeyBSON, ValueFormRefusals) {
  const PrivateKey& k = KeyA();
  Bytes data = Plain(k.MarshalBSONValue()->Data);
  PrivateKey target = KeyB();

  auto expectFail = [&](std::uint8_t type, const Bytes& d, const utils::MorvaError* code) {
    auto st = target.UnmarshalBSONValue(type, d);
    ASSERT_FALSE(st);
    if (code != nullptr) {
      ExpectCode(st.error(), *code, "");
    } else {
      EXPECT_EQ(st.error().AsMorva(), nullptr) << st.error().Text();
    }
    EXPECT_TRUE(target == KeyB());
  };
  // Type first: binary (0x05) is not a string, even with good bytes.
  expectFail(0x05, data, &ErrorUnmarshalBSONValueInvalidType);
  expectFail(0x05, {}, &ErrorUnmarshalBSONValueInvalidType);
  // Length checks.
  expectFail(0x02, {}, &ErrorUnmarshalBSONValueTooShort);
  expectFail(0x02, {1, 0, 0}, &ErrorUnmarshalBSONValueTooShort);
  expectFail(0x02, {0, 0, 0, 0}, &ErrorUnmarshalBSONValueTooShort);
  expectFail(0x02, {0xff, 0xff, 0xff, 0xff, 0}, &ErrorUnmarshalBSONValueTooShort);
  expectFail(0x02, Bytes(data.begin(), data.end() - 1), &ErrorUnmarshalBSONValueTooShort);
  // L = 1: empty text, which is not a key (the DER parser's error).
  expectFail(0x02, {1, 0, 0, 0, 0}, nullptr);
  // A character above U+00FF: the transcoder's error.
  Bytes wide = {5, 0, 0, 0, 0xE2, 0x82, 0xAC, 'x', 0};
  expectFail(0x02, wide, nullptr);
  // The last byte is not checked; extra bytes after L are ignored.
  Bytes lastChanged(data.size() + 1, 7);
  std::copy(data.begin(), data.end(), lastChanged.begin());
  lastChanged[data.size() - 1] = 'z';
  ASSERT_TRUE(target.UnmarshalBSONValue(0x02, lastChanged));
  EXPECT_TRUE(target == k);
}

// ------------------------------------------------------------ keys from outside

// A key read from outside is used only when it is a whole pair of a
// supported size with an odd public exponent of at least 3 that does what
// it is for. Every crafted key reads, from either DER form, as a key that
// CheckPair refuses for every use with the reason of its row, or does not
// read at all, for its row's reason. The uses are asked one after the other
// of the same key: a refusal is never remembered as a pass.
TEST(AsymkeyCheckPair, RefusesCraftedPairsForTheirReason) {
  for (const morva::testing::CraftedKey& crafted : morva::testing::CraftedBadKeys()) {
    SCOPED_TRACE(crafted.Name);
    for (const Result<PrivateKey>& key : {PrivateKeyDecode(crafted.Pkcs8), PrivateKeyDecodePKCS1DER(crafted.Pkcs1)}) {
      ASSERT_EQ(key.has_value(), crafted.Decodes) << (key ? "" : key.error().Text());
      if (!key) {
        EXPECT_NE(key.error().Text().find(crafted.Reason), std::string::npos) << key.error().Text();
        continue;
      }
      for (KeyRole role : morva::testing::kKeyRoles) {
        SCOPED_TRACE(static_cast<int>(role));
        for (int again = 0; again < 2; ++again) {
          auto st = key->CheckPair(role);
          EXPECT_TRUE(morva::testing::IsRefusalOf(st, crafted, role));
          EXPECT_TRUE(st || st.error().HasTrace());
        }
      }
    }
  }
}

// Sound pairs pass for every use, whichever use is proved first; OpenSSL's
// limit on public exponents over 64 bits holds only above 3072 bits, so a
// 2048-bit pair with exponent 2^65+1 is sound.
TEST(AsymkeyCheckPair, AcceptsWholePairsForEveryUse) {
  EVP_PKEY* bigExponent = RawKeygenWithExponent(2048, "36893488147419103233");  // 2^65 + 1
  ASSERT_NE(bigExponent, nullptr);
  const std::string wide = utils::Base64Encode(RawPkcs8(bigExponent));
  EVP_PKEY_free(bigExponent);
  const std::pair<const char*, std::string> pairs[] = {
      {"1024 bits", KeyA().ToB64()},
      {"2048 bits", Generate(2048).value().ToB64()},
      {"exponent 3", morva::testing::KeyWithExponent3().ToB64()},
      {"2048 bits, exponent 2^65+1", wide},
  };
  for (const auto& [name, text] : pairs) {
    SCOPED_TRACE(name);
    for (KeyRole first : morva::testing::kKeyRoles) {
      const PrivateKey key = PrivateKeyFromB64(text).value();  // nothing proved yet
      EXPECT_TRUE(key.CheckPair(first));
      for (KeyRole role : morva::testing::kKeyRoles) {
        auto st = key.CheckPair(role);
        EXPECT_TRUE(st) << st.error().Text();
      }
    }
  }
  EXPECT_FALSE(PrivateKey().CheckPair(KeyRole::Both));
}

// Bytes after the RSAPrivateKey inside the PKCS#8 OCTET STRING are refused
// by every reading of a private key (DER, text, JSON, BSON; after the
// PKCS#1 form, by its reader), whether the envelope around them is in the
// canonical form the quick reader takes or not; the quick reader itself
// never takes them. Keys this library wrote still read, the quick way.
TEST(AsymkeyForms, ReadersRefuseBytesAfterTheKey) {
  const auto& rows = morva::testing::CraftedBadKeys();
  const auto row = std::ranges::find(rows, "bytes after the RSAPrivateKey", &morva::testing::CraftedKey::Name);
  ASSERT_NE(row, rows.end());
  const morva::testing::CraftedKey& crafted = *row;
  // The same PrivateKeyInfo with long-form lengths: not canonical.
  const Bytes loose = Tlv(0x30, Cat({Bytes{0x02, 0x01, 0x00},
                                     Bytes{0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01,
                                           0x01, 0x05, 0x00},
                                     Tlv(0x04, crafted.Pkcs1, true)}),
                          true);
  detail::RsaParts parts;
  for (const Bytes& der : {crafted.Pkcs8, loose}) {
    EXPECT_FALSE(detail::ReadCanonicalPkcs8(der, parts));
    const std::string text = utils::Base64Encode(der);
    const std::string latin1 = utils::Latin1ToUTF8(der);
    Bytes bsonValue(4);
    for (int i = 0; i < 4; ++i) bsonValue[i] = static_cast<std::uint8_t>((latin1.size() + 1) >> (8 * i));
    bsonValue.insert(bsonValue.end(), latin1.begin(), latin1.end());
    bsonValue.push_back(0);
    auto read = [](const Result<PrivateKey>& key) -> Status {
      if (key) return Ok();
      return std::unexpected(key.error());
    };
    PrivateKey target = KeyA();
    const std::vector<std::pair<const char*, Status>> refusals = {
        {"DER", read(PrivateKeyDecode(der))},
        {"text", read(PrivateKeyFromB64(text))},
        {"JSON", target.UnmarshalJSON("\"" + text + "\"")},
        {"BSON", target.UnmarshalBSONValue(kBSONTypeString, bsonValue)},
    };
    for (const auto& [form, st] : refusals) {
      SCOPED_TRACE(form);
      ASSERT_FALSE(st);
      EXPECT_NE(st.error().Text().find(crafted.Reason), std::string::npos) << st.error().Text();
      EXPECT_NE(st.error().Text().find("inside PKCS#8 PrivateKeyInfo"), std::string::npos) << st.error().Text();
    }
    EXPECT_TRUE(target == KeyA());
  }
  auto pkcs1 = PrivateKeyDecodePKCS1DER(crafted.Pkcs1);
  ASSERT_FALSE(pkcs1);
  EXPECT_NE(pkcs1.error().Text().find(crafted.Reason), std::string::npos) << pkcs1.error().Text();
  // What this library writes reads, in the quick reader too.
  for (const PrivateKey& key : {KeyA(), KeyB(), morva::testing::KeyWithExponent3()}) {
    const Bytes der = Plain(key.Encode());
    EXPECT_TRUE(detail::ReadCanonicalPkcs8(der, parts));
    auto back = PrivateKeyDecode(der);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(Plain(back->Encode()), der);
    auto fromPkcs1 = PrivateKeyDecodePKCS1DER(Plain(key.EncodePKCS1DER()));
    ASSERT_TRUE(fromPkcs1) << fromPkcs1.error().Text();
    EXPECT_TRUE(*fromPkcs1 == key);
  }
}

// ------------------------------------------------------------ empty keys

TEST(AsymkeyEmpty, EmptyKeysFailCleanly) {
  PrivateKey priv;
  PublicKey pub;
  EXPECT_TRUE(priv.IsEmpty());
  EXPECT_TRUE(pub.IsEmpty());
  EXPECT_TRUE(priv.Encode().empty());
  EXPECT_TRUE(pub.Encode().empty());
  EXPECT_EQ(pub.GetHash(), "");
  EXPECT_TRUE(priv.Public().IsEmpty());
  EXPECT_FALSE(priv.Sign(AsBytes("x")));
  EXPECT_FALSE(priv.Decrypt(Bytes(128)));
  EXPECT_FALSE(pub.Encrypt(AsBytes("x")));
  EXPECT_FALSE(pub.Verify(AsBytes("x"), Bytes(128)));
  EXPECT_FALSE(priv.MarshalBSONValue());
  EXPECT_TRUE(priv == PrivateKey());
  EXPECT_FALSE(priv == KeyA());
}

// ------------------------------------------------------------ concurrency

TEST(AsymkeyThreads, ConcurrentOperationsOnOneKey) {
  const PrivateKey key = KeyA();  // a copy shares the key
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      PrivateKey mine = key;
      for (int i = 0; i < 25; ++i) {
        Bytes data = ToBytes("thread " + std::to_string(t) + " round " + std::to_string(i));
        auto sig = mine.Sign(data);
        if (!sig || !mine.Public().Verify(data, *sig)) ++failures;
        auto ct = mine.Public().Encrypt(data);
        if (!ct) {
          ++failures;
          continue;
        }
        auto pt = mine.Decrypt(*ct);
        if (!pt || Plain(*pt) != data) ++failures;
        if (mine.Public().GetHash() != key.Public().GetHash()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Threads checking one key at once, for different uses, all get the same
// answer: the sound key passes every time, the key whose public operations
// OpenSSL refuses fails every time for the proof of the use asked.
TEST(AsymkeyThreads, ConcurrentChecksOfOneKey) {
  const morva::testing::CraftedKey* refused = nullptr;
  for (const auto& crafted : morva::testing::CraftedBadKeys()) {
    if (crafted.Name == "public exponent above the modulus") refused = &crafted;
  }
  ASSERT_NE(refused, nullptr);
  const PrivateKey sound = PrivateKeyFromB64(KeyB().ToB64()).value();  // nothing proved yet
  const PrivateKey bad = PrivateKeyDecode(refused->Pkcs8).value();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([&, t] {
      const KeyRole role = morva::testing::kKeyRoles[t % 3];
      for (int i = 0; i < 3; ++i) {
        if (!sound.CheckPair(role)) ++failures;
        if (!morva::testing::IsRefusalOf(bad.CheckPair(role), *refused, role)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A key read from its text makes its OpenSSL key on first use: threads that
// all use it first at once must agree on one.
TEST(AsymkeyThreads, FirstUseOfAReadKeyFromManyThreads) {
  const Bytes message = ToBytes("block hash");
  const Bytes sig = KeyA().Sign(message).value();
  for (int round = 0; round < 20; ++round) {
    const PublicKey pub = PublicKeyFromB64(KeyA().Public().ToB64()).value();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        if (t % 2 == 0 ? !pub.Verify(message, sig) : !pub.Encrypt(message)) ++failures;
        if (pub.Native() == nullptr || pub.Bits() != 1024) ++failures;
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(pub.Native(), pub.Native());
  }
}

// The modulus hash is made on first use: threads that ask for it first at
// once get one string, the key's, whichever way the key was read.
TEST(AsymkeyThreads, FirstModulusHashFromManyThreads) {
  const std::string want = KeyA().Public().GetModulusHash();
  const std::string text = KeyA().Public().ToB64();
  for (int round = 0; round < 20; ++round) {
    const PublicKey keys[] = {PublicKeyFromB64(text).value(), PublicKey::FromB64Deferred(text),
                              PublicKey::DecodePKCS1DER(KeyA().Public().EncodePKCS1DER()).value()};
    for (const PublicKey& pub : keys) {
      std::array<const std::string*, 4> seen{};
      std::vector<std::thread> threads;
      for (std::size_t t = 0; t < seen.size(); ++t) {
        threads.emplace_back([&, t] { seen[t] = &pub.GetModulusHash(); });
      }
      for (auto& th : threads) th.join();
      for (const std::string* s : seen) {
        EXPECT_EQ(s, seen[0]);
        EXPECT_EQ(*s, want);
      }
    }
  }
}

TEST(AsymkeyThreads, ConcurrentReading) {
  const Bytes spkiA = KeyA().Public().Encode(), spkiB = KeyB().Public().Encode();
  const Bytes pkcs8A = Plain(KeyA().Encode()), pkcs8B = Plain(KeyB().Encode());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        bool a = (i + t) % 2 == 0;
        auto pub = PublicKeyDecode(a ? spkiA : spkiB);
        auto priv = PrivateKeyDecode(a ? pkcs8A : pkcs8B);
        if (!pub || !priv || !(*pub == (a ? KeyA() : KeyB()).Public()) || !(*priv == (a ? KeyA() : KeyB())))
          ++failures;
        if (PublicKeyDecode(a ? pkcs8A : pkcs8B)) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// A key kept as its text is read on first use: threads that use it first at
// once agree on one key, and it is the key FromB64 reads from the same text.
TEST(AsymkeyThreads, FirstUseOfADeferredKeyFromManyThreads) {
  const Bytes message = ToBytes("block hash");
  const Bytes sig = KeyA().Sign(message).value();
  for (int round = 0; round < 20; ++round) {
    const PublicKey pub = PublicKey::FromB64Deferred(KeyA().Public().ToB64());
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        switch (t) {
          case 0: failures += !pub.Verify(message, sig); break;
          case 1: failures += !pub.Encrypt(message); break;
          case 2: failures += pub.GetHash() != KeyA().Public().GetHash(); break;
          default: failures += pub.Bits() != 1024 || pub.Native() == nullptr;
        }
      });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_TRUE(pub == KeyA().Public());
    EXPECT_EQ(pub.Encode(), KeyA().Public().Encode());
    EXPECT_EQ(pub.ToB64(), KeyA().Public().ToB64());
  }
  const PublicKey other = PublicKey::FromB64Deferred(KeyB().Public().ToB64());
  EXPECT_EQ(other.Size(), 128u);
  EXPECT_FALSE(other == KeyA().Public());
  EXPECT_FALSE(other == PublicKey::FromB64Deferred(KeyA().Public().ToB64()));
}

// A text that is not a key makes a key that fails each use with the reader's
// error, and gives its text back unchanged.
TEST(AsymkeyDeferred, TextsThatAreNotKeysFailAtUse) {
  const std::string texts[] = {"***", "AAAA", utils::Base64Encode(Plain(KeyA().Encode())), ""};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    const auto read = PublicKey::FromB64(text);
    ASSERT_FALSE(read.has_value());
    const PublicKey key = PublicKey::FromB64Deferred(text);
    EXPECT_FALSE(key.IsEmpty());
    auto enc = key.Encrypt(AsBytes("x"));
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().Text(), read.error().Text());
    auto ver = key.Verify(AsBytes("x"), Bytes(128));
    ASSERT_FALSE(ver.has_value());
    EXPECT_EQ(ver.error().Text(), read.error().Text());
    EXPECT_EQ(key.GetHash(), "");
    EXPECT_TRUE(key.Encode().empty());
    EXPECT_EQ(key.Bits(), 0);
    EXPECT_EQ(key.Native(), nullptr);
    EXPECT_EQ(key.ToB64(), text);
    EXPECT_TRUE(key == PublicKey::FromB64Deferred(text));
    EXPECT_FALSE(key == PublicKey::FromB64Deferred(text + "A"));
    EXPECT_FALSE(key == PublicKey());
    EXPECT_FALSE(key == KeyA().Public());
  }
}

// ------------------------------------------------------------ 4096 smoke

TEST(AsymkeySmoke, Key4096) {
  auto k = Generate(4096);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->Bits(), 4096);
  EXPECT_TRUE(k->CheckPair(KeyRole::Both));
  EXPECT_EQ(k->Size(), 512u);
  Bytes data = ToBytes("smoke");
  auto sig = k->Sign(data);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->size(), 512u);
  EXPECT_TRUE(RawPssVerify(k->Public().Native(), data, *sig, 478));
  EXPECT_TRUE(k->Public().Verify(data, *sig));
  Bytes secret(466, 0xAB);
  auto ct = k->Public().Encrypt(secret);
  ASSERT_TRUE(ct);
  EXPECT_EQ(ct->size(), 512u);
  EXPECT_EQ(Plain(k->Decrypt(*ct).value()), secret);
  EXPECT_FALSE(k->Public().Encrypt(Bytes(467, 1)));
  auto back = PrivateKeyFromB64(k->ToB64());
  ASSERT_TRUE(back);
  EXPECT_TRUE(*back == *k);
  EXPECT_EQ(back->Public().GetHash(), k->Public().GetHash());
}

}  // namespace
}  // namespace morva::asymkey
