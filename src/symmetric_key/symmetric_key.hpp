// The 64-byte symmetric key of the system and its authenticated encryption:
// AES-256-CBC with PKCS#7 padding, then HMAC-SHA256 (encrypt-then-MAC).
//
// Ciphertext layout (Encrypt, and the concatenated output of an encrypting
// stream):
//   IV (16 random bytes) || AES-256-CBC(PKCS#7-padded plaintext) || HMAC-SHA256
// where the MAC, made with the HMAC key, covers the IV and the CBC ciphertext.
// Its length is CiphertextSize(plaintext length): 64 for an empty plaintext.
//
// Encoded form of a key (64 bytes): HMAC key (32) then AES key (32).
// BSON value form: a binary value, subtype 0, holding the encoded form.
//
// Keys are immutable once made and may be shared by any number of threads:
// Encrypt and Decrypt may run concurrently on one key (and on its copies).
#pragma once

#include <bson/bson.h>
#include <openssl/evp.h>
#include <openssl/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "utils/bytes.hpp"
#include "utils/errors.hpp"
#include "utils/io.hpp"

namespace morva::symmetric_key {

// Error values, registered by Startup() in this order.
MORVA_DECLARE_ERROR(ErrorDecodeInvalidLength);    // "SYMKEY_DECODE_INVALID_LENGTH"
MORVA_DECLARE_ERROR(ErrorPadInvalidBlockLen);     // "SYMKEY_PAD_INVALID_BLOCK_LEN", details: block size
MORVA_DECLARE_ERROR(ErrorUnpadInvalidBlockLen);   // "SYMKEY_UNPAD_INVALID_BLOCK_LEN", details: block size
MORVA_DECLARE_ERROR(ErrorUnpadInvalidDataLen);    // "SYMKEY_UNPAD_INVALID_DATA_LEN", details: data length
MORVA_DECLARE_ERROR(ErrorUnpadInvalidPadLen);     // "SYMKEY_UNPAD_INVALID_PAD_LEN"
MORVA_DECLARE_ERROR(ErrorUnpadInvalidPad);        // "SYMKEY_UNPAD_INVALID_PAD"
MORVA_DECLARE_ERROR(ErrorInvalidKeySize);         // "SYMKEY_INVALID_KEY_SIZE"
MORVA_DECLARE_ERROR(ErrorDecryptCipherInvalid);   // "SYMKEY_DECRYPT_CIPHER_INVALID"
MORVA_DECLARE_ERROR(ErrorDecryptMacMismatch);     // "SYMKEY_DECRYPT_MAC_MISMATCH"

// Registers the component's error codes. Called once by the library start-up.
void Startup();

// The error for input that ends too early (a ciphertext shorter than 48 bytes,
// a stream shorter than 64 bytes). It carries no code; match it with
// `err.Is(symmetric_key::ErrUnexpectedEOF())`.
const Error& ErrUnexpectedEOF();

inline constexpr std::size_t kHalfKeySize = 32;
inline constexpr std::size_t kEncodedKeySize = 64;
inline constexpr std::size_t kBlockSize = 16;
inline constexpr std::size_t kIVSize = 16;
inline constexpr std::size_t kMacSize = 32;
// Shortest input Decrypt reads (IV and MAC); anything shorter is ErrUnexpectedEOF.
inline constexpr std::size_t kMinCiphertextSize = kIVSize + kMacSize;

// Exact ciphertext length for a plaintext of `plaintextLen` bytes.
constexpr std::size_t CiphertextSize(std::size_t plaintextLen) {
  return kIVSize + kBlockSize * (plaintextLen / kBlockSize + 1) + kMacSize;
}

// A raw BSON value: its type and the bytes of the value as they stand in a
// document (for a binary: int32 length, subtype, data).
struct BSONValue {
  bson_type_t Type = BSON_TYPE_EOD;
  SecureBytes Data;
};

namespace detail {
class KeyContexts;
}  // namespace detail

class Sealer;

class SymKey {
 public:
  // An empty key (both halves of length 0): every operation fails with
  // ErrorInvalidKeySize until a key is assigned or unmarshalled into it.
  SymKey() = default;
  // A key from its two halves as given; their lengths are checked when the key
  // is used (Encrypt, Decrypt, EncryptReader, DecryptReader).
  SymKey(SecureBytes encryptionKey, SecureBytes hmacKey);

