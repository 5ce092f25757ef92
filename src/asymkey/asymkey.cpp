#include "asymkey/asymkey.hpp"

#include <fmt/format.h>
#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/decoder.h>
#include <openssl/encoder.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <climits>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "asymkey/rsa_der.hpp"
#include "utils/encoding.hpp"

namespace morva::asymkey {

MORVA_DEFINE_ERROR(ErrorPrivateKeyDecodeUnknownKeyType);
MORVA_DEFINE_ERROR(ErrorGenerateInvalidSize);
MORVA_DEFINE_ERROR(ErrorUnmarshalBSONValueTooShort);
MORVA_DEFINE_ERROR(ErrorUnmarshalBSONValueInvalidType);
MORVA_DEFINE_ERROR(ErrorDecryptCryptoRSA);
MORVA_DEFINE_ERROR(ErrorPublicKeyDecodeUnknownKeyType);

void Startup() {
  MORVA_REGISTER_ERROR(ErrorPrivateKeyDecodeUnknownKeyType, "ASYMKEY_PRIVATE_KEY_DECODE_UNKNOWN_KEY_TYPE",
                       "PrivateKeyDecode: unknown key type");
  MORVA_REGISTER_ERROR(ErrorGenerateInvalidSize, "ASYMKEY_GENERATE_INVALID_SIZE",
                       "invalid key size, accepted sizes are 1024, 2048 and 4096 bits");
  MORVA_REGISTER_ERROR(ErrorUnmarshalBSONValueTooShort, "ASYMKEY_UNMARSHALL_BSON_VALUE_TOO_SHORT",
                       "Cannot unmarshal, not enough bytes");
  MORVA_REGISTER_ERROR(ErrorUnmarshalBSONValueInvalidType, "ASYMKEY_UNMARSHALL_BSON_VALUE_INVALID_TYPE",
                       "Cannot unmarshal, type is not String");
  MORVA_REGISTER_ERROR(ErrorDecryptCryptoRSA, "ASYMKEY_DECRYPT_CRYPTO_ERROR", "Cannot decrypt");
  MORVA_REGISTER_ERROR(ErrorPublicKeyDecodeUnknownKeyType, "ASYMKEY_PUBLIC_KEY_DECODE_UNKNOWN_KEY_TYPE",
                       "PublicKeyDecode: unknown key type");
}

namespace detail {

// Initialised operation contexts of one key and one operation, kept for
// reuse: making and initialising an EVP_PKEY_CTX costs about as much as a
// 2048-bit verification. A context is used by one thread at a time (taken
// out of the pool for the operation, given back after a success).
class CtxPool {
 public:
  CtxPool() = default;
  CtxPool(const CtxPool&) = delete;
  CtxPool& operator=(const CtxPool&) = delete;
  ~CtxPool() {
    for (EVP_PKEY_CTX* c : free_) EVP_PKEY_CTX_free(c);
  }
  EVP_PKEY_CTX* Take() {
    std::lock_guard<std::mutex> lock(mu_);
    if (free_.empty()) return nullptr;
    EVP_PKEY_CTX* c = free_.back();
    free_.pop_back();
    return c;
  }
  void Give(EVP_PKEY_CTX* c) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (free_.size() < kMax) {
        free_.push_back(c);
        return;
      }
    }
    EVP_PKEY_CTX_free(c);
  }

 private:
  static constexpr std::size_t kMax = 16;
  std::mutex mu_;
  std::vector<EVP_PKEY_CTX*> free_;
};

struct PublicKeyData {
  mutable CtxPool encryptPool;
  mutable CtxPool verifyPool;
  Bytes der;         // SubjectPublicKeyInfo
  std::string hash;  // base64(SHA-256(der))
  int bits = 0;
  std::size_t size = 0;
  // A key read in the canonical form: its modulus and exponent, from which
  // its OpenSSL key is made on first use without parsing `der` again.
  Bytes n, e;
  // PublicKey::GetModulusHash, made on first use: most keys read from chains
  // are never compared with another.
  mutable std::once_flag modulusOnce;
  mutable std::string modulusHash;

  // A key made by FromB64Deferred: its text, read into a key of its own on
  // first use.
  struct Deferred {
    std::string text;
    std::once_flag once;
    std::shared_ptr<const PublicKeyData> key;  // null when the text is not a key
    std::optional<Error> error;                // why, then
  };
  mutable std::optional<Deferred> deferred;  // its key or error made once, on first use

  PublicKeyData() = default;
  PublicKeyData(const PublicKeyData&) = delete;
  PublicKeyData& operator=(const PublicKeyData&) = delete;
  ~PublicKeyData() { EVP_PKEY_free(pkey_.load(std::memory_order_acquire)); }

  void SetKey(PKeyPtr key) { pkey_.store(key.release(), std::memory_order_release); }

  // The OpenSSL key. A key read in the canonical form gets it on first use
  // (most keys read from chains never verify or encrypt anything): threads
  // that race make one each, the first stored wins. Null only if OpenSSL
  // cannot make it.
  EVP_PKEY* Key() const {
    EVP_PKEY* key = pkey_.load(std::memory_order_acquire);
    if (key != nullptr) return key;
    RsaParts parts{};
    parts[kRsaN] = n;
    parts[kRsaE] = e;
    PKeyPtr made = n.empty() ? nullptr : RsaKeyFromParts(parts, false);
    if (!made) return nullptr;
    if (pkey_.compare_exchange_strong(key, made.get(), std::memory_order_acq_rel)) return made.release();
    return key;  // another thread's
  }

 private:
  mutable std::atomic<EVP_PKEY*> pkey_{nullptr};  // owned
};

struct PrivateKeyData {
  mutable CtxPool decryptPool;
  mutable CtxPool signPool;
  EVP_PKEY* pkey = nullptr;  // owned
  SecureBytes der;           // PKCS#8 PrivateKeyInfo
  PublicKey pub;
  int bits = 0;
  std::size_t size = 0;
  // What PrivateKey::CheckPair found sound (its kProved bits): the key is
  // immutable, so a check passed once holds for every later use.
  mutable std::atomic<unsigned> proved{0};
  ~PrivateKeyData() { EVP_PKEY_free(pkey); }
};

