// Helpers for the symmetric key tests: a reference MAC and CBC made with
// OpenSSL one-shot calls, independent from the code under test.
#pragma once

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <numeric>

#include "symmetric_key/symmetric_key.hpp"

namespace morva::symmetric_key::testing {

inline Bytes Pattern(std::size_t n, std::uint8_t seed = 1) {
  Bytes b(n);
  std::iota(b.begin(), b.end(), seed);
  return b;
}

inline SymKey FixedKey(std::uint8_t aesByte = 0xA5, std::uint8_t hmacByte = 0x5A) {
  return SymKey(SecureBytes(32, aesByte), SecureBytes(32, hmacByte));
}

inline Bytes RefHmac(const SecureBytes& key, ByteView data) {
  Bytes out(32);
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(), &len);
  return out;
}

// Raw AES-256-CBC, no padding, encrypt (true) or decrypt (false).
inline Bytes RefCbc(const SecureBytes& key, ByteView iv, ByteView data, bool encrypt) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CipherInit_ex(ctx, EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  Bytes out(data.size());
  int n = 0;
  EVP_CipherUpdate(ctx, out.data(), &n, data.data(), static_cast<int>(data.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// IV || CBC(blocks, already padded or not) || valid MAC.
inline Bytes Seal(const SymKey& key, ByteView iv, ByteView blocks) {
  Bytes out(iv.begin(), iv.end());
  const Bytes ct = RefCbc(key.EncryptionKey(), iv, blocks, true);
  out.insert(out.end(), ct.begin(), ct.end());
  const Bytes mac = RefHmac(key.HmacKey(), out);
  out.insert(out.end(), mac.begin(), mac.end());
  return out;
}

template <class T>
::testing::AssertionResult FailsWith(const Result<T>& r, const utils::MorvaError& want) {
  if (r) return ::testing::AssertionFailure() << "succeeded, expected " << want.Code;
  if (!r.error().Is(want)) return ::testing::AssertionFailure() << "got " << r.error().Text() << ", expected " << want.Code;
  return ::testing::AssertionSuccess();
}

}  // namespace morva::symmetric_key::testing