  const SecureBytes& EncryptionKey() const { return encryptionKey_; }
  const SecureBytes& HmacKey() const { return hmacKey_; }

  // The 64-byte encoded form: HMAC key then AES key.
  SecureBytes Encode() const;

  // IV || AES-256-CBC(PKCS#7(plaintext)) || HMAC-SHA256. One output allocation
  // of exactly CiphertextSize(plaintext.size()) bytes.
  Result<Bytes> Encrypt(ByteView plaintext) const;
  // Checks, in order: key size, length >= 48 (ErrUnexpectedEOF), MAC (constant
  // time, before anything is decrypted), CBC length and padding.
  Result<Bytes> Decrypt(ByteView ciphertext) const;
  // Decrypt into a buffer wiped when freed, for plaintexts that are secrets.
  Result<SecureBytes> DecryptSecure(ByteView ciphertext) const;

  // Pull streams. The key is copied into the stream. The first overloads read
  // from `source`, which must outlive the stream; the second ones own it.
  // Only the key size is checked here; everything else happens in Read.
  Result<std::unique_ptr<io::Reader>> EncryptReader(io::Reader& source) const;
  Result<std::unique_ptr<io::Reader>> EncryptReader(std::unique_ptr<io::Reader> source) const;
  Result<std::unique_ptr<io::Reader>> DecryptReader(io::Reader& source) const;
  Result<std::unique_ptr<io::Reader>> DecryptReader(std::unique_ptr<io::Reader> source) const;

  // BSON value form (binary, subtype 0, the 64 encoded bytes).
  Result<BSONValue> MarshalBSONValue() const;
  // Reads a binary value and decodes it; on any error the key is unchanged.
  Status UnmarshalBSONValue(bson_type_t type, ByteView data);
  // The same from the value an iterator stands on (bson_iter_find & co).
  Status UnmarshalBSONValue(const bson_iter_t& iter);
  // Appends the BSON value form to `doc` under `key`.
  Status AppendToBSON(bson_t* doc, std::string_view key) const;

  // Constant-time comparison of both halves.
  bool operator==(const SymKey& other) const;

 private:
  friend class Sealer;

  SecureBytes encryptionKey_;
  SecureBytes hmacKey_;
  // Keyed contexts reused across messages, shared by the copies of the key
  // (null for an empty key).
  std::shared_ptr<detail::KeyContexts> contexts_;
};

// 64 fresh random bytes: the first 32 become the AES key, the last 32 the HMAC key.
Result<SymKey> Generate();
// From the 64-byte encoded form (HMAC key then AES key); any other length
// fails with ErrorDecodeInvalidLength.
Result<SymKey> Decode(ByteView encoded);
// Reads the key stored under `key` in `doc` (BSON value form). A missing field
// or a value of another type is an error.
Result<SymKey> ReadFromBSON(const bson_t* doc, std::string_view key);

// Encrypt for a plaintext handed over piece by piece: the output is byte for
// byte what Encrypt gives for the pieces joined (with its own fresh IV), and
// it goes to the sink in slices, each ciphered in place and MAC'd while it is
// in cache. Neither the whole plaintext nor the whole ciphertext is ever held:
// memory stays at one slice whatever the length. The slice, which holds
// plaintext until it is ciphered, is wiped when the sealer goes.
//
// Errors (key size, random source, cipher, sink) are kept: Append does
// nothing once one happened, and Finish returns it. Not for concurrent use.
// The key is copied into the sealer.
class Sealer {
 public:
  using Sink = std::function<Status(ByteView)>;

  Sealer(SymKey key, Sink sink);
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  void Append(ByteView plaintext) {
    // Most pieces fit in the slice under way: a copy, nothing more.
    if (ready_ && plaintext.size() < kSlice - fill_) {
      if (!plaintext.empty()) std::memcpy(slice_.get() + fill_, plaintext.data(), plaintext.size());
      fill_ += plaintext.size();
      return;
    }
    AppendSlow(plaintext);
  }
  void Append(std::string_view plaintext) { Append(AsBytes(plaintext)); }
  void Append(char c) { Append(std::string_view(&c, 1)); }
  // Pads, ciphers and MACs what is left and hands out the last slice with
  // the MAC. The first error of the whole run, if any.
  Status Finish();

