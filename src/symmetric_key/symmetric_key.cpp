/*
 * Implements the key's in-memory encryption and decryption, the piece-by-piece Sealer, the stream
 * factories, key generation and encoding, and the PKCS#7 helpers. Encrypt and DecryptTo take a
 * keyed AES-CBC/HMAC pair from the pool shared by the key's copies (or build one), run cipher and
 * MAC together over 32 KiB slices, and hand the pair back only after the MAC is final. The Sealer
 * starts lazily on its first slow-path append, seals each full 64 KiB slice to the sink, and has
 * Finish pad the tail and append the MAC. A pair whose operation failed is freed rather than
 * pooled.
 */
#include "symmetric_key/symmetric_key.hpp"

#include <openssl/crypto.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

#include "symmetric_key/evp.hpp"
#include "utils/encoding.hpp"

namespace morva::symmetric_key {

MORVA_DEFINE_ERROR(ErrorDecodeInvalidLength);
MORVA_DEFINE_ERROR(ErrorPadInvalidBlockLen);
MORVA_DEFINE_ERROR(ErrorUnpadInvalidBlockLen);
MORVA_DEFINE_ERROR(ErrorUnpadInvalidDataLen);
MORVA_DEFINE_ERROR(ErrorUnpadInvalidPadLen);
MORVA_DEFINE_ERROR(ErrorUnpadInvalidPad);
MORVA_DEFINE_ERROR(ErrorInvalidKeySize);
MORVA_DEFINE_ERROR(ErrorDecryptCipherInvalid);
MORVA_DEFINE_ERROR(ErrorDecryptMacMismatch);

void Startup() {
  MORVA_REGISTER_ERROR(ErrorDecodeInvalidLength, "SYMKEY_DECODE_INVALID_LENGTH",
                       "can't decode SymKey, invalid length");
  MORVA_REGISTER_ERROR(ErrorPadInvalidBlockLen, "SYMKEY_PAD_INVALID_BLOCK_LEN", "invalid padding block length");
  MORVA_REGISTER_ERROR(ErrorUnpadInvalidBlockLen, "SYMKEY_UNPAD_INVALID_BLOCK_LEN",
                       "invalid unpadding block length");
  MORVA_REGISTER_ERROR(ErrorUnpadInvalidDataLen, "SYMKEY_UNPAD_INVALID_DATA_LEN", "invalid data length");
  MORVA_REGISTER_ERROR(ErrorUnpadInvalidPadLen, "SYMKEY_UNPAD_INVALID_PAD_LEN", "invalid padding length");
  MORVA_REGISTER_ERROR(ErrorUnpadInvalidPad, "SYMKEY_UNPAD_INVALID_PAD", "invalid padding");
  MORVA_REGISTER_ERROR(ErrorInvalidKeySize, "SYMKEY_INVALID_KEY_SIZE", "invalid key size");
  MORVA_REGISTER_ERROR(ErrorDecryptCipherInvalid, "SYMKEY_DECRYPT_CIPHER_INVALID", "ciphertext is invalid");
  MORVA_REGISTER_ERROR(ErrorDecryptMacMismatch, "SYMKEY_DECRYPT_MAC_MISMATCH", "macs do not match");
}

// Built once on first call (function-local static) and the same object is returned every time.
const Error& ErrUnexpectedEOF() {
  static const Error err = Error::Plain("unexpected EOF");
  return err;
}

namespace {

using detail::CbcUpdate;
using detail::CheckKeySize;
using detail::MacFinal;
using detail::MacUpdate;

// Work is done in slices small enough to stay in cache between the cipher and
// the MAC, so the output is not read back from memory for the MAC.
constexpr std::size_t kSlice = 32 * 1024;

Error OutOfMemory() { return Error::Plain("out of memory"); }

// Reserves room for `n` bytes. A large buffer is a fresh mapping that is
// written once from start to end: asking for huge pages cuts the number of
// page faults that first write takes by 512 (advice only; ignored where not
// supported).
template <class Buffer>
void ReserveOutput(Buffer& out, std::size_t n) {
  out.reserve(n);
#ifdef MADV_HUGEPAGE
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  // Advice is given only for the whole 2 MiB pages inside the buffer. With begin = 3 MiB and n = 6
  // MiB, first rounds up to 4 MiB and last rounds down to 8 MiB, so two huge pages are advised; n
  // >= 4 MiB guarantees at least one.
  if (n >= 2 * kHuge) {
    const auto begin = reinterpret_cast<std::uintptr_t>(out.data());
    const std::uintptr_t first = (begin + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t last = (begin + n) & ~(kHuge - 1);
    if (last > first) (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
  }
#endif
}

// Keyed contexts for one message: from the key's pool, or made now for a
// key without one.
Result<detail::KeyContexts::Pair> TakeContexts(detail::KeyContexts* pool, const SecureBytes& encryptionKey,
                                               const SecureBytes& hmacKey, const std::uint8_t* iv, bool encrypt) {
  // Without a pool the pair is built here, and GiveContexts then lets it go out of scope, which
  // frees it.
  if (pool != nullptr) return pool->Take(encryptionKey, hmacKey, iv, encrypt);
  detail::KeyContexts::Pair pair;
  MORVA_ASSIGN_OR_RETURN(pair.cipher, detail::NewCbc(encryptionKey, iv, encrypt));
  MORVA_ASSIGN_OR_RETURN(pair.mac, detail::NewHmac(hmacKey));
  return pair;
}

void GiveContexts(detail::KeyContexts* pool, detail::KeyContexts::Pair pair, bool encrypt) {
  if (pool != nullptr) pool->Give(std::move(pair), encrypt);
}

// MAC and decryption run together over cache-sized slices, into a buffer
// that reaches the caller only once the MAC has matched (and is wiped on
// any failure): nothing of a forged input is handed out, and the input is
// read from memory once.
template <class Buffer>
Result<Buffer> DecryptTo(detail::KeyContexts* pool, const SecureBytes& encryptionKey, const SecureBytes& hmacKey,
                         ByteView ciphertext) {
  MORVA_TRY(CheckKeySize(encryptionKey, hmacKey));
  // Shortest acceptable input is 48 bytes (IV and MAC). A 48-byte input has an empty body, passes
  // the length test below, and fails later in Pkcs7Unpad with ErrorUnpadInvalidDataLen.
  if (ciphertext.size() < kMinCiphertextSize) return Fail(ErrUnexpectedEOF());
  const std::size_t macOffset = ciphertext.size() - kMacSize;
  // The body lies between the IV and the MAC: for a 64-byte input, macOffset is 32 and the body is
  // bytes 16..31.
  const ByteView body = ciphertext.subspan(kIVSize, macOffset - kIVSize);
  std::uint8_t expected[kMacSize];

  // A body that is not whole blocks still has its MAC checked first, so a forged input reports
  // ErrorDecryptMacMismatch as Decrypt's documented order requires. Only an authentic input gets
  // ErrorDecryptCipherInvalid.
  if (body.size() % kBlockSize != 0) {
    // Nothing to decrypt: the MAC decides between its error and the length's.
    MORVA_ASSIGN_OR_RETURN(detail::MacCtx mac, detail::NewHmac(hmacKey));
    MORVA_TRY(MacUpdate(mac.get(), ciphertext.data(), macOffset));
    MORVA_TRY(MacFinal(mac.get(), expected));
    if (CRYPTO_memcmp(expected, ciphertext.data() + macOffset, kMacSize) != 0) return Fail(ErrorDecryptMacMismatch);
    return Fail(ErrorDecryptCipherInvalid);
  }

  // The IV is the first 16 bytes of the ciphertext and also opens the MAC input.
  MORVA_ASSIGN_OR_RETURN(auto ctx, TakeContexts(pool, encryptionKey, hmacKey, ciphertext.data(), false));
  MORVA_TRY(MacUpdate(ctx.mac.get(), ciphertext.data(), kIVSize));
  Buffer out;
  // Whatever was decrypted goes when the call fails.
  struct Wipe {
    Buffer& out;
    bool keep = false;
    // Runs on every return path, early MORVA_TRY failures and bad_alloc included. It wipes the
    // resized part of the buffer, which is all that was ever written.
    ~Wipe() {
      if (!keep) OPENSSL_cleanse(out.data(), out.size());
    }
  } wipe{out};
  try {
    ReserveOutput(out, body.size());
    // Both kSlice and the body length are multiples of 16, so every CbcUpdate gets whole blocks.
    // The MAC is fed the ciphertext slice before that slice is decrypted.
    for (std::size_t pos = 0; pos < body.size(); pos += kSlice) {
      const std::size_t n = std::min(kSlice, body.size() - pos);
      MORVA_TRY(MacUpdate(ctx.mac.get(), body.data() + pos, n));
      out.resize(pos + n);
      MORVA_TRY(CbcUpdate(ctx.cipher.get(), out.data() + pos, body.data() + pos, n));
    }
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory());
  }
  MORVA_TRY(MacFinal(ctx.mac.get(), expected));
  // The pair goes back once MacFinal has succeeded, even when the comparison below then fails.
  GiveContexts(pool, std::move(ctx), false);
  if (CRYPTO_memcmp(expected, ciphertext.data() + macOffset, kMacSize) != 0) return Fail(ErrorDecryptMacMismatch);
  MORVA_ASSIGN_OR_RETURN(const std::size_t plainLen, Pkcs7Unpad(out, static_cast<int>(kBlockSize)));
  // Padding bytes are wiped before the buffer shrinks. A 32-byte result ending in five 0x05 bytes
  // gives plainLen 27, and bytes 27..31 are cleansed.
  OPENSSL_cleanse(out.data() + plainLen, out.size() - plainLen);
  out.resize(plainLen);
  wipe.keep = true;
  return out;
}

}  // namespace

// Each new key gets its own pool; copies share it through the shared_ptr.
SymKey::SymKey(SecureBytes encryptionKey, SecureBytes hmacKey)
    : encryptionKey_(std::move(encryptionKey)),
      hmacKey_(std::move(hmacKey)),
      contexts_(std::make_shared<detail::KeyContexts>()) {}

SecureBytes SymKey::Encode() const {
  SecureBytes out;
  // HMAC key first, the order Decode reads back, so Decode(Encode()) gives back the same halves.
  out.reserve(hmacKey_.size() + encryptionKey_.size());
  out.insert(out.end(), hmacKey_.begin(), hmacKey_.end());
  out.insert(out.end(), encryptionKey_.begin(), encryptionKey_.end());
  return out;
}

bool SymKey::operator==(const SymKey& other) const {
  // Sizes are compared first so both memcmp calls read equal lengths. Only the byte contents are
  // compared in constant time.
  return encryptionKey_.size() == other.encryptionKey_.size() && hmacKey_.size() == other.hmacKey_.size() &&
         CRYPTO_memcmp(encryptionKey_.data(), other.encryptionKey_.data(), encryptionKey_.size()) == 0 &&
         CRYPTO_memcmp(hmacKey_.data(), other.hmacKey_.data(), hmacKey_.size()) == 0;
}

Result<Bytes> SymKey::Encrypt(ByteView plaintext) const {
  MORVA_TRY(CheckKeySize(encryptionKey_, hmacKey_));
  // For a 20-byte plaintext this is 16 + 32 + 32 = 80. For 32 bytes, a full padding block is
  // added: 16 + 48 + 32 = 96.
  const std::size_t total = CiphertextSize(plaintext.size());
  Bytes out;
  try {
    // One allocation of the final size; each slice is sized (zeroed) just
    // before it is written, while it is in cache.
    ReserveOutput(out, total);
    // Reserving the final size means every later resize stays within capacity. The buffer never
    // moves, so dst pointers stay valid and the resizes outside this try cannot throw.
    out.resize(kIVSize);
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory());
  }
  MORVA_TRY(utils::FillRandom(std::span<std::uint8_t>(out.data(), kIVSize)));
  MORVA_ASSIGN_OR_RETURN(auto ctx, TakeContexts(contexts_.get(), encryptionKey_, hmacKey_, out.data(), true));
  EVP_CIPHER_CTX* cbc = ctx.cipher.get();
  EVP_MAC_CTX* mac = ctx.mac.get();
  MORVA_TRY(MacUpdate(mac, out.data(), kIVSize));

