// RSA key pairs: generation, the DER / base64 / JSON / BSON
// forms, OAEP encryption of small secrets with a CRC-32 check, RSASSA-PSS
// signatures with SHA-256 and the key hash.
//
// Keys are immutable values. A PrivateKey or PublicKey is a cheap handle (one
// shared_ptr) to an OpenSSL EVP_PKEY and its cached DER form and hash; copies
// share them. Every operation may run concurrently on the same key from any
// number of threads (each operation uses its own EVP_PKEY_CTX).
//
// A default-constructed key is empty: it is the "absent" key of the records
// that hold optional keys. Encode/ToB64/GetHash of an empty key give empty
// values; every cryptographic operation on it fails with a plain error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "utils/bytes.hpp"
#include "utils/errors.hpp"

typedef struct evp_pkey_st EVP_PKEY;  // <openssl/types.h>

namespace morva::asymkey {

// Registered by Startup() in this order.
MORVA_DECLARE_ERROR(ErrorPrivateKeyDecodeUnknownKeyType);  // details: the key type found ("EC", ...)
MORVA_DECLARE_ERROR(ErrorGenerateInvalidSize);             // details: "%d is invalid"
MORVA_DECLARE_ERROR(ErrorUnmarshalBSONValueTooShort);      // no details
MORVA_DECLARE_ERROR(ErrorUnmarshalBSONValueInvalidType);   // no details
MORVA_DECLARE_ERROR(ErrorDecryptCryptoRSA);                // details: see PrivateKey::Decrypt
MORVA_DECLARE_ERROR(ErrorPublicKeyDecodeUnknownKeyType);   // details: the key type found
// The start of the plain error of a key pair CheckPair refuses.
inline constexpr std::string_view kKeyPairMismatch = "asymkey: the key pair is refused";

// What a key pair from outside is for, which CheckPair proves by doing it
// once as the library will.
enum class KeyRole {
  Encryption,  // secrets wrapped for its public half, unwrapped with it
  Signing,     // signatures made with it, verified with its public half
  Both,        // not known yet (a converted key): both proofs
};

// Declares the component's error values. Called once by morva::EnsureStarted().
void Startup();

// Sizes accepted by Generate.
inline constexpr int kKeySizes[] = {1024, 2048, 4096};

// The BSON type of a string element.
inline constexpr std::uint8_t kBSONTypeString = 0x02;

// A BSON value without its key, as a BSON codec hands it over: the type byte
// and the value bytes as they stand in a document (for a string: int32
// little-endian length L counting the terminating zero, L-1 bytes of UTF-8,
// then 0x00). The bytes hold a private key: they are wiped when freed.
struct BSONValue {
  std::uint8_t Type = 0;
  SecureBytes Data;
  bool operator==(const BSONValue&) const = default;
};

namespace detail {
struct PublicKeyData;
struct PrivateKeyData;
struct KeyAccess;
}  // namespace detail

class PublicKey {
 public:
  PublicKey() = default;  // empty key

  // SubjectPublicKeyInfo DER. The parser's error (plain, wrapped), or
  // ErrorPublicKeyDecodeUnknownKeyType when the key inside is not RSA.
  static Result<PublicKey> Decode(ByteView der);
  // Standard padded base64 of the DER; base64 error, then as Decode.
  static Result<PublicKey> FromB64(std::string_view text);
  // PKCS#1 RSAPublicKey DER (not SubjectPublicKeyInfo).
  static Result<PublicKey> DecodePKCS1DER(ByteView der);
  // A key kept as `text` (what FromB64 takes) and read by FromB64 when first
  // used, once, whichever thread comes first: for keys loaded in bulk, most
  // of which are never used. A text FromB64 refuses makes a key that is not
  // empty, whose Encrypt and Verify fail with FromB64's error, whose DER,
  // hash, size and OpenSSL key are empty, whose ToB64 gives `text` back (so
  // that what was read is written again as it was), and which equals only a
  // key of the same text.
  static PublicKey FromB64Deferred(std::string text);

  bool IsEmpty() const { return data_ == nullptr; }
  explicit operator bool() const { return data_ != nullptr; }

  // SubjectPublicKeyInfo DER (cached; empty for an empty key).
  Bytes Encode() const;
  // Standard padded base64 of Encode().
  std::string ToB64() const;
  // PKCS#1 RSAPublicKey DER.
  Bytes EncodePKCS1DER() const;
  // Standard padded base64 (44 characters) of SHA-256 of Encode(). Cached.
  const std::string& GetHash() const;
  // Standard padded base64 of SHA-256 of the modulus (unsigned big-endian,
  // without leading zeros); empty when GetHash is. Made on first use, once.
  // Whether two keys are one key is asked of this, not of GetHash: a key is
  // its modulus, and whoever holds the private half of a pair with the same
  // modulus and another exponent can factor the modulus.
  const std::string& GetModulusHash() const;

