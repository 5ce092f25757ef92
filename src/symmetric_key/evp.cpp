/*
 * Wraps the OpenSSL pieces that keys use: AES-256-CBC without padding and HMAC-SHA256. The
 * algorithms are fetched once per process. NewCbc and NewHmac build fresh contexts, and
 * KeyContexts keeps a small pool of ready cipher-and-MAC pairs for each direction. Take reuses a
 * pooled pair and resets only its IV and MAC state; Give returns a pair to the pool, or drops it
 * when the pool is full. CbcUpdate splits large inputs into chunks that fit the int lengths of EVP
 * calls.
 */
#include "symmetric_key/evp.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <algorithm>
#include <climits>
#include <string>

#include "symmetric_key/symmetric_key.hpp"

namespace morva::symmetric_key::detail {
namespace {

// Fetched once for the life of the process; every context is made from them.
const EVP_CIPHER* Aes256Cbc() {
  // A function-local static is initialised once, even under concurrent calls. A failed fetch
  // therefore stays null for the whole process, and every NewCbc reports it.
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-256-CBC", nullptr);
  return cipher;
}

EVP_MAC* Hmac() {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

// Largest length handed to one EVP call (their lengths are int), block aligned.
constexpr std::size_t kMaxChunk = std::size_t{1} << 30;

}  // namespace

Error OpenSSLError(const char* what) {
  // Takes the earliest queued error, then clears the queue, so stale entries never attach to a
  // later failure; the text then reads "EVP_MAC_init failed: " followed by the OpenSSL message.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  std::string text = std::string(what) + " failed";
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  return Error::Plain(std::move(text));
}

Status CheckKeySize(const SecureBytes& encryptionKey, const SecureBytes& hmacKey) {
  if (encryptionKey.size() != kHalfKeySize || hmacKey.size() != kHalfKeySize) {
    return Fail(ErrorInvalidKeySize);
  }
  return Ok();
}

Result<CipherCtx> NewCbc(const SecureBytes& key, const std::uint8_t* iv, bool encrypt) {
  const EVP_CIPHER* cipher = Aes256Cbc();
  if (cipher == nullptr) return Fail(OpenSSLError("EVP_CIPHER_fetch(AES-256-CBC)"));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Fail(OpenSSLError("EVP_CIPHER_CTX_new"));
  if (EVP_CipherInit_ex2(ctx.get(), cipher, key.data(), iv, encrypt ? 1 : 0, nullptr) != 1) {
    return Fail(OpenSSLError("EVP_CipherInit_ex2"));
  }
  // With padding off, callers must pass whole 16-byte blocks; CbcUpdate relies on each update
  // writing exactly its input length.
  if (EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return Fail(OpenSSLError("EVP_CIPHER_CTX_set_padding"));
  }
  return ctx;
}

Result<MacCtx> NewHmac(const SecureBytes& key) {
  EVP_MAC* mac = Hmac();
  if (mac == nullptr) return Fail(OpenSSLError("EVP_MAC_fetch(HMAC)"));
  MacCtx ctx(EVP_MAC_CTX_new(mac));
  if (!ctx) return Fail(OpenSSLError("EVP_MAC_CTX_new"));
  // The digest name sits in a writable array because the parameter constructor takes a char
  // pointer. A length of 0 lets OpenSSL measure the string.
  char digest[] = "SHA256";
  const OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest, 0),
      OSSL_PARAM_construct_end(),
  };
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1) {
    return Fail(OpenSSLError("EVP_MAC_init"));
  }
  return ctx;
}

Result<KeyContexts::PairPtr> KeyContexts::Take(const SecureBytes& encryptionKey, const SecureBytes& hmacKey,
                                                const std::uint8_t* iv, bool encrypt) {
  PairPtr pair;
  // Slot row 1 holds encryption pairs and row 0 decryption pairs. The relaxed load skips empty
  // slots cheaply. Another thread can empty a slot between the load and the exchange, in which
  // case the exchange yields null and the search goes on.
  for (auto& slot : slots_[encrypt ? 1 : 0]) {
    if (slot.load(std::memory_order_relaxed) == nullptr) continue;
    pair.reset(slot.exchange(nullptr, std::memory_order_acquire));
    if (pair) break;
  }
  // When no pooled pair was free, a new one is built from the keys and is already initialised with
  // this IV.
  if (!pair) {
    pair = std::make_unique<Pair>();
    MORVA_ASSIGN_OR_RETURN(pair->cipher, NewCbc(encryptionKey, iv, encrypt));
    MORVA_ASSIGN_OR_RETURN(pair->mac, NewHmac(hmacKey));
    return pair;
  }
  // The key schedule and the padding setting stay; only the IV is new.
  if (EVP_CipherInit_ex2(pair->cipher.get(), nullptr, nullptr, iv, encrypt ? 1 : 0, nullptr) != 1) {
    return Fail(OpenSSLError("EVP_CipherInit_ex2"));
  }
  // Passing no key restarts the MAC with the key it already holds, discarding any earlier input.
  if (EVP_MAC_init(pair->mac.get(), nullptr, 0, nullptr) != 1) return Fail(OpenSSLError("EVP_MAC_init"));
  return pair;
}

// Fills the first free slot by compare-and-swap. When every slot is taken, the pair is destroyed
// as this function returns.
void KeyContexts::Give(PairPtr pair, bool encrypt) {
  for (auto& slot : slots_[encrypt ? 1 : 0]) {
    Pair* empty = nullptr;
    if (slot.load(std::memory_order_relaxed) == nullptr &&
        slot.compare_exchange_strong(empty, pair.get(), std::memory_order_release, std::memory_order_relaxed)) {
      pair.release();
      return;
    }
  }
}

// 2^30 is a multiple of the 16-byte block, so chunk boundaries keep blocks whole; a 3 GiB input
// goes through as three 1 GiB updates.
Status CbcUpdate(EVP_CIPHER_CTX* ctx, std::uint8_t* out, const std::uint8_t* in, std::size_t len) {
  while (len > 0) {
    const std::size_t n = std::min(len, kMaxChunk);
    int written = 0;
    if (EVP_CipherUpdate(ctx, out, &written, in, static_cast<int>(n)) != 1 ||
        static_cast<std::size_t>(written) != n) {
      return Fail(OpenSSLError("EVP_CipherUpdate"));
    }
    out += n;
    in += n;
    len -= n;
  }
  return Ok();
}

Status MacUpdate(EVP_MAC_CTX* ctx, const std::uint8_t* in, std::size_t len) {
  // A zero length makes no OpenSSL call at all.
  if (len > 0 && EVP_MAC_update(ctx, in, len) != 1) return Fail(OpenSSLError("EVP_MAC_update"));
  return Ok();
}

Status MacFinal(EVP_MAC_CTX* ctx, std::uint8_t* out) {
  std::size_t outLen = 0;
  // The output buffer must hold kMacSize bytes, and a tag of any other length counts as a failure.
  if (EVP_MAC_final(ctx, out, &outLen, kMacSize) != 1 || outLen != kMacSize) {
    return Fail(OpenSSLError("EVP_MAC_final"));
  }
  return Ok();
}

}  // namespace morva::symmetric_key::detail
