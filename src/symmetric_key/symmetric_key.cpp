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
Result<detail::KeyContexts::PairPtr> TakeContexts(detail::KeyContexts* pool, const SecureBytes& encryptionKey,
                                                  const SecureBytes& hmacKey, const std::uint8_t* iv, bool encrypt) {
  if (pool != nullptr) return pool->Take(encryptionKey, hmacKey, iv, encrypt);
  auto pair = std::make_unique<detail::KeyContexts::Pair>();
  MORVA_ASSIGN_OR_RETURN(pair->cipher, detail::NewCbc(encryptionKey, iv, encrypt));
  MORVA_ASSIGN_OR_RETURN(pair->mac, detail::NewHmac(hmacKey));
  return pair;
}

void GiveContexts(detail::KeyContexts* pool, detail::KeyContexts::PairPtr pair, bool encrypt) {
  if (pool != nullptr) pool->Give(std::move(pair), encrypt);
}

// The ciphertext of Decrypt, read from memory in place.
class MemorySource final : public CiphertextSource {
 public:
  explicit MemorySource(ByteView ciphertext) : rest_(ciphertext), size_(ciphertext.size()) {}
  std::size_t Size() const override { return size_; }
  std::size_t MaxRead() const override { return kSlice; }
  Result<ByteView> Read(std::size_t n) override {
    const ByteView piece = rest_.first(n);
    rest_ = rest_.subspan(n);
    return piece;
  }

 private:
  ByteView rest_;
  std::size_t size_;
};

// MAC and decryption run together over cache-sized slices, into memory got
// from `room(pos, n)` (room for plaintext bytes [pos, pos + n)), which
// reaches the caller only once the MAC has matched; on any failure `wipe(n)`
// clears the first n bytes written. Nothing of a forged input is handed out,
// and the input is read once.
template <class RoomFn, class WipeFn>
Result<std::size_t> DecryptCore(detail::KeyContexts* pool, const SecureBytes& encryptionKey,
                                const SecureBytes& hmacKey, CiphertextSource& source, RoomFn&& room,
                                WipeFn&& wipe) {
  MORVA_TRY(CheckKeySize(encryptionKey, hmacKey));
  const std::size_t size = source.Size();
  if (size < kMinCiphertextSize) return Fail(ErrUnexpectedEOF());
  const std::size_t bodySize = size - kMinCiphertextSize;
  const std::size_t slice = std::min(kSlice, source.MaxRead()) / kBlockSize * kBlockSize;
  std::uint8_t expected[kMacSize];
  std::uint8_t iv[kIVSize];
  MORVA_ASSIGN_OR_RETURN(const ByteView ivBytes, source.Read(kIVSize));
  std::memcpy(iv, ivBytes.data(), kIVSize);

  if (bodySize % kBlockSize != 0) {
    // Nothing to decrypt: the MAC decides between its error and the length's.
    MORVA_ASSIGN_OR_RETURN(detail::MacCtx mac, detail::NewHmac(hmacKey));
    MORVA_TRY(MacUpdate(mac.get(), iv, kIVSize));
    for (std::size_t pos = 0; pos < bodySize; pos += slice) {
      MORVA_ASSIGN_OR_RETURN(const ByteView in, source.Read(std::min(slice, bodySize - pos)));
      MORVA_TRY(MacUpdate(mac.get(), in.data(), in.size()));
    }
    MORVA_TRY(MacFinal(mac.get(), expected));
    MORVA_ASSIGN_OR_RETURN(const ByteView tag, source.Read(kMacSize));
    if (CRYPTO_memcmp(expected, tag.data(), kMacSize) != 0) return Fail(ErrorDecryptMacMismatch);
    return Fail(ErrorDecryptCipherInvalid);
  }

  MORVA_ASSIGN_OR_RETURN(auto ctx, TakeContexts(pool, encryptionKey, hmacKey, iv, false));
  MORVA_TRY(MacUpdate(ctx->mac.get(), iv, kIVSize));
  // Whatever was decrypted goes when the call fails.
  std::size_t written = 0;
  std::uint8_t* first = nullptr;
  struct Wipe {
    WipeFn& wipe;
    std::size_t& written;
    bool keep = false;
    ~Wipe() {
      if (!keep) wipe(written);
    }
  } guard{wipe, written};
  try {
    for (std::size_t pos = 0; pos < bodySize; pos += slice) {
      MORVA_ASSIGN_OR_RETURN(const ByteView in, source.Read(std::min(slice, bodySize - pos)));
      MORVA_TRY(MacUpdate(ctx->mac.get(), in.data(), in.size()));
      std::uint8_t* dst = room(pos, in.size());
      if (pos == 0) first = dst;
      written = pos + in.size();
      MORVA_TRY(CbcUpdate(ctx->cipher.get(), dst, in.data(), in.size()));
    }
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory());
  }
  MORVA_TRY(MacFinal(ctx->mac.get(), expected));
  GiveContexts(pool, std::move(ctx), false);
  MORVA_ASSIGN_OR_RETURN(const ByteView tag, source.Read(kMacSize));
  if (CRYPTO_memcmp(expected, tag.data(), kMacSize) != 0) return Fail(ErrorDecryptMacMismatch);
  MORVA_ASSIGN_OR_RETURN(const std::size_t plainLen,
                         Pkcs7Unpad(ByteView(first, bodySize), static_cast<int>(kBlockSize)));
  OPENSSL_cleanse(first + plainLen, bodySize - plainLen);
  guard.keep = true;
  return plainLen;
}