  // Slices of whole blocks go straight from plaintext into out. Only the 0..15 trailing bytes are
  // copied into last.
  const std::size_t whole = plaintext.size() / kBlockSize * kBlockSize;
  for (std::size_t pos = 0; pos < whole; pos += kSlice) {
    const std::size_t n = std::min(kSlice, whole - pos);
    out.resize(kIVSize + pos + n);
    std::uint8_t* dst = out.data() + kIVSize + pos;
    MORVA_TRY(CbcUpdate(cbc, dst, plaintext.data() + pos, n));
    MORVA_TRY(MacUpdate(mac, dst, n));
  }

  // Last block: the remaining 0..15 bytes and their PKCS#7 padding.
  std::uint8_t last[kBlockSize];
  const std::size_t rest = plaintext.size() - whole;
  if (rest > 0) std::memcpy(last, plaintext.data() + whole, rest);
  // PKCS#7: with rest = 4, twelve bytes of 0x0c are added. With rest = 0 the block is sixteen 0x10
  // bytes.
  std::memset(last + rest, static_cast<int>(kBlockSize - rest), kBlockSize - rest);
  out.resize(total);
  std::uint8_t* dst = out.data() + kIVSize + whole;
  const Status st = CbcUpdate(cbc, dst, last, kBlockSize);
  OPENSSL_cleanse(last, sizeof last);
  MORVA_TRY(st);
  MORVA_TRY(MacUpdate(mac, dst, kBlockSize));
  // The MAC over IV and ciphertext fills the last 32 bytes that resize(total) added.
  MORVA_TRY(MacFinal(mac, out.data() + total - kMacSize));
  GiveContexts(contexts_.get(), std::move(ctx), true);
  return out;
}

// ---------------------------------------------------------------- Sealer

struct Sealer::Contexts {
  // Wraps the pair so the header can hold it through an incomplete type.
  detail::KeyContexts::Pair pair;
};

Sealer::Sealer(SymKey key, Sink sink) : key_(std::move(key)), sink_(std::move(sink)) {}

Sealer::~Sealer() {
  // The whole room is wiped, since it held plaintext and padding before they were ciphered.
  if (slice_) OPENSSL_cleanse(slice_.get(), kRoom);
}

Status Sealer::Start() {
  MORVA_TRY(CheckKeySize(key_.encryptionKey_, key_.hmacKey_));
  try {
    slice_.reset(new std::uint8_t[kRoom]);  // written before it is read: no fill
    ctx_ = std::make_unique<Contexts>();
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory());
  }
  // The IV leads the first slice, as it leads the ciphertext.
  MORVA_TRY(utils::FillRandom(std::span<std::uint8_t>(slice_.get(), kIVSize)));
  MORVA_ASSIGN_OR_RETURN(ctx_->pair, TakeContexts(key_.contexts_.get(), key_.encryptionKey_, key_.hmacKey_,
                                                  slice_.get(), true));
  // The IV occupies the first 16 bytes of the first slice. It is MAC'd with the slice but never
  // ciphered, so plaintext starts after it.
  fill_ = plainAt_ = kIVSize;
  return Ok();
}

