#include "asymkey/rsa_der.hpp"

#include <openssl/asn1t.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/params.h>
#include <openssl/x509.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <span>
#include <type_traits>
#include <utility>

namespace morva::asymkey::detail {
namespace {

// The structures of the canonical forms, read and written by OpenSSL's ASN.1
// code. None of them takes optional parts: PKCS#8 attributes and further
// primes do not fit and leave the input to the general readers.

// SubjectPublicKeyInfo: the RSA key as the contents of its BIT STRING.
struct SpkiAsn1 {
  X509_ALGOR* algorithm;
  ASN1_BIT_STRING* key;
};
ASN1_SEQUENCE(SpkiAsn1) = {
    ASN1_SIMPLE(SpkiAsn1, algorithm, X509_ALGOR),
    ASN1_SIMPLE(SpkiAsn1, key, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END(SpkiAsn1)

// RSAPublicKey.
struct RsaPublicAsn1 {
  ASN1_INTEGER* n;
  ASN1_INTEGER* e;
};
ASN1_SEQUENCE(RsaPublicAsn1) = {
    ASN1_SIMPLE(RsaPublicAsn1, n, ASN1_INTEGER),
    ASN1_SIMPLE(RsaPublicAsn1, e, ASN1_INTEGER),
} static_ASN1_SEQUENCE_END(RsaPublicAsn1)

// PrivateKeyInfo without attributes.
struct Pkcs8Asn1 {
  ASN1_INTEGER* version;
  X509_ALGOR* algorithm;
  ASN1_OCTET_STRING* key;
};
ASN1_SEQUENCE(Pkcs8Asn1) = {
    ASN1_SIMPLE(Pkcs8Asn1, version, ASN1_INTEGER),
    ASN1_SIMPLE(Pkcs8Asn1, algorithm, X509_ALGOR),
    ASN1_SIMPLE(Pkcs8Asn1, key, ASN1_OCTET_STRING),
} static_ASN1_SEQUENCE_END(Pkcs8Asn1)

// RSAPrivateKey of two primes.
struct RsaPrivateAsn1 {
  ASN1_INTEGER* version;
  ASN1_INTEGER* n;
  ASN1_INTEGER* e;
  ASN1_INTEGER* d;
  ASN1_INTEGER* p;
  ASN1_INTEGER* q;
  ASN1_INTEGER* dp;
  ASN1_INTEGER* dq;
  ASN1_INTEGER* qinv;
};
ASN1_SEQUENCE(RsaPrivateAsn1) = {
    ASN1_SIMPLE(RsaPrivateAsn1, version, ASN1_INTEGER), ASN1_SIMPLE(RsaPrivateAsn1, n, ASN1_INTEGER),
    ASN1_SIMPLE(RsaPrivateAsn1, e, ASN1_INTEGER),       ASN1_SIMPLE(RsaPrivateAsn1, d, ASN1_INTEGER),
    ASN1_SIMPLE(RsaPrivateAsn1, p, ASN1_INTEGER),       ASN1_SIMPLE(RsaPrivateAsn1, q, ASN1_INTEGER),
    ASN1_SIMPLE(RsaPrivateAsn1, dp, ASN1_INTEGER),      ASN1_SIMPLE(RsaPrivateAsn1, dq, ASN1_INTEGER),
    ASN1_SIMPLE(RsaPrivateAsn1, qinv, ASN1_INTEGER),
} static_ASN1_SEQUENCE_END(RsaPrivateAsn1)

// Owns a value of one of the structures above. Secret ones have their
// strings wiped before they are freed.
template <typename T>
class Asn1Value {
 public:
  Asn1Value(T* v, const ASN1_ITEM* item) : v_(v), item_(item) {}
  Asn1Value(Asn1Value&& other) noexcept : v_(std::exchange(other.v_, nullptr)), item_(other.item_) {}
  Asn1Value& operator=(Asn1Value&&) = delete;
  ~Asn1Value() {
    if (v_ == nullptr) return;
    if constexpr (std::is_same_v<T, RsaPrivateAsn1>) {
      for (ASN1_INTEGER* i : {v_->version, v_->n, v_->e, v_->d, v_->p, v_->q, v_->dp, v_->dq, v_->qinv}) Wipe(i);
    } else if constexpr (std::is_same_v<T, Pkcs8Asn1>) {
      Wipe(v_->key);
    }
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(v_), item_);
  }
  T* get() const { return v_; }
  const ASN1_ITEM* item() const { return item_; }
  T* operator->() const { return v_; }
  explicit operator bool() const { return v_ != nullptr; }

  // True when OpenSSL writes the value as exactly `der`: the input was in
  // the one DER form of what it holds.
  bool EncodesTo(ByteView der) const {
    const auto* value = reinterpret_cast<const ASN1_VALUE*>(v_);
    const int len = ASN1_item_i2d(value, nullptr, item_);
    if (len < 0 || static_cast<std::size_t>(len) != der.size()) return false;
    SecureBytes out(der.size());
    unsigned char* p = out.data();
    return ASN1_item_i2d(value, &p, item_) == len && CRYPTO_memcmp(out.data(), der.data(), der.size()) == 0;
  }

 private:
  static void Wipe(ASN1_STRING* s) {
    if (s != nullptr && ASN1_STRING_length(s) > 0) OPENSSL_cleanse(s->data, static_cast<std::size_t>(s->length));
  }
  T* v_;
  const ASN1_ITEM* item_;
};

// `der` read as T, which must take all of it.
template <typename T>
Asn1Value<T> Decode(ByteView der, const ASN1_ITEM* item) {
  if (der.size() > static_cast<std::size_t>(LONG_MAX)) return {nullptr, item};
  const unsigned char* p = der.data();
  Asn1Value<T> v(reinterpret_cast<T*>(ASN1_item_d2i(nullptr, &p, static_cast<long>(der.size()), item)), item);
  if (v && p != der.data() + der.size()) return {nullptr, item};
  return v;
}

// A positive INTEGER whose value has no leading zero octet (so not zero).
bool IsPositive(const ASN1_INTEGER* i) {
  return ASN1_STRING_type(i) == V_ASN1_INTEGER && ASN1_STRING_length(i) > 0 && ASN1_STRING_get0_data(i)[0] != 0;
}

bool IsZero(const ASN1_INTEGER* i) {
  std::int64_t v = 0;
  return ASN1_INTEGER_get_int64(&v, i) == 1 && v == 0;
}

// rsaEncryption with NULL parameters.
bool IsRsaAlgorithm(const X509_ALGOR* alg) {
  const ASN1_OBJECT* oid = nullptr;
  int paramType = V_ASN1_UNDEF;
  X509_ALGOR_get0(&oid, &paramType, nullptr, alg);
  return OBJ_obj2nid(oid) == NID_rsaEncryption && paramType == V_ASN1_NULL;
}

// In both canonical forms the key's integers close the encoding, one after
// the other. Points each part at its value inside `der`, from the last one
// back; `der` is known to be OpenSSL's own encoding of them.
bool PlaceParts(ByteView der, std::span<const ASN1_INTEGER* const> ints, RsaParts& parts) {
  std::size_t end = der.size();
  for (std::size_t i = ints.size(); i-- > 0;) {
    if (!IsPositive(ints[i])) return false;
    const int element = i2d_ASN1_INTEGER(ints[i], nullptr);
    const auto len = static_cast<std::size_t>(ASN1_STRING_length(ints[i]));
    if (element <= 0 || static_cast<std::size_t>(element) > end || len > end) return false;
    const ByteView value = der.subspan(end - len, len);
    if (!std::equal(value.begin(), value.end(), ASN1_STRING_get0_data(ints[i]))) return false;
    parts[i] = value;
    end -= static_cast<std::size_t>(element);
  }
  return true;
}

bool ReadSpki(ByteView der, RsaParts& parts) {
  auto spki = Decode<SpkiAsn1>(der, ASN1_ITEM_rptr(SpkiAsn1));
  // The BIT STRING keeps how many bits its input left unused: none here.
  if (!spki || !IsRsaAlgorithm(spki->algorithm) || (spki->key->flags & 0x07) != 0 || !spki.EncodesTo(der))
    return false;
  const ByteView bits(ASN1_STRING_get0_data(spki->key), static_cast<std::size_t>(ASN1_STRING_length(spki->key)));
  auto key = Decode<RsaPublicAsn1>(bits, ASN1_ITEM_rptr(RsaPublicAsn1));
  if (!key || !key.EncodesTo(bits)) return false;
  const ASN1_INTEGER* ints[] = {key->n, key->e};
  return PlaceParts(der, ints, parts);
}

bool ReadPkcs8(ByteView der, RsaParts& parts) {
  auto info = Decode<Pkcs8Asn1>(der, ASN1_ITEM_rptr(Pkcs8Asn1));
  if (!info || !IsZero(info->version) || !IsRsaAlgorithm(info->algorithm) || !info.EncodesTo(der)) return false;
  const ByteView octets(ASN1_STRING_get0_data(info->key), static_cast<std::size_t>(ASN1_STRING_length(info->key)));
  auto key = Decode<RsaPrivateAsn1>(octets, ASN1_ITEM_rptr(RsaPrivateAsn1));
  if (!key || !IsZero(key->version) || !key.EncodesTo(octets)) return false;
  const ASN1_INTEGER* ints[] = {key->n, key->e, key->d, key->p, key->q, key->dp, key->dq, key->qinv};
  return PlaceParts(der, ints, parts);
}

// A new value of T, its fields made empty.
template <typename T>
Asn1Value<T> New(const ASN1_ITEM* item) {
  return {reinterpret_cast<T*>(ASN1_item_new(item)), item};
}

bool SetString(ASN1_STRING* s, ByteView bytes) {
  return bytes.size() <= static_cast<std::size_t>(INT_MAX) &&
         ASN1_STRING_set(s, bytes.data(), static_cast<int>(bytes.size())) == 1;
}

// OpenSSL's encoding of `v`; empty if it cannot write it.
template <typename T>
Bytes Encode(const Asn1Value<T>& v) {
  const auto* value = reinterpret_cast<const ASN1_VALUE*>(v.get());
  const int len = ASN1_item_i2d(value, nullptr, v.item());
  if (len <= 0) return {};
  Bytes out(static_cast<std::size_t>(len));
  unsigned char* p = out.data();
  if (ASN1_item_i2d(value, &p, v.item()) != len) return {};
  return out;
}

Bytes WriteSpki(ByteView n, ByteView e) {
  auto key = New<RsaPublicAsn1>(ASN1_ITEM_rptr(RsaPublicAsn1));
  if (!key || !SetString(key->n, n) || !SetString(key->e, e)) return {};
  const Bytes keyDer = Encode(key);
  auto spki = New<SpkiAsn1>(ASN1_ITEM_rptr(SpkiAsn1));
  if (keyDer.empty() || !spki ||
      X509_ALGOR_set0(spki->algorithm, OBJ_nid2obj(NID_rsaEncryption), V_ASN1_NULL, nullptr) != 1 ||
      !SetString(spki->key, keyDer))
    return {};
  // Whole octets: no unused bits.
  spki->key->flags = (spki->key->flags & ~0x07L) | ASN1_STRING_FLAG_BITS_LEFT;
  return Encode(spki);
}

// A reusable context for EVP_PKEY_fromdata on RSA keys, one per thread.
class FromData {
 public:
  FromData() : ctx_(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) {
    if (ctx_ != nullptr && EVP_PKEY_fromdata_init(ctx_) != 1) {
      EVP_PKEY_CTX_free(ctx_);
      ctx_ = nullptr;
    }
  }
  FromData(const FromData&) = delete;
  FromData& operator=(const FromData&) = delete;
  ~FromData() { EVP_PKEY_CTX_free(ctx_); }
  EVP_PKEY_CTX* get() const { return ctx_; }

 private:
  EVP_PKEY_CTX* ctx_;
};

}  // namespace

// OpenSSL's ASN.1 code leaves its complaints about input it refuses on the
// error queue; these readers only answer yes or no.
bool ReadCanonicalSpki(ByteView der, RsaParts& parts) {
  ERR_set_mark();
  const bool ok = ReadSpki(der, parts);
  ERR_pop_to_mark();
  return ok;
}

bool ReadCanonicalPkcs8(ByteView der, RsaParts& parts) {
  ERR_set_mark();
  const bool ok = ReadPkcs8(der, parts);
  ERR_pop_to_mark();
  return ok;
}

Bytes CanonicalSpki(ByteView n, ByteView e) {
  ERR_set_mark();
  Bytes out = WriteSpki(n, e);
  ERR_pop_to_mark();
  return out;
}

PKeyPtr RsaKeyFromParts(const RsaParts& parts, bool withPrivate) {
  static constexpr const char* kNames[kRsaParts] = {
      OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,         OSSL_PKEY_PARAM_RSA_D,
      OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,   OSSL_PKEY_PARAM_RSA_EXPONENT1,
      OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1,
  };
  thread_local FromData fromData;
  if (fromData.get() == nullptr) return nullptr;
  const std::size_t count = withPrivate ? std::size_t{kRsaParts} : std::size_t{2};

  // OpenSSL takes the integers in native byte order.
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) total += parts[i].size();
  SecureBytes native(total);
  OSSL_PARAM params[kRsaParts + 1];
  std::size_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) {
    std::uint8_t* dst = native.data() + offset;
    if constexpr (std::endian::native == std::endian::little) {
      std::reverse_copy(parts[i].begin(), parts[i].end(), dst);
    } else {
      std::copy(parts[i].begin(), parts[i].end(), dst);
    }
    params[i] = OSSL_PARAM_construct_BN(kNames[i], dst, parts[i].size());
    offset += parts[i].size();
  }
  params[count] = OSSL_PARAM_construct_end();

  ERR_set_mark();
  EVP_PKEY* raw = nullptr;
  const int ok =
      EVP_PKEY_fromdata(fromData.get(), &raw, withPrivate ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params);
  ERR_pop_to_mark();
  PKeyPtr key(raw);
  if (ok != 1) return nullptr;
  return key;
}

}  // namespace morva::asymkey::detail
