// OpenSSL EVP plumbing shared by the in-memory operations and the streams.
// Not part of the component's interface.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::symmetric_key::detail {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;
using MacCtx = std::unique_ptr<EVP_MAC_CTX, MacCtxFree>;

// A plain error naming the failed OpenSSL call and the library's reason.
Error OpenSSLError(const char* what);

// AES-256-CBC without padding (we pad ourselves), keyed and ready.
Result<CipherCtx> NewCbc(const SecureBytes& key, const std::uint8_t* iv, bool encrypt);
// HMAC-SHA256 keyed and ready.
Result<MacCtx> NewHmac(const SecureBytes& key);

// CBC over whole blocks; `out` may equal `in`. `len` is a multiple of 16.
Status CbcUpdate(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len);
Status MacUpdate(EVP_MAC_CTX* ctx, const std::uint8_t* in, std::size_t len);
// Writes the 32-byte MAC.
Status MacFinal(EVP_MAC_CTX* ctx, std::uint8_t* out);

// Both halves 32 bytes, else ErrorInvalidKeySize.
Status CheckKeySize(const SecureBytes& encryptionKey, const SecureBytes& hmacKey);

}  // namespace morva::symmetric_key::detail