  // Modulus size in bits and in bytes (0 for an empty key).
  int Bits() const;
  std::size_t Size() const;

  // RSAES-OAEP (SHA-1, MGF1-SHA-1, empty label) of CRC-32(data) (4 bytes,
  // least significant first) || data. The ciphertext is Size() bytes long;
  // data may be at most Size() - 46 bytes long (else the RSA layer's error).
  Result<Bytes> Encrypt(ByteView data) const;
  // RSASSA-PSS-Verify over SHA-256(data), MGF1-SHA-256, any salt length;
  // the signature must be exactly Size() bytes long.
  // The RSA layer's verification error is returned as it is (a plain error,
  // not wrapped with a call trace).
  Status Verify(ByteView data, ByteView signature) const;

  // JSON value: the ToB64 text as a JSON string (null for an empty key).
  nlohmann::json ToJSON() const;
  // A JSON string as FromB64; null gives an empty key (an absent optional
  // key); any other value fails with the JSON reader's error.
  static Result<PublicKey> FromJSON(const nlohmann::json& value);
  // The same as JSON text: MarshalJSON gives "\"<base64>\"".
  std::string MarshalJSON() const;
  // Parses JSON text; a value that is not a JSON string fails with the JSON
  // reader's error, then as FromB64. *this is replaced only on success.
  Status UnmarshalJSON(std::string_view json);

  // Same DER (empty keys are equal to each other only).
  bool operator==(const PublicKey& other) const;

  // The OpenSSL key (not up-referenced; valid while this handle lives).
  EVP_PKEY* Native() const;

 private:
  friend struct detail::KeyAccess;
  explicit PublicKey(std::shared_ptr<const detail::PublicKeyData> d) : data_(std::move(d)) {}
  std::shared_ptr<const detail::PublicKeyData> data_;
};

class PrivateKey {
 public:
  PrivateKey() = default;  // empty key

  // A new RSA key with two primes and public exponent 65537. bits must be
  // 1024, 2048 or 4096, else ErrorGenerateInvalidSize with "%d is invalid".
  // `stop`, when given, is asked between prime candidates (many times a
  // second); once it answers true the generation ends at once with a plain
  // error ("asymkey: key generation stopped"). It runs on the calling thread.
  static Result<PrivateKey> Generate(int bits, const std::function<bool()>& stop = {});
  // PKCS#8 PrivateKeyInfo DER (unencrypted). PKCS#1 DER is refused with the
  // parser's error; ErrorPrivateKeyDecodeUnknownKeyType when not RSA; bytes
  // after the RSAPrivateKey inside the OCTET STRING, which OpenSSL's readers
  // would leave unread, with a plain error ("trailing data after PKCS#1
  // RSAPrivateKey inside PKCS#8 PrivateKeyInfo"). Every other reading of a
  // private key (text, JSON, BSON) comes here.
  static Result<PrivateKey> Decode(ByteView der);
  // PKCS#1 RSAPrivateKey DER (PKCS#8 is refused).
  static Result<PrivateKey> DecodePKCS1DER(ByteView der);
  // Standard padded base64 of PKCS#8 DER; base64 error, then as Decode.
  static Result<PrivateKey> FromB64(std::string_view text);

  bool IsEmpty() const { return data_ == nullptr; }
  explicit operator bool() const { return data_ != nullptr; }

  // PKCS#8 PrivateKeyInfo DER (a copy, in a buffer wiped when freed).
  SecureBytes Encode() const;
  // Standard padded base64 of Encode().
  std::string ToB64() const;
  // PKCS#1 RSAPrivateKey DER.
  SecureBytes EncodePKCS1DER() const;