// Ciphers the slice's plaintext up to `end` (whole blocks) in place, MACs the
// slice and hands it out.
Status Sealer::Seal(std::size_t end) {
  // The range is whole blocks: 65520 bytes (4095 blocks) in the first slice, 65536 in later ones.
  MORVA_TRY(CbcUpdate(ctx_->pair.cipher.get(), slice_.get() + plainAt_, slice_.get() + plainAt_, end - plainAt_));
  MORVA_TRY(MacUpdate(ctx_->pair.mac.get(), slice_.get(), end));
  MORVA_TRY(sink_(ByteView(slice_.get(), end)));
  // Slices after the first hold no IV, so their plaintext starts at 0.
  fill_ = plainAt_ = 0;
  return Ok();
}

// Reached when the sealer is not ready, or when a piece would fill the slice; the fast path keeps
// fill_ below kSlice. started_ is set before Start, so a failed start is not retried; its error
// stays in err_.
void Sealer::AppendSlow(ByteView plaintext) {
  if (err_ || finished_) return;
  if (!started_) {
    started_ = true;
    if (auto st = Start(); !st) {
      err_ = st.error();
      return;
    }
    ready_ = true;
  }
  while (!plaintext.empty()) {
    // With fill_ = 65000 and a 1000-byte piece, 536 bytes complete the slice, it is sealed, and
    // 464 bytes start the next one.
    const std::size_t n = std::min(kSlice - fill_, plaintext.size());
    std::memcpy(slice_.get() + fill_, plaintext.data(), n);
    fill_ += n;
    plaintext = plaintext.subspan(n);
    if (fill_ == kSlice) {
      if (auto st = Seal(kSlice); !st) {
        err_ = st.error();
        ready_ = false;
        return;
      }
    }
  }
}

