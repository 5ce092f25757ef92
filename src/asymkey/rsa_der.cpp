#include "asymkey/rsa_der.hpp"

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/params.h>

#include <algorithm>
#include <bit>
#include <cstdint>

namespace morva::asymkey::detail {
namespace {

constexpr std::uint8_t kTagInteger = 0x02;
constexpr std::uint8_t kTagBitString = 0x03;
constexpr std::uint8_t kTagOctetString = 0x04;
constexpr std::uint8_t kTagSequence = 0x30;

// AlgorithmIdentifier { rsaEncryption, NULL }.
constexpr std::uint8_t kRsaAlgorithm[] = {0x30, 0x0D, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86,
                                          0xF7, 0x0D, 0x01, 0x01, 0x01, 0x05, 0x00};
// INTEGER 0: the version of PrivateKeyInfo and of a two-prime RSAPrivateKey.
constexpr std::uint8_t kVersion0[] = {0x02, 0x01, 0x00};

// Reads DER elements in order, accepting only the minimal length forms.
class DerReader {
 public:
  explicit DerReader(ByteView in) : in_(in) {}

  bool AtEnd() const { return in_.empty(); }

  // The contents of the next element, which must have `tag`.
  bool Element(std::uint8_t tag, ByteView& contents) {
    if (in_.size() < 2 || in_[0] != tag) return false;
    std::size_t len = in_[1];
    std::size_t header = 2;
    if (len >= 0x80) {
      const std::size_t octets = len & 0x7F;
      if (octets == 0 || octets > 3 || in_.size() < 2 + octets) return false;
      // Minimal: the long form only from 128 on, without leading zero octets.
      if (in_[2] == 0) return false;
      len = 0;
      for (std::size_t i = 0; i < octets; ++i) len = len << 8 | in_[2 + i];
      if (len < 0x80) return false;
      header += octets;
    }
    if (in_.size() - header < len) return false;
    contents = in_.subspan(header, len);
    in_ = in_.subspan(header + len);
    return true;
  }

  // A positive INTEGER in minimal form; `magnitude` gets it without its sign
  // octet (never empty, never starting with a zero octet).
  bool PositiveInteger(ByteView& magnitude) {
    ByteView c;
    if (!Element(kTagInteger, c) || c.empty()) return false;
    if (c[0] == 0x00) {
      if (c.size() < 2 || c[1] < 0x80) return false;
      magnitude = c.subspan(1);
    } else {
      if (c[0] >= 0x80) return false;
      magnitude = c;
    }
    return true;
  }

  // The next bytes, exactly.
  bool Literal(ByteView bytes) {
    if (in_.size() < bytes.size() || !std::equal(bytes.begin(), bytes.end(), in_.begin())) return false;
    in_ = in_.subspan(bytes.size());
    return true;
  }

 private:
  ByteView in_;
};

// The single element of `in`, which must have `tag` and fill it exactly.
bool Only(ByteView in, std::uint8_t tag, ByteView& contents) {
  DerReader r(in);
  return r.Element(tag, contents) && r.AtEnd();
}

void PutHeader(Bytes& out, std::uint8_t tag, std::size_t len) {
  out.push_back(tag);
  if (len < 0x80) {
    out.push_back(static_cast<std::uint8_t>(len));
    return;
  }
  const int octets = len > 0xFFFF ? 3 : len > 0xFF ? 2 : 1;
  out.push_back(static_cast<std::uint8_t>(0x80 | octets));
  for (int i = octets - 1; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(len >> (8 * i)));
}

std::size_t HeaderSize(std::size_t len) { return len < 0x80 ? 2 : len <= 0xFF ? 3 : len <= 0xFFFF ? 4 : 5; }

// An INTEGER element for a magnitude without leading zero octets.
std::size_t IntegerContentSize(ByteView magnitude) {
  return magnitude.size() + ((magnitude.empty() || (magnitude[0] & 0x80) != 0) ? 1 : 0);
}
void PutInteger(Bytes& out, ByteView magnitude) {
  const std::size_t len = IntegerContentSize(magnitude);
  PutHeader(out, kTagInteger, len);
  if (len > magnitude.size()) out.push_back(0x00);
  out.insert(out.end(), magnitude.begin(), magnitude.end());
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

bool ReadCanonicalSpki(ByteView der, RsaParts& parts) {
  ByteView spki, bits, key;
  if (!Only(der, kTagSequence, spki)) return false;
  DerReader r(spki);
  if (!r.Literal(kRsaAlgorithm) || !r.Element(kTagBitString, bits) || !r.AtEnd()) return false;
  if (bits.empty() || bits[0] != 0x00) return false;  // no unused bits
  if (!Only(bits.subspan(1), kTagSequence, key)) return false;
  DerReader k(key);
  return k.PositiveInteger(parts[kRsaN]) && k.PositiveInteger(parts[kRsaE]) && k.AtEnd();
}

bool ReadCanonicalPkcs8(ByteView der, RsaParts& parts) {
  ByteView info, octets, key;
  if (!Only(der, kTagSequence, info)) return false;
  DerReader r(info);
  if (!r.Literal(kVersion0) || !r.Literal(kRsaAlgorithm) || !r.Element(kTagOctetString, octets) || !r.AtEnd())
    return false;
  if (!Only(octets, kTagSequence, key)) return false;
  DerReader k(key);
  if (!k.Literal(kVersion0)) return false;
  for (ByteView& part : parts) {
    if (!k.PositiveInteger(part)) return false;
  }
  return k.AtEnd();
}

Bytes CanonicalSpki(ByteView n, ByteView e) {
  const std::size_t nLen = IntegerContentSize(n), eLen = IntegerContentSize(e);
  const std::size_t keyLen = HeaderSize(nLen) + nLen + HeaderSize(eLen) + eLen;
  const std::size_t bitsLen = 1 + HeaderSize(keyLen) + keyLen;
  const std::size_t spkiLen = sizeof kRsaAlgorithm + HeaderSize(bitsLen) + bitsLen;
  Bytes out;
  out.reserve(HeaderSize(spkiLen) + spkiLen);
  PutHeader(out, kTagSequence, spkiLen);
  out.insert(out.end(), std::begin(kRsaAlgorithm), std::end(kRsaAlgorithm));
  PutHeader(out, kTagBitString, bitsLen);
  out.push_back(0x00);
  PutHeader(out, kTagSequence, keyLen);
  PutInteger(out, n);
  PutInteger(out, e);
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