 private:
  // A slice is a whole number of blocks; the room after it takes the
  // padding block and the MAC of the last one.
  static constexpr std::size_t kSlice = 64 * 1024;
  static constexpr std::size_t kRoom = kSlice + kBlockSize + kMacSize;

  void AppendSlow(ByteView plaintext);
  Status Start();
  Status Seal(std::size_t end);

  SymKey key_;
  Sink sink_;
  std::unique_ptr<std::uint8_t[]> slice_;
  std::size_t fill_ = 0;    // bytes in the slice
  std::size_t plainAt_ = 0; // where its plaintext starts (after the IV in the first slice)
  std::optional<Error> err_;
  bool started_ = false;
  bool finished_ = false;
  bool ready_ = false;  // started, not failed, not finished
  struct Contexts;
  std::unique_ptr<Contexts> ctx_;
};

// PKCS#7 padding helpers (exposed for tests and for callers that pad
// themselves). Pkcs7Unpad returns the length of the data without its padding.
Result<Bytes> Pkcs7Pad(ByteView data, int blockSize);
Result<std::size_t> Pkcs7Unpad(ByteView data, int blockSize);

namespace detail {

// What the two stream directions share: the key, the source (borrowed or
// owned), the cipher and MAC contexts, the sticky error and the buffers.
// `SmallSize` is the size of the buffer of bytes not yet handed out.
template <std::size_t SmallSize>
class CipherStream : public io::Reader {
 public:
  CipherStream(SymKey key, io::Reader& source) : key_(std::move(key)), source_(&source) {}
  CipherStream(SymKey key, std::unique_ptr<io::Reader> source)
      : key_(std::move(key)), owned_(std::move(source)), source_(owned_.get()) {}
  ~CipherStream() override {
    EVP_CIPHER_CTX_free(cipher_);
    EVP_MAC_CTX_free(mac_);
    OPENSSL_cleanse(small_.data(), small_.size());
  }
  CipherStream(const CipherStream&) = delete;
  CipherStream& operator=(const CipherStream&) = delete;

  // An error is kept and returned by every later Read; an empty buffer reads 0.
  Result<std::size_t> Read(std::span<std::uint8_t> buf) final {
    if (err_) return Forward(*err_);
    if (buf.empty()) return 0;
    auto n = ReadImpl(buf);
    if (!n) {
      err_ = n.error();
      pending_ = {};
    }
    return n;
  }

 protected:
  virtual Result<std::size_t> ReadImpl(std::span<std::uint8_t> buf) = 0;

  SymKey key_;
  std::unique_ptr<io::Reader> owned_;
  io::Reader* source_;
  EVP_CIPHER_CTX* cipher_ = nullptr;
  EVP_MAC_CTX* mac_ = nullptr;
  std::optional<Error> err_;
  bool started_ = false;
  bool finished_ = false;
  SecureBytes work_;
  std::array<std::uint8_t, SmallSize> small_{};
  std::span<const std::uint8_t> pending_;
};

}  // namespace detail

// The encrypting stream (what SymKey::EncryptReader returns). Its output is the
// ciphertext above; the first Read returns only the IV (or part of it when the
// buffer is shorter than 16 bytes). Errors are kept and returned by every
// later Read. Not safe for concurrent Reads. The key must have 32-byte halves
// (SymKey::EncryptReader checks it). work_ holds plaintext read from the
// source; small_ the last block(s) and MAC not yet delivered.
class EncryptingReader final : public detail::CipherStream<64> {
 public:
  using CipherStream::CipherStream;

 private:
  Result<std::size_t> ReadImpl(std::span<std::uint8_t> buf) override;
  Status Start();
};

// The decrypting stream (what SymKey::DecryptReader returns). Plaintext is
// handed out before the MAC of the whole input is known: a final error
// (ErrorDecryptMacMismatch) means everything read from the stream must be
// discarded. End of stream is reported only after the MAC has matched.
// work_ holds the 48-byte tail followed by what the source gave; small_ the
// surplus of a block split at the buffer's end.
class DecryptingReader final : public detail::CipherStream<16> {
 public:
  using CipherStream::CipherStream;

 private:
  Result<std::size_t> ReadImpl(std::span<std::uint8_t> buf) override;
  Status Start();
};

}  // namespace morva::symmetric_key
