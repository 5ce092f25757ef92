// The private-key text exports against the key code they stand on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "c_sdk/c_instance.hpp"
#include "morva.h"
#include "support/crafted_keys.hpp"
#include "utils/encoding.hpp"

namespace morva::c_sdk {
namespace {

// Copies the outcome of one conversion into owned strings, so tests compare it after the C buffers
// are freed; text stays empty when no result was written, and code and details stay empty when no
// error was.
struct Converted {
  int rc = 0;
  std::string text;
  std::string code;
  std::string details;
};

// Calls the export once, copies whatever it wrote, then frees the result with std::free and the
// error with MorvaError_Free; both start null, so an output that was never written is freed as
// null.
Converted Convert(const char* pkcs1) {
  char* out = nullptr;
  MorvaError* err = nullptr;
  Converted c;
  c.rc = MorvaUtils_PKCS1DERtoPKCS8(pkcs1, &out, &err);
  if (out != nullptr) c.text = out;
  if (err != nullptr) {
    c.code = err->Code;
    c.details = err->Details;
  }
  std::free(out);
  MorvaError_Free(err);
  return c;
}

// The generated key text is parsed, re-encoded as PKCS#1 DER in Base64, and converted back; the
// result must equal the generated text byte for byte.
TEST(PKCS1DERtoPKCS8, GivesBackTheTextOfTheSameKey) {
  char* generated = nullptr;
  MorvaError* err = nullptr;
  ASSERT_EQ(MorvaUtils_GeneratePrivateKey(1024, &generated, &err), 0);
  const std::string text = generated;
  std::free(generated);
  auto key = asymkey::PrivateKeyFromB64(text);
  ASSERT_TRUE(key);
  const SecureBytes der = key->EncodePKCS1DER();
  const std::string pkcs1 = utils::Base64Encode(ByteView(der.data(), der.size()));

  const Converted c = Convert(pkcs1.c_str());
  ASSERT_EQ(c.rc, 0) << c.details;
  EXPECT_EQ(c.text, text);
  // Accepted back as a key, with the same public half.
  auto back = asymkey::PrivateKeyFromB64(c.text);
  ASSERT_TRUE(back);
  // Equal public-key hashes show that both texts hold the same pair, beyond the text comparison.
  EXPECT_EQ(back->Public().GetHash(), key->Public().GetHash());
}

TEST(PKCS1DERtoPKCS8, RefusesWhatIsNotAKey) {
  char* generated = nullptr;
  MorvaError* err = nullptr;
  ASSERT_EQ(MorvaUtils_GeneratePrivateKey(1024, &generated, &err), 0);
  const std::string pkcs8 = generated;  // a key, but PKCS#8, not PKCS#1
  std::free(generated);
  auto key = asymkey::PrivateKeyFromB64(pkcs8);
  ASSERT_TRUE(key);
  // The public half of the same key in PKCS#1, a well-formed input of the wrong kind.
  const Bytes publicDer = key->Public().EncodePKCS1DER();
  const std::string publicPkcs1 = utils::Base64Encode(publicDer);

  struct Case {
    const char* name;
    const char* input;
    const char* detailsStart;
  };
  // detailsStart is a prefix of the details: rows that fail Base64 decoding get the decoder's
  // text, and rows that decode to anything but a PKCS#1 private key get the parser's. A NULL input
  // is read as empty text and so reaches the parser.
  const Case cases[] = {
      {"not base64", "not base64!", "illegal base64 data at input byte"},
      {"three bytes", "QUJD", "asymkey: cannot parse PKCS#1 RSAPrivateKey"},
      {"missing padding", "QUI", "illegal base64 data at input byte"},
      {"URL alphabet", "-_-_", "illegal base64 data at input byte"},
      {"NULL as empty", nullptr, "asymkey: cannot parse PKCS#1 RSAPrivateKey"},
      {"base64, not a key", "AAAA", "asymkey: cannot parse PKCS#1 RSAPrivateKey"},
      {"a PKCS#8 key", pkcs8.c_str(), "asymkey: cannot parse PKCS#1 RSAPrivateKey"},
      {"a PKCS#1 public key", publicPkcs1.c_str(), "asymkey: cannot parse PKCS#1 RSAPrivateKey"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Preset to a non-null value that is only compared and never freed, so any write on failure
    // shows.
    char* out = reinterpret_cast<char*>(0x1);
    MorvaError* e = nullptr;
    EXPECT_EQ(MorvaUtils_PKCS1DERtoPKCS8(tc.input, &out, &e), -1);
    EXPECT_EQ(out, reinterpret_cast<char*>(0x1));  // no result on failure
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->Code, "OTHER_ERROR");
    // rfind with start position 0 is a prefix test: it returns 0 only when the details begin with
    // detailsStart.
    EXPECT_EQ(std::string(e->Details).rfind(tc.detailsStart, 0), 0u) << e->Details;
    MorvaError_Free(e);
  }
}

// A PKCS#1 key that reads but is not a usable pair is not converted, for the
// reason of its row (both proofs are made: what the text will be used for
// is not known); one that does not read is refused by the reader.
TEST(PKCS1DERtoPKCS8, RefusesKeysThatAreNotUsablePairs) {
  // A row with no code of its own expects "OTHER_ERROR". Rows that decode without a code must fail
  // as a key pair mismatch, and every row's details must contain its reason for KeyRole::Both.
  for (const morva::testing::CraftedKey& crafted : morva::testing::CraftedBadKeys()) {
    SCOPED_TRACE(crafted.Name);
    const Converted c = Convert(crafted.Pkcs1Text().c_str());
    EXPECT_EQ(c.rc, -1);
    EXPECT_TRUE(c.text.empty());
    EXPECT_EQ(c.code, crafted.Code.empty() ? "OTHER_ERROR" : crafted.Code);
    if (crafted.Decodes && crafted.Code.empty()) {
      EXPECT_TRUE(c.details.starts_with(asymkey::kKeyPairMismatch)) << c.details;
    }
    EXPECT_NE(c.details.find(crafted.ReasonFor(asymkey::KeyRole::Both)), std::string::npos) << c.details;
  }
}

// Every export that takes a pre-generated pair refuses one that is not a
// usable pair with "C_INVALID_PREGENERATED_KEY", naming the bad key and the
// reason of its row, and a text that is not a key with the reader's error,
// before anything else (here: before the account the instance lacks is
// asked for).
TEST(PreGeneratedKeys, UnusablePairsAreRefusedByEveryExport) {
  // A fresh in-memory instance, a good generated key for the role not under test, an empty string
  // array used as both member lists of CreateGroup, and a fixed group id for RenewGroupKey.
  MorvaSdk* sdk = testing::OpenMemoryInstance();
  ASSERT_NE(sdk, nullptr);
  char* generated = nullptr;
  MorvaError* err = nullptr;
  ASSERT_EQ(MorvaUtils_GeneratePrivateKey(1024, &generated, &err), 0);
  const std::string good = generated;
  std::free(generated);
  MorvaStringArray* ids = MorvaStringArray_New();
  const char* const group = "00000000-0000-4000-8000-000000000002";

  for (const morva::testing::CraftedKey& crafted : morva::testing::CraftedBadKeys()) {
    const std::string bad = crafted.Text();
    // Each bad key is tried in both positions, with the good key in the other, so the error must
    // name the right role.
    for (const asymkey::KeyRole role : {asymkey::KeyRole::Encryption, asymkey::KeyRole::Signing}) {
      const bool badIsEncryption = role == asymkey::KeyRole::Encryption;
      SCOPED_TRACE(crafted.Name + (badIsEncryption ? ", encryption key" : ", signing key"));
      const char* enc = badIsEncryption ? bad.c_str() : good.c_str();
      const char* sig = badIsEncryption ? good.c_str() : bad.c_str();
      unsigned char* prepared = nullptr;
      int preparedLen = 0;
      MorvaAccountInfo* info = nullptr;
      MorvaCreateSubIdentityResponse* sub = nullptr;
      char* groupId = nullptr;
      // Rows capture everything by reference; prepared, preparedLen, info, sub and groupId are
      // outputs the calls receive.
      std::vector<std::pair<const char*, std::function<int(MorvaError**)>>> calls = {
          {"CreateAccount", [&](MorvaError** e) { return MorvaSdk_CreateAccount(sdk, "n", "d", "a.b.c", 0, enc, sig, &info, e); }},
          {"PrepareRenew", [&](MorvaError** e) { return MorvaSdk_PrepareRenew(sdk, enc, sig, &prepared, &preparedLen, e); }},
          {"RenewKeys", [&](MorvaError** e) { return MorvaSdk_RenewKeys(sdk, 0, enc, sig, nullptr, 0, e); }},
          {"CreateSubIdentity", [&](MorvaError** e) { return MorvaSdk_CreateSubIdentity(sdk, "d", 0, enc, sig, &sub, e); }},
          {"CreateGroup", [&](MorvaError** e) { return MorvaSdk_CreateGroup(sdk, "g", ids, ids, enc, sig, &groupId, e); }},
          {"RenewGroupKey", [&](MorvaError** e) { return MorvaSdk_RenewGroupKey(sdk, group, enc, sig, e); }},
      };
      for (auto& [name, call] : calls) {
        SCOPED_TRACE(name);
        MorvaError* e = nullptr;
        EXPECT_EQ(call(&e), -1);
        ASSERT_NE(e, nullptr);
        const std::string details = e->Details;
        // A bad key that still decodes gives "C_INVALID_PREGENERATED_KEY", with details that start
        // by naming the role and contain the row's code, or kKeyPairMismatch when the row has
        // none. A key that does not decode keeps the reader's "OTHER_ERROR".
        if (crafted.Decodes) {
          EXPECT_STREQ(e->Code, "C_INVALID_PREGENERATED_KEY");
          EXPECT_TRUE(details.starts_with(badIsEncryption ? "the encryption key: " : "the signing key: ")) << details;
          EXPECT_NE(details.find(crafted.Code.empty() ? std::string(asymkey::kKeyPairMismatch) : crafted.Code),
                    std::string::npos)
              << details;
        } else {
          EXPECT_STREQ(e->Code, "OTHER_ERROR");
        }
        EXPECT_NE(details.find(crafted.ReasonFor(role)), std::string::npos) << details;
        MorvaError_Free(e);
      }
      // These outputs started null and must still be null after all six calls were refused.
      EXPECT_EQ(prepared, nullptr);
      EXPECT_EQ(info, nullptr);
      EXPECT_EQ(sub, nullptr);
      EXPECT_EQ(groupId, nullptr);
    }
  }
  MorvaStringArray_Free(ids);
  EXPECT_EQ(MorvaSdk_Close(sdk, &err), 0);
}

}  // namespace
}  // namespace morva::c_sdk
