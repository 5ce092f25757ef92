// RSA "key pairs" that must never be used, built with OpenSSL from explicit
// numbers: exponent 1, halves that do not match, another key's modulus,
// sizes the library does not support, all zeros, exponents whose public
// operations OpenSSL refuses, bytes the readers would drop. Each comes in the
// two DER forms a caller can hand over (PKCS#1 and PKCS#8), and names the
// reason it is refused, so that a row fails when the check meant for it is
// gone even if another one still refuses the key.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "utils/bytes.hpp"

namespace morva::testing {

struct CraftedKey {
  std::string Name;
  Bytes Pkcs1;  // RSAPrivateKey DER
  Bytes Pkcs8;  // PrivateKeyInfo DER
  // false when reading either form already fails, with Reason in its text.
  bool Decodes = true;
  // The code asymkey::PrivateKey::CheckPair refuses it with: a size error,
  // or "" for its plain error.
  std::string Code;
  // A distinctive part of the text of the refusal, whatever the key is used
  // for; empty when the key is whole and only the proof of its use fails
  // (ReasonFor).
  std::string Reason;

  // What the refusal of the key used as `role` says: Reason, or the proof
  // that fails (the encryption proof comes first when both are made).
  std::string ReasonFor(asymkey::KeyRole role) const;
  // Standard padded base64 of the PKCS#8 DER: the private-key text.
  std::string Text() const;
  std::string Pkcs1Text() const;
};

// Every crafted key (made once per test program; a 4096-bit key among them
// takes a few seconds).
const std::vector<CraftedKey>& CraftedBadKeys();

// The three uses CheckPair proves.
inline constexpr asymkey::KeyRole kKeyRoles[] = {asymkey::KeyRole::Encryption, asymkey::KeyRole::Signing,
                                                 asymkey::KeyRole::Both};

// Whether `err` is the refusal CheckPair makes of `crafted` (a row that
// decodes) used as `role`: the row's code, or the plain error naming the
// refused pair when it has none, and the row's reason in its text.
::testing::AssertionResult IsRefusalOf(const Error& err, const CraftedKey& crafted, asymkey::KeyRole role);
template <class R>
::testing::AssertionResult IsRefusalOf(const R& result, const CraftedKey& crafted, asymkey::KeyRole role) {
  if (result) return ::testing::AssertionFailure() << "the key was taken";
  return IsRefusalOf(result.error(), crafted, role);
}

// `key` with its private exponent off by two: the public half of `key`, with
// a private half that does not match it (refused as "private exponent off by
// two" is).
CraftedKey WithDamagedPrivateHalf(const asymkey::PrivateKey& key);

// A sound 1024-bit pair with public exponent 3: odd and at least 3, accepted.
const asymkey::PrivateKey& KeyWithExponent3();

// A sound pair with `key`'s modulus and another small odd public exponent
// (the first of 3, 5, 7, ... prime to lambda(n)): the same key under another
// public half, which CheckPair accepts.
asymkey::PrivateKey WithOtherExponent(const asymkey::PrivateKey& key);

}  // namespace morva::testing