Status Sealer::Finish() {
  // An empty run still starts, so it yields IV, a full padding block and MAC: 64 bytes.
  if (!started_) AppendSlow(ByteView{});
  if (err_) return Fail(*err_);
  if (finished_) return Fail(Error::Plain("sealer already finished"));
  finished_ = true;
  ready_ = false;
  // PKCS#7: 1 to 16 bytes, a whole block when the plaintext fills its last one.
  const std::size_t pad = kBlockSize - (fill_ - plainAt_) % kBlockSize;
  std::memset(slice_.get() + fill_, static_cast<int>(pad), pad);
  const std::size_t end = fill_ + pad;
  auto& pair = ctx_->pair;
  // The lambda gathers the first failing step into one Status so it can be stored in err_.
  Status st = [&]() -> Status {
    MORVA_TRY(CbcUpdate(pair.cipher.get(), slice_.get() + plainAt_, slice_.get() + plainAt_, end - plainAt_));
    MORVA_TRY(MacUpdate(pair.mac.get(), slice_.get(), end));
    MORVA_TRY(MacFinal(pair.mac.get(), slice_.get() + end));
    return sink_(ByteView(slice_.get(), end + kMacSize));
  }();
  if (!st) {
    err_ = st.error();
    return st;
  }
  // The pair is pooled only after the sink accepted the last slice.
  GiveContexts(key_.contexts_.get(), std::move(pair), true);
  return Ok();
}