struct KeyAccess {
  static PublicKey Make(std::shared_ptr<const PublicKeyData> d) { return PublicKey(std::move(d)); }
  static const std::shared_ptr<const PublicKeyData>& Data(const PublicKey& k) { return k.data_; }
  static PrivateKey Make(std::shared_ptr<const PrivateKeyData> d) { return PrivateKey(std::move(d)); }
};

}  // namespace detail

namespace {

using detail::PKeyPtr;
using detail::PrivateKeyData;
using detail::PublicKeyData;

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using CtxPtr = std::unique_ptr<EVP_PKEY_CTX, CtxFree>;

enum class Op { Encrypt, Decrypt, Sign, Verify };

// A context for one operation, from the key's pool or made and initialised
// now. Given back to the pool by Done() after a successful operation; freed
// otherwise.
class PooledCtx {
 public:
  PooledCtx(detail::CtxPool& pool, EVP_PKEY* pkey, Op op);
  PooledCtx(const PooledCtx&) = delete;
  PooledCtx& operator=(const PooledCtx&) = delete;
  ~PooledCtx() {
    if (ctx_ != nullptr) EVP_PKEY_CTX_free(ctx_);
  }
  EVP_PKEY_CTX* get() const { return ctx_; }
  explicit operator bool() const { return ctx_ != nullptr; }
  void Done() {
    pool_.Give(ctx_);
    ctx_ = nullptr;
  }