  // The public half (cached; a cheap copy).
  const PublicKey& Public() const;
  // Whether a key from outside (imported, pre-generated, converted) may be
  // used as `role`, in this order: a size of kKeySizes
  // (ErrorGenerateInvalidSize with "%d is invalid"); a public exponent odd
  // and at least 3; the private half the one the public half names (modulus,
  // exponents and CRT parameters consistent, primes prime); then the proof of
  // the role, made with this key's own operations: a secret wrapped by
  // PublicKey::Encrypt (CRC prefix and OAEP) and unwrapped by Decrypt, a
  // PSS signature by Sign checked by PublicKey::Verify. All but the size fail
  // with a plain error starting with kKeyPairMismatch and naming the check or
  // the proof that failed ("the encryption proof failed (OAEP wrap: ...)").
  // A damaged key can read and still fail every decryption; with exponent 1
  // every secret wrapped for it is readable; OpenSSL refuses every public
  // operation of a key above 3072 bits whose exponent is over 64 bits, and of
  // any key whose exponent is not below its modulus, although such a pair is
  // consistent.
  // What passed is remembered by the key (and its copies), so that a key
  // checked where it enters is not checked again by the operation it is
  // handed to; a refusal is not remembered. The first check costs mostly
  // the primality tests of the primes (about a quarter of a second at 4096
  // bits); the proofs add a decryption and a signature.
  Status CheckPair(KeyRole role) const;
  int Bits() const;
  std::size_t Size() const;

  // RSAES-OAEP-Decrypt then the CRC-32 check; every failure is
  // ErrorDecryptCryptoRSA with details: the RSA layer's error text,
  // "cleartext is too short, cannot find crc32" or "crc32 do not match".
  Result<SecureBytes> Decrypt(ByteView ciphertext) const;
  // RSASSA-PSS-Sign over SHA-256(data), MGF1-SHA-256, maximal salt length
  // (ceil((bits - 1) / 8) - 34 bytes: 94, 222, 478).
  Result<Bytes> Sign(ByteView data) const;

  // JSON value: the ToB64 text as a JSON string (null for an empty key).
  nlohmann::json ToJSON() const;
  // As PublicKey::FromJSON.
  static Result<PrivateKey> FromJSON(const nlohmann::json& value);
  std::string MarshalJSON() const;
  // *this is replaced only on success.
  Status UnmarshalJSON(std::string_view json);

  // BSON value form: a BSON string whose characters are the PKCS#8 DER bytes
  // read as ISO-8859-1 (embedded NULs; U+0080..U+00FF take two UTF-8 bytes).
  Result<BSONValue> MarshalBSONValue() const;
  // Reading the BSON value form: type check (InvalidType), string length
  // check (TooShort), ISO-8859-1 transcoding, PrivateKeyDecode. *this is
  // replaced only when every step succeeds.
  Status UnmarshalBSONValue(std::uint8_t type, ByteView data);
  static Result<PrivateKey> FromBSONValue(std::uint8_t type, ByteView data);

  // The UTF-8 text of the BSON string (without length or terminating zero),
  // for libbson: bson_append_utf8(doc, key, -1, s.data(), (int)s.size()).
  Result<SecureString> ToBSONString() const;
  // From that text as bson_iter_utf8(&it, &len) gives it (explicit length).
  static Result<PrivateKey> FromBSONString(std::string_view utf8);

  // Same PKCS#8 DER.
  bool operator==(const PrivateKey& other) const;

  EVP_PKEY* Native() const;

 private:
  friend struct detail::KeyAccess;
  explicit PrivateKey(std::shared_ptr<const detail::PrivateKeyData> d) : data_(std::move(d)) {}
  std::shared_ptr<const detail::PrivateKeyData> data_;
};

// nlohmann::json conversions (the JSON value forms above). from_json throws
// nlohmann::json::type_error / other_error on a bad value; callers that must
// not throw use FromJSON.
void to_json(nlohmann::json& j, const PublicKey& key);
void from_json(const nlohmann::json& j, PublicKey& key);
void to_json(nlohmann::json& j, const PrivateKey& key);
void from_json(const nlohmann::json& j, PrivateKey& key);

// Free-function forms of the static constructors above, for callers that
// read better without the class name.
inline Result<PrivateKey> Generate(int bits, const std::function<bool()>& stop = {}) {
  return PrivateKey::Generate(bits, stop);
}
inline Result<PrivateKey> PrivateKeyDecode(ByteView der) { return PrivateKey::Decode(der); }
inline Result<PrivateKey> PrivateKeyDecodePKCS1DER(ByteView der) { return PrivateKey::DecodePKCS1DER(der); }
inline Result<PrivateKey> PrivateKeyFromB64(std::string_view text) { return PrivateKey::FromB64(text); }
inline Result<PublicKey> PublicKeyDecode(ByteView der) { return PublicKey::Decode(der); }
inline Result<PublicKey> PublicKeyFromB64(std::string_view text) { return PublicKey::FromB64(text); }

}  // namespace morva::asymkey