Result<Bytes> SymKey::Decrypt(ByteView ciphertext) const {
  return DecryptTo<Bytes>(contexts_.get(), encryptionKey_, hmacKey_, ciphertext);
}

Result<SecureBytes> SymKey::DecryptSecure(ByteView ciphertext) const {
  return DecryptTo<SecureBytes>(contexts_.get(), encryptionKey_, hmacKey_, ciphertext);
}

Result<std::unique_ptr<io::Reader>> SymKey::EncryptReader(io::Reader& source) const {
  // The size check here makes a bad key fail at creation; the stream's Start checks again before
  // its first Read.
  MORVA_TRY(CheckKeySize(encryptionKey_, hmacKey_));
  return std::make_unique<EncryptingReader>(*this, source);
}

Result<std::unique_ptr<io::Reader>> SymKey::EncryptReader(std::unique_ptr<io::Reader> source) const {
  MORVA_TRY(CheckKeySize(encryptionKey_, hmacKey_));
  return std::make_unique<EncryptingReader>(*this, std::move(source));
}

Result<std::unique_ptr<io::Reader>> SymKey::DecryptReader(io::Reader& source) const {
  MORVA_TRY(CheckKeySize(encryptionKey_, hmacKey_));
  return std::make_unique<DecryptingReader>(*this, source);
}

Result<std::unique_ptr<io::Reader>> SymKey::DecryptReader(std::unique_ptr<io::Reader> source) const {
  MORVA_TRY(CheckKeySize(encryptionKey_, hmacKey_));
  return std::make_unique<DecryptingReader>(*this, std::move(source));
}

Result<SymKey> Generate() {
  SecureBytes random(kEncodedKeySize);
  MORVA_TRY(utils::FillRandom(random));
  // First half becomes the AES key, second the HMAC key. The random buffer is SecureBytes, so it
  // is wiped when freed.
  return SymKey(SecureBytes(random.begin(), random.begin() + kHalfKeySize),
                SecureBytes(random.begin() + kHalfKeySize, random.end()));
}

Result<SymKey> Decode(ByteView encoded) {
  if (encoded.size() != kEncodedKeySize) return Fail(ErrorDecodeInvalidLength);
  // Encoded bytes 0..31 are the HMAC key and 32..63 the AES key; they are passed in the
  // constructor's (encryption, HMAC) order.
  return SymKey(SecureBytes(encoded.begin() + kHalfKeySize, encoded.end()),
                SecureBytes(encoded.begin(), encoded.begin() + kHalfKeySize));
}

Result<Bytes> Pkcs7Pad(ByteView data, int blockSize) {
  if (blockSize <= 0) return Fail(ErrorPadInvalidBlockLen.AddDetails(std::to_string(blockSize)));
  const std::size_t bs = static_cast<std::size_t>(blockSize);
  // A 5-byte input with block size 16 gets 11 bytes of 0x0b. A 16-byte input gets a whole block of
  // 0x10.
  const std::size_t pad = bs - data.size() % bs;
  Bytes out;
  out.reserve(data.size() + pad);
  out.assign(data.begin(), data.end());
  out.insert(out.end(), pad, static_cast<std::uint8_t>(pad));
  return out;
}

Result<std::size_t> Pkcs7Unpad(ByteView data, int blockSize) {
  if (blockSize <= 0) return Fail(ErrorUnpadInvalidBlockLen.AddDetails(std::to_string(blockSize)));
  const std::size_t bs = static_cast<std::size_t>(blockSize);
  if (data.empty() || data.size() % bs != 0) {
    return Fail(ErrorUnpadInvalidDataLen.AddDetails(std::to_string(data.size())));
  }
  const std::size_t pad = data.back();
  // Because the length is a positive multiple of bs, pad <= bs guarantees the loop below stays
  // inside data.
  if (pad == 0 || pad > bs) return Fail(ErrorUnpadInvalidPadLen);
  std::uint8_t diff = 0;
  // Every padding byte is checked with no early exit, so the time taken does not depend on where a
  // mismatch lies. Thirty-two bytes ending in 03 03 03 return 29.
  for (std::size_t i = data.size() - pad; i < data.size(); ++i) diff |= data[i] ^ static_cast<std::uint8_t>(pad);
  if (diff != 0) return Fail(ErrorUnpadInvalidPad);
  return data.size() - pad;
}

}  // namespace morva::symmetric_key