 private:
  detail::CtxPool& pool_;
  EVP_PKEY_CTX* ctx_ = nullptr;
};

// Digests fetched once for the whole process.
const EVP_MD* Sha256() {
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  return md;
}

// The text of OpenSSL's earliest queued error (then the queue is cleared),
// or `fallback` when the queue is empty.
std::string OpenSSLErrorText(std::string_view fallback) {
  unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

Error OpenSSLError(std::string_view what) {
  return Error::Plain(fmt::format("{}: {}", what, OpenSSLErrorText("unknown error")));
}

Error EmptyKeyError() { return Error::Plain("asymkey: empty key"); }

std::string TypeName(const EVP_PKEY* pkey) {
  const char* name = EVP_PKEY_get0_type_name(pkey);
  if (name != nullptr && *name != '\0') return name;
  name = OBJ_nid2sn(EVP_PKEY_get_base_id(pkey));
  return name != nullptr ? name : "unknown";
}

bool IsRSA(const EVP_PKEY* pkey) { return EVP_PKEY_get_base_id(pkey) == EVP_PKEY_RSA; }

std::uint32_t Crc32(ByteView data) {
  uLong c = crc32(0L, Z_NULL, 0);
  // zlib takes uInt lengths; feed large inputs in pieces.
  std::size_t off = 0;
  while (off < data.size()) {
    std::size_t n = std::min<std::size_t>(data.size() - off, 1u << 30);
    c = crc32(c, data.data() + off, static_cast<uInt>(n));
    off += n;
  }
  return static_cast<std::uint32_t>(c);
}

// Reads one structure of RSA keys from DER with an OSSL_DECODER_CTX made once
// per thread and reused: making a decoder context costs over 100 us (what
// d2i_PUBKEY and EVP_PKCS82PKEY pay on every call), decoding with a ready one
// about 10 us. The context writes each key it decodes into `slot_`.
class RsaDecoder {
 public:
  RsaDecoder(const char* structure, int selection)
      : ctx_(OSSL_DECODER_CTX_new_for_pkey(&slot_, "DER", structure, "RSA", selection, nullptr, nullptr)) {}
  RsaDecoder(const RsaDecoder&) = delete;
  RsaDecoder& operator=(const RsaDecoder&) = delete;
  ~RsaDecoder() {
    OSSL_DECODER_CTX_free(ctx_);
    EVP_PKEY_free(slot_);
  }

  // The RSA key that `der` holds with nothing after it, or null for anything
  // else (another key type, trailing bytes, malformed input): the callers'
  // generic paths then say what is wrong. OpenSSL's error queue is left as
  // it was.
  PKeyPtr Decode(ByteView der) {
    if (ctx_ == nullptr || der.empty() || der.size() > kMaxInput) return nullptr;
    ERR_set_mark();
    slot_ = nullptr;
    const unsigned char* p = der.data();
    std::size_t left = der.size();
    int ok = OSSL_DECODER_from_data(ctx_, &p, &left);
    PKeyPtr key(slot_);
    slot_ = nullptr;
    ERR_pop_to_mark();
    if (ok != 1 || left != 0) return nullptr;
    return key;
  }

 private:
  // Keys take a few kilobytes. Anything far larger goes to the generic
  // paths: OpenSSL reads the input here through a memory BIO, whose length
  // is an int.
  static constexpr std::size_t kMaxInput = std::size_t{1} << 20;
  EVP_PKEY* slot_ = nullptr;
  OSSL_DECODER_CTX* ctx_ = nullptr;
};

// The ASN.1 types of the elements of the SEQUENCE at the start of `der`, or
// nothing when there is none. Used to tell structures apart before a decoder
// reads the values. The parsed copies are wiped: they may be private key
// components. OpenSSL's error queue is left as it was.
std::optional<std::vector<int>> SequenceShape(ByteView der) {
  ERR_set_mark();
  const unsigned char* p = der.data();
  ASN1_SEQUENCE_ANY* seq = d2i_ASN1_SEQUENCE_ANY(nullptr, &p, static_cast<long>(der.size()));
  ERR_pop_to_mark();
  if (seq == nullptr) return std::nullopt;
  std::vector<int> types(static_cast<std::size_t>(sk_ASN1_TYPE_num(seq)));
  for (std::size_t i = 0; i < types.size(); ++i) {
    ASN1_TYPE* element = sk_ASN1_TYPE_value(seq, static_cast<int>(i));
    types[i] = ASN1_TYPE_get(element);
    if (types[i] != V_ASN1_BOOLEAN && types[i] != V_ASN1_NULL && types[i] != V_ASN1_OBJECT &&
        element->value.asn1_string != nullptr) {
      OPENSSL_cleanse(element->value.asn1_string->data, static_cast<std::size_t>(element->value.asn1_string->length));
    }
  }
  sk_ASN1_TYPE_pop_free(seq, ASN1_TYPE_free);
  return types;
}

// An RSA SubjectPublicKeyInfo (public key only), or null.
PKeyPtr DecodeRsaSpki(ByteView der) {
  // The decoders that OpenSSL gathers for this structure include a generic
  // RSA one that also takes a bare PKCS#1 RSAPublicKey: only the shape of a
  // SubjectPublicKeyInfo (AlgorithmIdentifier, BIT STRING) is let through.
  if (SequenceShape(der) != std::vector<int>{V_ASN1_SEQUENCE, V_ASN1_BIT_STRING}) return nullptr;
  thread_local RsaDecoder decoder("SubjectPublicKeyInfo", EVP_PKEY_PUBLIC_KEY);
  return decoder.Decode(der);
}

// An RSA PKCS#8 PrivateKeyInfo, or null. The decoders gathered for this
// structure also take a bare PKCS#1 RSAPrivateKey: callers let only
// PrivateKeyInfo through (d2i_PKCS8_PRIV_KEY_INFO first).
PKeyPtr DecodeRsaPkcs8(ByteView der) {
  thread_local RsaDecoder decoder("PrivateKeyInfo", EVP_PKEY_KEYPAIR);
  return decoder.Decode(der);
}

// The SubjectPublicKeyInfo DER of the public part of any key.
Result<Bytes> WriteSpki(const EVP_PKEY* pkey) {
  unsigned char* der = nullptr;
  int len = i2d_PUBKEY(pkey, &der);
  if (len <= 0) return Fail(OpenSSLError("asymkey: cannot encode public key"));
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

// The PKCS#8 PrivateKeyInfo DER of a private key.
Result<SecureBytes> WritePkcs8(const EVP_PKEY* pkey) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(pkey);
  if (p8 == nullptr) return Fail(OpenSSLError("asymkey: cannot encode private key"));
  unsigned char* der = nullptr;
  int len = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (len <= 0) return Fail(OpenSSLError("asymkey: cannot encode private key"));
  SecureBytes out(der, der + len);
  OPENSSL_clear_free(der, static_cast<std::size_t>(len));
  return out;
}

// Key data holding `der` (a SubjectPublicKeyInfo as OpenSSL writes it) and
// its hash.
Result<std::shared_ptr<PublicKeyData>> NewPublicData(Bytes der) {
  auto d = std::make_shared<PublicKeyData>();
  d->der = std::move(der);
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_Digest(d->der.data(), d->der.size(), md, &mdLen, Sha256(), nullptr) != 1)
    return Fail(OpenSSLError("asymkey: SHA-256"));
  d->hash = utils::Base64Encode(ByteView(md, mdLen));
  return d;
}

// `pkey` is a public-only RSA key and `der` its SubjectPublicKeyInfo as
// OpenSSL writes it.
Result<std::shared_ptr<const PublicKeyData>> BuildPublicData(PKeyPtr pkey, Bytes der) {
  MORVA_ASSIGN_OR_RETURN(auto d, NewPublicData(std::move(der)));
  d->bits = EVP_PKEY_get_bits(pkey.get());
  d->size = static_cast<std::size_t>(EVP_PKEY_get_size(pkey.get()));
  d->SetKey(std::move(pkey));
  return std::shared_ptr<const PublicKeyData>(std::move(d));
}

// A key read in the canonical form: `der` is kept, its OpenSSL key is made
// on first use from `n` and `e`, the modulus and exponent read from `der`.
Result<std::shared_ptr<const PublicKeyData>> BuildCanonicalPublicData(Bytes der, ByteView n, ByteView e) {
  MORVA_ASSIGN_OR_RETURN(auto d, NewPublicData(std::move(der)));
  d->n.assign(n.begin(), n.end());
  d->e.assign(e.begin(), e.end());
  // What EVP_PKEY_get_bits and EVP_PKEY_get_size give for the modulus.
  d->bits = static_cast<int>(8 * (n.size() - 1) + std::bit_width(n[0]));
  d->size = n.size();
  return std::shared_ptr<const PublicKeyData>(std::move(d));
}

// The public half of an RSA private key, as a public-only key of its own.
Result<std::shared_ptr<const PublicKeyData>> BuildPublicHalf(const EVP_PKEY* priv) {
  MORVA_ASSIGN_OR_RETURN(Bytes der, WriteSpki(priv));
  PKeyPtr pub = DecodeRsaSpki(der);
  if (!pub) return Fail(Error::Plain("asymkey: cannot read back the public half of the key"));
  return BuildPublicData(std::move(pub), std::move(der));
}

// Reads a SubjectPublicKeyInfo of any key type; the whole input must be
// consumed.
Result<PKeyPtr> ParseSPKI(ByteView der) {
  const unsigned char* p = der.data();
  PKeyPtr pkey(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
  if (!pkey) return Fail(OpenSSLError("asymkey: cannot parse SubjectPublicKeyInfo"));
  if (p != der.data() + der.size()) return Fail(Error::Plain("asymkey: trailing data after SubjectPublicKeyInfo"));
  return pkey;
}

// True when `der` is a SEQUENCE of `integers` INTEGERs, possibly followed by
// up to `extra` more elements: the shape of PKCS#1 RSAPublicKey (n, e: 2 + 0)
// and RSAPrivateKey (version, n, e, d, p, q, d mod (p-1), d mod (q-1),
// q^-1 mod p, then the other primes of a multi-prime key: 9 + 1).
// PrivateKeyInfo and SubjectPublicKeyInfo hold an AlgorithmIdentifier
// SEQUENCE among their first two elements. OpenSSL's "type-specific" decoder
// selection also takes those, so PKCS#1 is told apart here.
bool HasPkcs1Shape(ByteView der, std::size_t integers, std::size_t extra) {
  auto shape = SequenceShape(der);
  if (!shape || shape->size() < integers || shape->size() > integers + extra) return false;
  return std::all_of(shape->begin(), shape->begin() + static_cast<std::ptrdiff_t>(integers),
                     [](int type) { return type == V_ASN1_INTEGER || type == V_ASN1_NEG_INTEGER; });
}

// OpenSSL's readers of PKCS#8 take the RSAPrivateKey at the start of the
// OCTET STRING and leave whatever follows it unread: a key is refused rather
// than kept without part of what it was given as. `inner` is the content of
// the OCTET STRING; the element at its start must end where it ends.
Status CheckNothingAfterInnerKey(ByteView inner) {
  if (inner.size() > static_cast<std::size_t>(LONG_MAX)) return Fail(Error::Plain("asymkey: key too large"));
  const unsigned char* p = inner.data();
  long length = 0;
  int tag = 0, cls = 0;
  ERR_set_mark();
  const int flags = ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(inner.size()));
  ERR_pop_to_mark();
  if ((flags & 0x80) != 0 || (flags & 0x01) != 0) {
    // Unreadable, or of indefinite length (BER): not what OpenSSL writes,
    // and no length to see the end by.
    return Fail(Error::Plain("asymkey: the RSAPrivateKey inside PKCS#8 PrivateKeyInfo has no DER length"));
  }
  const auto header = static_cast<std::size_t>(p - inner.data());
  if (length < 0 || static_cast<std::size_t>(length) != inner.size() - header) {
    return Fail(Error::Plain("asymkey: trailing data after PKCS#1 RSAPrivateKey inside PKCS#8 PrivateKeyInfo"));
  }
  return Ok();
}

Result<PKeyPtr> DecodeTypeSpecific(ByteView der, int selection, const char* what) {
  bool shape = selection == EVP_PKEY_PUBLIC_KEY ? HasPkcs1Shape(der, 2, 0) : HasPkcs1Shape(der, 9, 1);
  if (!shape) return Fail(Error::Plain(fmt::format("asymkey: cannot parse {}: not of this form", what)));
  EVP_PKEY* raw = nullptr;
  OSSL_DECODER_CTX* dctx =
      OSSL_DECODER_CTX_new_for_pkey(&raw, "DER", "type-specific", "RSA", selection, nullptr, nullptr);
  if (dctx == nullptr) return Fail(OpenSSLError("asymkey: no decoder"));
  const unsigned char* p = der.data();
  std::size_t left = der.size();
  int ok = OSSL_DECODER_from_data(dctx, &p, &left);
  OSSL_DECODER_CTX_free(dctx);
  PKeyPtr pkey(raw);
  if (ok != 1 || !pkey) {
    return Fail(Error::Plain(
        fmt::format("asymkey: cannot parse {}: {}", what, OpenSSLErrorText("malformed or not of this form"))));
  }
  if (left != 0) return Fail(Error::Plain(fmt::format("asymkey: trailing data after {}", what)));
  return pkey;
}

Bytes EncodeTypeSpecific(EVP_PKEY* pkey, int selection) {
  OSSL_ENCODER_CTX* ectx = OSSL_ENCODER_CTX_new_for_pkey(pkey, selection, "DER", "type-specific", nullptr);
  Bytes out;
  if (ectx == nullptr) return out;
  unsigned char* data = nullptr;
  std::size_t len = 0;
  if (OSSL_ENCODER_to_data(ectx, &data, &len) == 1) {
    out.assign(data, data + len);
    OPENSSL_clear_free(data, len);
  }
  OSSL_ENCODER_CTX_free(ectx);
  ERR_clear_error();
  return out;
}

// OAEP parameters: SHA-1, MGF1-SHA-1, empty label.
void OaepParams(OSSL_PARAM* params) {
  static char pad[] = OSSL_PKEY_RSA_PAD_MODE_OAEP;
  static char sha1[] = "SHA1";
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_PAD_MODE, pad, 0);
  params[1] = OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_OAEP_DIGEST, sha1, 0);
  params[2] = OSSL_PARAM_construct_utf8_string(OSSL_ASYM_CIPHER_PARAM_MGF1_DIGEST, sha1, 0);
  params[3] = OSSL_PARAM_construct_end();
}

