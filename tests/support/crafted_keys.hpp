// RSA "key pairs" that must never be used, built with OpenSSL from explicit
// numbers: exponent 1, halves that do not match, another key's modulus,
// sizes the library does not support, all zeros. Each comes in the two DER
// forms a caller can hand over (PKCS#1 and PKCS#8).
#pragma once

#include <string>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "utils/bytes.hpp"

namespace morva::testing {

struct CraftedKey {
  std::string Name;
  Bytes Pkcs1;  // RSAPrivateKey DER
  Bytes Pkcs8;  // PrivateKeyInfo DER
  // The code asymkey::PrivateKey::CheckPair refuses it with: a size error,
  // or "" for its plain error; Decodes is false when reading it already fails.
  std::string Code;
  bool Decodes = true;

  // Standard padded base64 of the PKCS#8 DER: the private-key text.
  std::string Text() const;
  std::string Pkcs1Text() const;
};

// Every crafted key (made once per test program).
const std::vector<CraftedKey>& CraftedBadKeys();

// A sound 1024-bit pair with public exponent 3: odd and at least 3, accepted.
const asymkey::PrivateKey& KeyWithExponent3();

}  // namespace morva::testing
