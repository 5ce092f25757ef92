// The quick road for reading RSA keys: SubjectPublicKeyInfo and PKCS#8 in
// the one DER form OpenSSL itself writes (rsaEncryption with NULL
// parameters, minimal lengths and integers, two primes, no attributes).
//
// The input is read with OpenSSL's ASN.1 code (no decoder) and taken only
// when OpenSSL writes what it read as exactly the same bytes: then the input
// already is the key's canonical encoding, kept as it is (and hashed) instead
// of being written again, and the key is made from its integers with a
// per-thread EVP_PKEY_fromdata context. Anything else (other encodings, other key types, PKCS#1, trailing
// bytes, after the key or after the RSAPrivateKey inside its OCTET STRING,
// multi-prime keys) is left to the general readers in asymkey.cpp, which say
// what is wrong with it. Internal to the component.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <memory>

#include "utils/bytes.hpp"

namespace morva::asymkey::detail {

struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

// The integers of an RSA key, each the big-endian magnitude of a positive
// INTEGER (no sign octet), pointing into the DER they were read from. A
// public key has only N and E.
enum RsaPart : std::size_t { kRsaN, kRsaE, kRsaD, kRsaP, kRsaQ, kRsaDP, kRsaDQ, kRsaQInv, kRsaParts };
using RsaParts = std::array<ByteView, kRsaParts>;

// True when `der` is exactly a SubjectPublicKeyInfo of an RSA key in the
// canonical form; fills N and E.
bool ReadCanonicalSpki(ByteView der, RsaParts& parts);
// True when `der` is exactly a PKCS#8 PrivateKeyInfo of a two-prime RSA key
// in the canonical form, its OCTET STRING exactly the RSAPrivateKey; fills
// every part.
bool ReadCanonicalPkcs8(ByteView der, RsaParts& parts);

// The canonical SubjectPublicKeyInfo of the public key (n, e), given as
// magnitudes without leading zero octets. Empty if OpenSSL cannot write it.
Bytes CanonicalSpki(ByteView n, ByteView e);

// A key from its parts: public only (N, E) or the whole private key. Null if
// OpenSSL refuses them. OpenSSL's error queue is left as it was.
PKeyPtr RsaKeyFromParts(const RsaParts& parts, bool withPrivate);

}  // namespace morva::asymkey::detail