// PSS parameters: SHA-256, MGF1-SHA-256, the given salt length ("max", "auto").
void PssParams(OSSL_PARAM* params, const char* saltlen) {
  static char pad[] = OSSL_PKEY_RSA_PAD_MODE_PSS;
  static char sha256[] = "SHA256";
  params[0] = OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_PAD_MODE, pad, 0);
  params[1] = OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_DIGEST, sha256, 0);
  params[2] = OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_MGF1_DIGEST, sha256, 0);
  params[3] = OSSL_PARAM_construct_utf8_string(OSSL_SIGNATURE_PARAM_PSS_SALTLEN, const_cast<char*>(saltlen), 0);
  params[4] = OSSL_PARAM_construct_end();
}

PooledCtx::PooledCtx(detail::CtxPool& pool, EVP_PKEY* pkey, Op op) : pool_(pool), ctx_(pool.Take()) {
  if (ctx_ != nullptr || pkey == nullptr) return;
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey, nullptr));
  if (!ctx) return;
  OSSL_PARAM params[5];
  int ok = 0;
  switch (op) {
    case Op::Encrypt:
      OaepParams(params);
      ok = EVP_PKEY_encrypt_init_ex(ctx.get(), params);
      break;
    case Op::Decrypt:
      OaepParams(params);
      ok = EVP_PKEY_decrypt_init_ex(ctx.get(), params);
      break;
    case Op::Sign:
      PssParams(params, OSSL_PKEY_RSA_PSS_SALT_LEN_MAX);
      ok = EVP_PKEY_sign_init_ex(ctx.get(), params);
      break;
    case Op::Verify:
      PssParams(params, OSSL_PKEY_RSA_PSS_SALT_LEN_AUTO);
      ok = EVP_PKEY_verify_init_ex(ctx.get(), params);
      break;
  }
  if (ok == 1) ctx_ = ctx.release();
}

