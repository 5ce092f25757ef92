// Checks of refused calls, for tables of refusals: the code and a part of
// the text that says why, in one assertion that never reads the error of a
// call that succeeded.
//
//   EXPECT_TRUE(IsRefusal(groups::CreateGroup(...), "NOT_UNIQUE", "the pre-generated encryption key is"));
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "sdk/accounts/records.hpp"
#include "utils/errors.hpp"

namespace morva::testing {

// Whether `err` is coded `code` (a coded or a server error) and its text
// holds `reason`.
inline ::testing::AssertionResult IsRefusal(const Error& err, std::string_view code, std::string_view reason) {
  const std::string text = err.Text();
  const utils::MorvaError* coded = err.AsMorva();
  const utils::APIError* api = err.AsAPI();
  const std::string got = coded != nullptr ? coded->Code : api != nullptr ? api->Code : "";
  if (got != code) return ::testing::AssertionFailure() << "not coded \"" << code << "\": " << text;
  if (text.find(reason) == std::string::npos) {
    return ::testing::AssertionFailure() << "no \"" << reason << "\" in: " << text;
  }
  return ::testing::AssertionSuccess();
}
template <class R>
::testing::AssertionResult IsRefusal(const R& result, std::string_view code, std::string_view reason) {
  if (result) return ::testing::AssertionFailure() << "it was taken";
  return IsRefusal(result.error(), code, reason);
}

// A key a device holds, and how a refusal names what holds it ("this
// device's current signing key").
struct HeldKey {
  std::string Name;
  asymkey::PrivateKey Key;
  std::string What;
};

// Whether `run` (a call given a key pair) refuses, coded `code`, each held
// key as either half of a pair whose other half is `fresh`, saying "the
// <label> encryption key is <What>" (or signing), and `fresh` as both halves.
template <class Run>
::testing::AssertionResult RefusesHeldKeys(const Run& run, const std::vector<HeldKey>& held,
                                           const asymkey::PrivateKey& fresh, std::string_view code,
                                           std::string_view label) {
  auto reason = [&](std::string_view half, const std::string& what) {
    return "the " + std::string(label) + " " + std::string(half) + " key is " + what;
  };
  for (const HeldKey& h : held) {
    for (const bool encryption : {true, false}) {
      const sdk::PreGeneratedKeys pair{.EncryptionKey = encryption ? h.Key : fresh,
                                       .SigningKey = encryption ? fresh : h.Key};
      auto refused = IsRefusal(run(pair), code, reason(encryption ? "encryption" : "signing", h.What));
      if (!refused) return refused << " (" << h.Name << " as the " << (encryption ? "encryption" : "signing") << " key)";
    }
  }
  return IsRefusal(run(sdk::PreGeneratedKeys{.EncryptionKey = fresh, .SigningKey = fresh}), code,
                   "the " + std::string(label) + " encryption and signing keys are one key");
}

}  // namespace morva::testing