template <class Buffer>
Result<Buffer> DecryptTo(detail::KeyContexts* pool, const SecureBytes& encryptionKey, const SecureBytes& hmacKey,
                         ByteView ciphertext) {
  MemorySource source(ciphertext);
  Buffer out;
  if (ciphertext.size() >= kMinCiphertextSize) {
    try {
      ReserveOutput(out, ciphertext.size() - kMinCiphertextSize);
    } catch (const std::bad_alloc&) {
      return Fail(OutOfMemory());
    }
  }
  // Each slice is sized (zeroed) just before it is written, while in cache.
  auto room = [&](std::size_t pos, std::size_t n) {
    out.resize(pos + n);
    return out.data() + pos;
  };
  auto wipe = [&](std::size_t) { OPENSSL_cleanse(out.data(), out.size()); };
  MORVA_ASSIGN_OR_RETURN(const std::size_t plainLen,
                         DecryptCore(pool, encryptionKey, hmacKey, source, room, wipe));
  out.resize(plainLen);
  return out;
}

// The ciphertext of Encrypt, written straight into its buffer reserved to
// its final size: each slice is sized (zeroed) just before it is written,
// while it is in cache.
class BufferSink final : public CiphertextSink {
 public:
  explicit BufferSink(Bytes& out) : out_(out) {}
  std::size_t MaxRoom() const override { return kSlice; }
  std::uint8_t* Room(std::size_t n) override {
    const std::size_t pos = out_.size();
    out_.resize(pos + n);
    return out_.data() + pos;
  }
  void Wrote() override {}

 private:
  Bytes& out_;
};

}  // namespace

SymKey::SymKey(SecureBytes encryptionKey, SecureBytes hmacKey)
    : encryptionKey_(std::move(encryptionKey)),
      hmacKey_(std::move(hmacKey)),
      contexts_(std::make_shared<detail::KeyContexts>()) {}

SecureBytes SymKey::Encode() const {
  SecureBytes out;
  out.reserve(hmacKey_.size() + encryptionKey_.size());
  out.insert(out.end(), hmacKey_.begin(), hmacKey_.end());
  out.insert(out.end(), encryptionKey_.begin(), encryptionKey_.end());
  return out;
}

bool SymKey::operator==(const SymKey& other) const {
  return encryptionKey_.size() == other.encryptionKey_.size() && hmacKey_.size() == other.hmacKey_.size() &&
         CRYPTO_memcmp(encryptionKey_.data(), other.encryptionKey_.data(), encryptionKey_.size()) == 0 &&
         CRYPTO_memcmp(hmacKey_.data(), other.hmacKey_.data(), hmacKey_.size()) == 0;
}

Result<Bytes> SymKey::Encrypt(ByteView plaintext) const {
  MORVA_TRY(CheckKeySize(encryptionKey_, hmacKey_));
  Bytes out;
  try {
    // One allocation of the final size.
    ReserveOutput(out, CiphertextSize(plaintext.size()));
  } catch (const std::bad_alloc&) {
    return Fail(OutOfMemory());
  }
  BufferSink sink(out);
  MORVA_TRY(EncryptTo(plaintext, sink));
  return out;
}