bool Digest256(ByteView data, unsigned char out[32]) {
  unsigned int len = 0;
  return EVP_Digest(data.data(), data.size(), out, &len, Sha256(), nullptr) == 1 && len == 32;
}

}  // namespace

// ------------------------------------------------------------------ PublicKey

Result<PublicKey> PublicKey::Decode(ByteView der) {
  // The common case: the canonical encoding, kept as it is.
  detail::RsaParts parts;
  if (detail::ReadCanonicalSpki(der, parts)) {
    MORVA_ASSIGN_OR_RETURN(auto data, BuildCanonicalPublicData(Bytes(der.begin(), der.end()), parts[detail::kRsaN],
                                                               parts[detail::kRsaE]));
    return PublicKey(std::move(data));
  }
  PKeyPtr pkey = DecodeRsaSpki(der);
  if (!pkey) {
    // Not an RSA key, or not one that the RSA decoder takes: the generic
    // reader says what it is (its parser error, trailing data, key type).
    MORVA_ASSIGN_OR_RETURN(PKeyPtr any, ParseSPKI(der));
    if (!IsRSA(any.get())) return Fail(ErrorPublicKeyDecodeUnknownKeyType.AddDetails(TypeName(any.get())));
    MORVA_ASSIGN_OR_RETURN(auto data, BuildPublicHalf(any.get()));
    return PublicKey(std::move(data));
  }
  // The input may hold the key in another valid encoding (long-form lengths,
  // no NULL parameters): the key keeps the form OpenSSL writes, on which its
  // hash is taken.
  MORVA_ASSIGN_OR_RETURN(Bytes canonical, WriteSpki(pkey.get()));
  MORVA_ASSIGN_OR_RETURN(auto data, BuildPublicData(std::move(pkey), std::move(canonical)));
  return PublicKey(std::move(data));
}

Result<PublicKey> PublicKey::FromB64(std::string_view text) {
  MORVA_ASSIGN_OR_RETURN(Bytes der, utils::Base64Decode(text));
  return Decode(der);
}

PublicKey PublicKey::FromB64Deferred(std::string text) {
  auto d = std::make_shared<PublicKeyData>();
  d->deferred.emplace();
  d->deferred->text = std::move(text);
  return PublicKey(std::move(d));
}

namespace {

// The data of the key itself: a deferred key's own, read on first use (null
// when its text is not a key); null for an empty key.
const PublicKeyData* Resolved(const std::shared_ptr<const PublicKeyData>& data) {
  if (!data) return nullptr;
  if (!data->deferred) return data.get();
  PublicKeyData::Deferred& d = *data->deferred;
  std::call_once(d.once, [&d] {
    auto key = PublicKey::FromB64(d.text);
    if (key) {
      d.key = detail::KeyAccess::Data(*key);
    } else {
      d.error = key.error();
    }
  });
  return d.key.get();
}

// Base64 of SHA-256 of the modulus's magnitude; empty if OpenSSL cannot
// give the modulus.
std::string HashModulus(const PublicKeyData& d) {
  Bytes read;
  if (d.n.empty()) {
    BIGNUM* n = nullptr;
    EVP_PKEY* key = d.Key();
    if (key == nullptr || EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n) != 1) return {};
    read.resize(static_cast<std::size_t>(BN_num_bytes(n)));
    BN_bn2bin(n, read.data());
    BN_free(n);
  }
  unsigned char md[32];
  if (!Digest256(d.n.empty() ? ByteView(read) : ByteView(d.n), md)) return {};
  return utils::Base64Encode(ByteView(md, sizeof md));
}

// Why a key cannot be used: empty, or a deferred one whose text is not a key.
Error UnusableKeyError(const std::shared_ptr<const PublicKeyData>& data) {
  if (!data) return EmptyKeyError();
  return *data->deferred->error;
}

}  // namespace

Result<PublicKey> PublicKey::DecodePKCS1DER(ByteView der) {
  MORVA_ASSIGN_OR_RETURN(PKeyPtr pkey, DecodeTypeSpecific(der, EVP_PKEY_PUBLIC_KEY, "PKCS#1 RSAPublicKey"));
  MORVA_ASSIGN_OR_RETURN(auto data, BuildPublicHalf(pkey.get()));
  return PublicKey(std::move(data));
}

Bytes PublicKey::Encode() const {
  const PublicKeyData* d = Resolved(data_);
  return d ? d->der : Bytes{};
}

std::string PublicKey::ToB64() const {
  if (const PublicKeyData* d = Resolved(data_)) return utils::Base64Encode(d->der);
  return data_ ? data_->deferred->text : std::string{};
}

Bytes PublicKey::EncodePKCS1DER() const {
  const PublicKeyData* d = Resolved(data_);
  return d ? EncodeTypeSpecific(d->Key(), EVP_PKEY_PUBLIC_KEY) : Bytes{};
}

const std::string& PublicKey::GetHash() const {
  static const std::string empty;
  const PublicKeyData* d = Resolved(data_);
  return d ? d->hash : empty;
}

const std::string& PublicKey::GetModulusHash() const {
  static const std::string empty;
  const PublicKeyData* d = Resolved(data_);
  if (d == nullptr) return empty;
  std::call_once(d->modulusOnce, [d] { d->modulusHash = HashModulus(*d); });
  return d->modulusHash;
}

