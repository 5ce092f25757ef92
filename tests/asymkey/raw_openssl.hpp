// Plain OpenSSL operations used by the tests to look inside what asymkey makes
// (another implementation, with explicit parameters).
#pragma once

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>

#include "utils/bytes.hpp"

namespace morva::asymkey::testing {

// Runs RSA-OAEP with SHA-1 as both the OAEP digest and the MGF1 digest, encrypting when `encrypt`
// is set and decrypting otherwise; any failed step gives nullopt.
inline std::optional<Bytes> RawOaep(EVP_PKEY* pkey, ByteView in, bool encrypt) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr);
  std::optional<Bytes> result;
  int ok = encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx);
  if (ok == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_OAEP_PADDING) == 1 &&
      EVP_PKEY_CTX_set_rsa_oaep_md(ctx, EVP_sha1()) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha1()) == 1) {
    // The buffer gets the key's maximum output size (128 bytes for a 1024-bit key). `len` passes
    // that capacity in and returns the real length, so a decryption shrinks the buffer to the
    // plaintext.
    Bytes out(static_cast<std::size_t>(EVP_PKEY_get_size(pkey)));
    std::size_t len = out.size();
    ok = encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &len, in.data(), in.size())
                 : EVP_PKEY_decrypt(ctx, out.data(), &len, in.data(), in.size());
    if (ok == 1) {
      out.resize(len);
      result = std::move(out);
    }
  }
  // The context is released on both the success and the failure path, because the result is kept
  // separately.
  EVP_PKEY_CTX_free(ctx);
  return result;
}

// Signs the SHA-256 digest of `data` with RSA-PSS at the given salt length; any failed step gives
// nullopt.
inline std::optional<Bytes> RawPssSign(EVP_PKEY* pkey, ByteView data, int saltlen) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  std::optional<Bytes> result;
  if (EVP_DigestSignInit(md, &pctx, EVP_sha256(), nullptr, pkey) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltlen) == 1) {
    std::size_t len = 0;
    // The first call, with a null buffer, only reports the signature length. The second call
    // writes the signature and may lower `len`.
    if (EVP_DigestSign(md, nullptr, &len, data.data(), data.size()) == 1) {
      Bytes sig(len);
      if (EVP_DigestSign(md, sig.data(), &len, data.data(), data.size()) == 1) {
        sig.resize(len);
        result = std::move(sig);
      }
    }
  }
  // `pctx` belongs to `md` and is freed with it, so only `md` is released.
  EVP_MD_CTX_free(md);
  return result;
}

// Verification that demands the exact salt length.
inline bool RawPssVerify(EVP_PKEY* pkey, ByteView data, ByteView sig, int saltlen) {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok = EVP_DigestVerifyInit(md, &pctx, EVP_sha256(), nullptr, pkey) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) == 1 &&
            EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, saltlen) == 1 &&
            EVP_DigestVerify(md, sig.data(), sig.size(), data.data(), data.size()) == 1;
  EVP_MD_CTX_free(md);
  return ok;
}

// A key of any type: `curve` for EC, 1024 bits for RSA and RSA-PSS.
inline EVP_PKEY* RawKeygen(const char* type, const char* curve) {
  // A curve name goes straight to the one-call generator. Other types go through a context so that
  // RSA can be given its size.
  if (curve != nullptr) return EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  // The prefix test matches both "RSA" and "RSA-PSS"; other types keep the library's default
  // parameters.
  bool rsa = std::string_view(type).starts_with("RSA");
  if (ctx == nullptr || EVP_PKEY_keygen_init(ctx) != 1 || (rsa && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, 1024) != 1) ||
      EVP_PKEY_generate(ctx, &key) != 1) {
    // Any failure returns nullptr after freeing a partly made key; on success the caller owns the
    // key.
    EVP_PKEY_free(key);
    key = nullptr;
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// A two-prime RSA key of `bits` with the public exponent given in decimal.
inline EVP_PKEY* RawKeygenWithExponent(int bits, const char* exponent) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr);
  BIGNUM* e = nullptr;
  EVP_PKEY* key = nullptr;
  // BN_dec2bn returns the number of digits parsed ("65537" gives 5), so 0 means the exponent text
  // was not decimal.
  if (ctx == nullptr || BN_dec2bn(&e, exponent) == 0 || EVP_PKEY_keygen_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) != 1 || EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx, e) != 1 ||
      EVP_PKEY_generate(ctx, &key) != 1) {
    EVP_PKEY_free(key);
    key = nullptr;
  }
  // The set1 call keeps its own reference, so `e` is freed here on every path.
  BN_free(e);
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// Returns the DER of a PKCS#8 PrivateKeyInfo. i2d allocates `der` because it starts as null, and
// the bytes are copied out before `der` is freed.
inline Bytes RawPkcs8(EVP_PKEY* pkey) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return out;
}

// Returns the DER of the key's public part as a SubjectPublicKeyInfo, allocated and copied the
// same way.
inline Bytes RawSpki(EVP_PKEY* pkey) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(pkey, &der);
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

}  // namespace morva::asymkey::testing