Status SymKey::EncryptTo(ByteView plaintext, CiphertextSink& sink) const {
  MORVA_TRY(CheckKeySize(encryptionKey_, hmacKey_));
  std::uint8_t iv[kIVSize];
  MORVA_TRY(utils::FillRandom(iv));
  MORVA_ASSIGN_OR_RETURN(auto ctx, TakeContexts(contexts_.get(), encryptionKey_, hmacKey_, iv, true));
  EVP_CIPHER_CTX* cbc = ctx->cipher.get();
  EVP_MAC_CTX* mac = ctx->mac.get();
  MORVA_TRY(MacUpdate(mac, iv, kIVSize));
  std::memcpy(sink.Room(kIVSize), iv, kIVSize);
  sink.Wrote();

  // The output is read back for the MAC while it is in cache.
  const std::size_t slice = std::min(kSlice, sink.MaxRoom()) / kBlockSize * kBlockSize;
  const std::size_t whole = plaintext.size() / kBlockSize * kBlockSize;
  for (std::size_t pos = 0; pos < whole; pos += slice) {
    const std::size_t n = std::min(slice, whole - pos);
    std::uint8_t* dst = sink.Room(n);
    MORVA_TRY(CbcUpdate(cbc, dst, plaintext.data() + pos, n));
    MORVA_TRY(MacUpdate(mac, dst, n));
    sink.Wrote();
  }

  // Last block: the remaining 0..15 bytes and their PKCS#7 padding, then the MAC.
  std::uint8_t last[kBlockSize];
  const std::size_t rest = plaintext.size() - whole;
  if (rest > 0) std::memcpy(last, plaintext.data() + whole, rest);
  std::memset(last + rest, static_cast<int>(kBlockSize - rest), kBlockSize - rest);
  std::uint8_t* dst = sink.Room(kBlockSize + kMacSize);
  const Status st = CbcUpdate(cbc, dst, last, kBlockSize);
  OPENSSL_cleanse(last, sizeof last);
  MORVA_TRY(st);
  MORVA_TRY(MacUpdate(mac, dst, kBlockSize));
  MORVA_TRY(MacFinal(mac, dst + kBlockSize));
  sink.Wrote();
  GiveContexts(contexts_.get(), std::move(ctx), true);
  return Ok();
}

// ---------------------------------------------------------------- Sealer

struct Sealer::Contexts {
  detail::KeyContexts::PairPtr pair;
};

Sealer::Sealer(SymKey key, Sink sink) : key_(std::move(key)), sink_(std::move(sink)) {}

Sealer::~Sealer() {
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
  fill_ = plainAt_ = kIVSize;
  return Ok();
}

// Ciphers the slice's plaintext up to `end` (whole blocks) in place, MACs the
// slice and hands it out.
Status Sealer::Seal(std::size_t end) {
  MORVA_TRY(CbcUpdate(ctx_->pair->cipher.get(), slice_.get() + plainAt_, slice_.get() + plainAt_, end - plainAt_));
  MORVA_TRY(MacUpdate(ctx_->pair->mac.get(), slice_.get(), end));
  MORVA_TRY(sink_(ByteView(slice_.get(), end)));
  fill_ = plainAt_ = 0;
  return Ok();
}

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
  Status st = [&]() -> Status {
    MORVA_TRY(CbcUpdate(pair->cipher.get(), slice_.get() + plainAt_, slice_.get() + plainAt_, end - plainAt_));
    MORVA_TRY(MacUpdate(pair->mac.get(), slice_.get(), end));
    MORVA_TRY(MacFinal(pair->mac.get(), slice_.get() + end));
    return sink_(ByteView(slice_.get(), end + kMacSize));
  }();
  if (!st) {
    err_ = st.error();
    return st;
  }
  GiveContexts(key_.contexts_.get(), std::move(pair), true);
  return Ok();
}

Result<Bytes> SymKey::Decrypt(ByteView ciphertext) const {
  return DecryptTo<Bytes>(contexts_.get(), encryptionKey_, hmacKey_, ciphertext);
}

Result<SecureBytes> SymKey::DecryptSecure(ByteView ciphertext) const {
  return DecryptTo<SecureBytes>(contexts_.get(), encryptionKey_, hmacKey_, ciphertext);
}

Result<std::size_t> SymKey::DecryptInto(CiphertextSource& source, std::uint8_t* out) const {
  auto room = [out](std::size_t pos, std::size_t) { return out + pos; };
  auto wipe = [out](std::size_t written) { OPENSSL_cleanse(out, written); };
  return DecryptCore(contexts_.get(), encryptionKey_, hmacKey_, source, room, wipe);
}

Result<std::unique_ptr<io::Reader>> SymKey::EncryptReader(io::Reader& source) const {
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
  return SymKey(SecureBytes(random.begin(), random.begin() + kHalfKeySize),
                SecureBytes(random.begin() + kHalfKeySize, random.end()));
}

Result<SymKey> Decode(ByteView encoded) {
  if (encoded.size() != kEncodedKeySize) return Fail(ErrorDecodeInvalidLength);
  return SymKey(SecureBytes(encoded.begin() + kHalfKeySize, encoded.end()),
                SecureBytes(encoded.begin(), encoded.begin() + kHalfKeySize));
}

Result<Bytes> Pkcs7Pad(ByteView data, int blockSize) {
  if (blockSize <= 0) return Fail(ErrorPadInvalidBlockLen.AddDetails(std::to_string(blockSize)));
  const std::size_t bs = static_cast<std::size_t>(blockSize);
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
  if (pad == 0 || pad > bs) return Fail(ErrorUnpadInvalidPadLen);
  std::uint8_t diff = 0;
  for (std::size_t i = data.size() - pad; i < data.size(); ++i) diff |= data[i] ^ static_cast<std::uint8_t>(pad);
  if (diff != 0) return Fail(ErrorUnpadInvalidPad);
  return data.size() - pad;
}

}  // namespace morva::symmetric_key