int PublicKey::Bits() const {
  const PublicKeyData* d = Resolved(data_);
  return d ? d->bits : 0;
}
std::size_t PublicKey::Size() const {
  const PublicKeyData* d = Resolved(data_);
  return d ? d->size : 0;
}
EVP_PKEY* PublicKey::Native() const {
  const PublicKeyData* d = Resolved(data_);
  return d ? d->Key() : nullptr;
}

bool PublicKey::operator==(const PublicKey& other) const {
  if (!data_ || !other.data_) return !data_ && !other.data_;
  if (data_ == other.data_) return true;
  const PublicKeyData* a = Resolved(data_);
  const PublicKeyData* b = Resolved(other.data_);
  if (a != nullptr && b != nullptr) return a->der == b->der;
  // Two texts that are not keys.
  return a == nullptr && b == nullptr && data_->deferred->text == other.data_->deferred->text;
}

Result<Bytes> PublicKey::Encrypt(ByteView data) const {
  const PublicKeyData* key = Resolved(data_);
  if (key == nullptr) return Fail(UnusableKeyError(data_));
  // m = CRC-32 (little-endian) || data. m longer than the modulus allows is
  // refused by the RSA layer below. The data is a secret (a symmetric key).
  SecureBytes m(4 + data.size());
  std::uint32_t c = Crc32(data);
  m[0] = static_cast<std::uint8_t>(c);
  m[1] = static_cast<std::uint8_t>(c >> 8);
  m[2] = static_cast<std::uint8_t>(c >> 16);
  m[3] = static_cast<std::uint8_t>(c >> 24);
  if (!data.empty()) std::memcpy(m.data() + 4, data.data(), data.size());

  PooledCtx ctx(key->encryptPool, key->Key(), Op::Encrypt);
  if (!ctx) return Fail(OpenSSLError("asymkey: encrypt"));
  Bytes out(key->size);
  std::size_t outLen = out.size();
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &outLen, m.data(), m.size()) != 1)
    return Fail(OpenSSLError("asymkey: encrypt"));
  ctx.Done();
  out.resize(outLen);
  return out;
}

Status PublicKey::Verify(ByteView data, ByteView signature) const {
  const PublicKeyData* key = Resolved(data_);
  if (key == nullptr) return std::unexpected(UnusableKeyError(data_));
  // A signature is exactly as long as the modulus. OpenSSL would also take
  // one with its leading zero bytes dropped: a second byte form of the same
  // signature, which the chain hashes would tell apart.
  if (signature.size() != key->size)
    return std::unexpected(Error::Plain("crypto/rsa: verification error: signature length is not the modulus length"));
  unsigned char digest[32];
  if (!Digest256(data, digest)) return std::unexpected(OpenSSLError("asymkey: SHA-256"));
  PooledCtx ctx(key->verifyPool, key->Key(), Op::Verify);
  if (!ctx) return std::unexpected(OpenSSLError("asymkey: verify"));
  if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest, sizeof digest) != 1) {
    return std::unexpected(
        Error::Plain("crypto/rsa: verification error: " + OpenSSLErrorText("signature does not match")));
  }
  ctx.Done();
  return {};
}

// ----------------------------------------------------------------- PrivateKey

namespace {

// `der` is the key's PKCS#8 form and `pub` its public half.
std::shared_ptr<const PrivateKeyData> MakePrivateData(PKeyPtr pkey, SecureBytes der,
                                                      std::shared_ptr<const PublicKeyData> pub) {
  auto d = std::make_shared<PrivateKeyData>();
  d->der = std::move(der);
  d->pub = detail::KeyAccess::Make(std::move(pub));
  d->bits = EVP_PKEY_get_bits(pkey.get());
  d->size = static_cast<std::size_t>(EVP_PKEY_get_size(pkey.get()));
  d->pkey = pkey.release();
  return d;
}

Result<std::shared_ptr<const PrivateKeyData>> BuildPrivateData(PKeyPtr pkey) {
  MORVA_ASSIGN_OR_RETURN(SecureBytes der, WritePkcs8(pkey.get()));
  MORVA_ASSIGN_OR_RETURN(auto pub, BuildPublicHalf(pkey.get()));
  return MakePrivateData(std::move(pkey), std::move(der), std::move(pub));
}

// The common case of reading a private key: the canonical PKCS#8 of a
// two-prime key, kept as it is; its public half is written from n and e.
// Null when `der` is not of that form, for the general reader.
std::shared_ptr<const PrivateKeyData> ReadCanonicalPrivate(ByteView der) {
  detail::RsaParts parts;
  if (!detail::ReadCanonicalPkcs8(der, parts)) return nullptr;
  PKeyPtr priv = detail::RsaKeyFromParts(parts, true);
  if (!priv) return nullptr;
  Bytes spki = detail::CanonicalSpki(parts[detail::kRsaN], parts[detail::kRsaE]);
  if (spki.empty()) return nullptr;
  auto pubData = BuildCanonicalPublicData(std::move(spki), parts[detail::kRsaN], parts[detail::kRsaE]);
  if (!pubData) return nullptr;
  return MakePrivateData(std::move(priv), SecureBytes(der.begin(), der.end()), std::move(*pubData));
}

// OpenSSL's progress callback during a generation: returning 0 ends it.
int askToGoOn(EVP_PKEY_CTX* ctx) {
  const auto* stop = static_cast<const std::function<bool()>*>(EVP_PKEY_CTX_get_app_data(ctx));
  try {
    return (*stop)() ? 0 : 1;
  } catch (...) {
    return 0;  // nothing may unwind through OpenSSL
  }
}

}  // namespace

