// OpenSSL EVP plumbing shared by the in-memory operations and the streams.
// Not part of the component's interface.
#pragma once

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <array>
#include <atomic>
#include <vector>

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

// The keyed contexts of one key, kept for its next messages: setting up the
// AES key schedule and the HMAC key pads costs more than encrypting a short
// message. A message takes a pair of contexts (made keyed on first need),
// which only its thread uses: the cipher set to the message's IV, the HMAC
// reset to its key. After a message that succeeded the pair is given back;
// a pair whose message failed is freed. The pool is a row of slots, each
// holding a kept pair or nothing, taken and filled by one atomic exchange
// (no lock on a short message's path). Freed (and wiped, as OpenSSL frees
// contexts) with the last copy of the key.
class KeyContexts {
 public:
  struct Pair {
    CipherCtx cipher;
    MacCtx mac;
  };
  using PairPtr = std::unique_ptr<Pair>;

  KeyContexts() = default;
  ~KeyContexts() {
    for (auto& row : slots_)
      for (auto& slot : row) delete slot.load(std::memory_order_acquire);
  }
  KeyContexts(const KeyContexts&) = delete;
  KeyContexts& operator=(const KeyContexts&) = delete;

  // The halves must be 32 bytes (checked by the caller).
  Result<PairPtr> Take(const SecureBytes& encryptionKey, const SecureBytes& hmacKey, const std::uint8_t* iv,
                       bool encrypt);
  void Give(PairPtr pair, bool encrypt);

 private:
  // Enough for every thread of a busy process; more are freed on return.
  static constexpr std::size_t kMaxKept = 16;
  std::array<std::atomic<Pair*>, kMaxKept> slots_[2] = {};  // [encrypt]
};

// Both halves 32 bytes, else ErrorInvalidKeySize.
Status CheckKeySize(const SecureBytes& encryptionKey, const SecureBytes& hmacKey);

}  // namespace morva::symmetric_key::detail