Result<PrivateKey> PrivateKey::Generate(int bits, const std::function<bool()>& stop) {
  if (bits != 1024 && bits != 2048 && bits != 4096)
    return Fail(ErrorGenerateInvalidSize.AddDetails(fmt::format("{} is invalid", bits)));
  CtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return Fail(OpenSSLError("asymkey: generate"));
  BIGNUM* e = BN_new();
  bool ok = e != nullptr && BN_set_word(e, 65537) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), bits) == 1 &&
            EVP_PKEY_CTX_set_rsa_keygen_primes(ctx.get(), 2) == 1 &&
            EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), e) == 1;
  BN_free(e);
  if (!ok) return Fail(OpenSSLError("asymkey: generate"));
  if (stop) {
    EVP_PKEY_CTX_set_app_data(ctx.get(), const_cast<std::function<bool()>*>(&stop));
    EVP_PKEY_CTX_set_cb(ctx.get(), &askToGoOn);
  }
  EVP_PKEY* raw = nullptr;
  if (EVP_PKEY_generate(ctx.get(), &raw) != 1) {
    if (stop && stop()) {
      ERR_clear_error();
      return Fail(Error::Plain("asymkey: key generation stopped"));
    }
    return Fail(OpenSSLError("asymkey: generate"));
  }
  MORVA_ASSIGN_OR_RETURN(auto data, BuildPrivateData(PKeyPtr(raw)));
  return PrivateKey(std::move(data));
}

Result<PrivateKey> PrivateKey::Decode(ByteView der) {
  if (auto data = ReadCanonicalPrivate(der)) return PrivateKey(std::move(data));
  // d2i_PKCS8_PRIV_KEY_INFO is the gate: it takes PrivateKeyInfo only (PKCS#1
  // and other structures get its error) and costs well under a microsecond.
  const unsigned char* p = der.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size())), &PKCS8_PRIV_KEY_INFO_free);
  if (!p8) return Fail(OpenSSLError("asymkey: cannot parse PKCS#8 PrivateKeyInfo"));
  if (p != der.data() + der.size()) return Fail(Error::Plain("asymkey: trailing data after PKCS#8 PrivateKeyInfo"));
  PKeyPtr pkey = DecodeRsaPkcs8(der);
  if (!pkey) {
    // Not an RSA key, or not one that the RSA decoder takes: the generic
    // conversion says what it is.
    pkey.reset(EVP_PKCS82PKEY(p8.get()));
    if (!pkey) return Fail(OpenSSLError("asymkey: cannot read the key inside PKCS#8"));
    if (!IsRSA(pkey.get())) return Fail(ErrorPrivateKeyDecodeUnknownKeyType.AddDetails(TypeName(pkey.get())));
  }
  const unsigned char* inner = nullptr;
  int innerLen = 0;
  if (PKCS8_pkey_get0(nullptr, &inner, &innerLen, nullptr, p8.get()) != 1 || inner == nullptr || innerLen <= 0) {
    return Fail(OpenSSLError("asymkey: cannot read the key inside PKCS#8"));
  }
  MORVA_TRY(CheckNothingAfterInnerKey(ByteView(inner, static_cast<std::size_t>(innerLen))));
  MORVA_ASSIGN_OR_RETURN(auto data, BuildPrivateData(std::move(pkey)));
  return PrivateKey(std::move(data));
}

Result<PrivateKey> PrivateKey::DecodePKCS1DER(ByteView der) {
  MORVA_ASSIGN_OR_RETURN(PKeyPtr pkey, DecodeTypeSpecific(der, EVP_PKEY_KEYPAIR, "PKCS#1 RSAPrivateKey"));
  MORVA_ASSIGN_OR_RETURN(auto data, BuildPrivateData(std::move(pkey)));
  return PrivateKey(std::move(data));
}

Result<PrivateKey> PrivateKey::FromB64(std::string_view text) {
  MORVA_ASSIGN_OR_RETURN(Bytes der, utils::Base64Decode(text));
  auto key = Decode(der);
  OPENSSL_cleanse(der.data(), der.size());
  return key;
}

SecureBytes PrivateKey::Encode() const { return data_ ? data_->der : SecureBytes{}; }

std::string PrivateKey::ToB64() const {
  return data_ ? utils::Base64Encode(ByteView(data_->der.data(), data_->der.size())) : std::string{};
}

SecureBytes PrivateKey::EncodePKCS1DER() const {
  if (!data_) return {};
  Bytes der = EncodeTypeSpecific(data_->pkey, EVP_PKEY_KEYPAIR);
  SecureBytes out(der.begin(), der.end());
  OPENSSL_cleanse(der.data(), der.size());
  return out;
}

const PublicKey& PrivateKey::Public() const {
  static const PublicKey empty;
  return data_ ? data_->pub : empty;
}

namespace {

// The bits of PrivateKeyData::proved.
constexpr unsigned kProvedWhole = 1;       // size, exponent, the halves consistent
constexpr unsigned kProvedEncryption = 2;  // a secret wrapped and unwrapped
constexpr unsigned kProvedSigning = 4;     // a signature made and verified

Error Refused(std::string_view why) { return Error::Plain(fmt::format("{}: {}", kKeyPairMismatch, why)); }

// The checks that need no operation with the key: a size the library makes,
// an exponent that hides something, the private half consistent with the
// public half.
Status CheckWhole(const PrivateKeyData& key) {
  if (std::ranges::find(kKeySizes, key.bits) == std::end(kKeySizes)) {
    return Fail(ErrorGenerateInvalidSize.AddDetails(fmt::format("{} is invalid", key.bits)));
  }
  // An exponent of 1 makes "encryption" the identity: every secret wrapped
  // for the key would travel as its padded plaintext.
  BIGNUM* e = nullptr;
  const bool exponentOk = EVP_PKEY_get_bn_param(key.pkey, OSSL_PKEY_PARAM_RSA_E, &e) == 1 && BN_is_odd(e) == 1 &&
                          BN_num_bits(e) >= 2;
  BN_free(e);
  ERR_clear_error();
  if (!exponentOk) return Fail(Refused("the public exponent must be odd and at least 3"));
  CtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.pkey, nullptr));
  if (!ctx) return Fail(OpenSSLError("asymkey: key check"));
  ERR_clear_error();
  if (EVP_PKEY_pairwise_check(ctx.get()) == 1) return Ok();
  return Fail(Refused(fmt::format("the private half does not match the public half ({})",
                                  OpenSSLErrorText("inconsistent key"))));
}

// The secrets the library wraps are 64-byte symmetric keys.
constexpr std::size_t kProofSecretSize = 64;

// A secret wrapped for the public half and unwrapped with the private half,
// through the operations every later use goes through.
Status ProveEncryption(const PrivateKey& key) {
  auto failed = [](std::string_view step, const Error& err) {
    return Fail(Refused(fmt::format("the encryption proof failed ({}: {})", step, err.Text())));
  };
  unsigned char secret[kProofSecretSize];
  if (RAND_bytes(secret, sizeof secret) != 1) return Fail(OpenSSLError("asymkey: random"));
  // Thrown away, but a secret while it lives: wiped however the proof ends.
  struct Wipe {
    unsigned char* p;
    ~Wipe() { OPENSSL_cleanse(p, kProofSecretSize); }
  } wipe{secret};
  auto wrapped = key.Public().Encrypt(ByteView(secret, sizeof secret));
  if (!wrapped) return failed("OAEP wrap", wrapped.error());
  auto unwrapped = key.Decrypt(*wrapped);
  if (!unwrapped) return failed("OAEP unwrap", unwrapped.error());
  if (unwrapped->size() != sizeof secret || CRYPTO_memcmp(unwrapped->data(), secret, sizeof secret) != 0) {
    return Fail(Refused("the encryption proof failed (OAEP unwrap gave other bytes)"));
  }
  return Ok();
}

// A signature made with the private half and verified with the public half.
Status ProveSigning(const PrivateKey& key) {
  auto failed = [](std::string_view step, const Error& err) {
    return Fail(Refused(fmt::format("the signing proof failed ({}: {})", step, err.Text())));
  };
  const ByteView data = AsBytes("asymkey: a signature made to prove the key pair");
  auto signature = key.Sign(data);
  if (!signature) return failed("PSS signature", signature.error());
  if (auto verified = key.Public().Verify(data, *signature); !verified) {
    return failed("PSS verification", verified.error());
  }
  return Ok();
}

}  // namespace

Status PrivateKey::CheckPair(KeyRole role) const {
  if (!data_) return Fail(EmptyKeyError());
  const bool encryption = role != KeyRole::Signing;
  const bool signing = role != KeyRole::Encryption;
  const unsigned wanted =
      kProvedWhole | (encryption ? kProvedEncryption : 0u) | (signing ? kProvedSigning : 0u);
  const unsigned proved = data_->proved.load(std::memory_order_acquire);
  if ((proved & wanted) == wanted) return Ok();
  // Threads that race here each make the checks; every one sees the same.
  if ((proved & kProvedWhole) == 0) {
    MORVA_TRY(CheckWhole(*data_));
    data_->proved.fetch_or(kProvedWhole, std::memory_order_acq_rel);
  }
  if (encryption && (proved & kProvedEncryption) == 0) {
    MORVA_TRY(ProveEncryption(*this));
    data_->proved.fetch_or(kProvedEncryption, std::memory_order_acq_rel);
  }
  if (signing && (proved & kProvedSigning) == 0) {
    MORVA_TRY(ProveSigning(*this));
    data_->proved.fetch_or(kProvedSigning, std::memory_order_acq_rel);
  }
  return Ok();
}

int PrivateKey::Bits() const { return data_ ? data_->bits : 0; }
std::size_t PrivateKey::Size() const { return data_ ? data_->size : 0; }
EVP_PKEY* PrivateKey::Native() const { return data_ ? data_->pkey : nullptr; }

bool PrivateKey::operator==(const PrivateKey& other) const {
  if (!data_ || !other.data_) return !data_ && !other.data_;
  return data_ == other.data_ || data_->der == other.data_->der;
}

Result<SecureBytes> PrivateKey::Decrypt(ByteView ciphertext) const {
  if (!data_) return Fail(EmptyKeyError());
  PooledCtx ctx(data_->decryptPool, data_->pkey, Op::Decrypt);
  if (!ctx) return Fail(ErrorDecryptCryptoRSA.AddDetails(OpenSSLErrorText("decryption error")));
  SecureBytes m(data_->size);
  std::size_t mLen = m.size();
  if (EVP_PKEY_decrypt(ctx.get(), m.data(), &mLen, ciphertext.data(), ciphertext.size()) != 1)
    return Fail(ErrorDecryptCryptoRSA.AddDetails(OpenSSLErrorText("decryption error")));
  ctx.Done();
  if (mLen < 4) return Fail(ErrorDecryptCryptoRSA.AddDetails("cleartext is too short, cannot find crc32"));
  std::uint32_t c = Crc32(ByteView(m.data() + 4, mLen - 4));
  const unsigned char expected[4] = {static_cast<unsigned char>(c), static_cast<unsigned char>(c >> 8),
                                     static_cast<unsigned char>(c >> 16), static_cast<unsigned char>(c >> 24)};
  if (CRYPTO_memcmp(expected, m.data(), 4) != 0) return Fail(ErrorDecryptCryptoRSA.AddDetails("crc32 do not match"));
  return SecureBytes(m.begin() + 4, m.begin() + static_cast<std::ptrdiff_t>(mLen));
}

Result<Bytes> PrivateKey::Sign(ByteView data) const {
  if (!data_) return Fail(EmptyKeyError());
  unsigned char digest[32];
  if (!Digest256(data, digest)) return Fail(OpenSSLError("asymkey: SHA-256"));
  PooledCtx ctx(data_->signPool, data_->pkey, Op::Sign);
  if (!ctx) return Fail(OpenSSLError("asymkey: sign"));
  Bytes sig(data_->size);
  std::size_t sigLen = sig.size();
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &sigLen, digest, sizeof digest) != 1)
    return Fail(OpenSSLError("asymkey: sign"));
  ctx.Done();
  sig.resize(sigLen);
  return sig;
}

}  // namespace morva::asymkey
