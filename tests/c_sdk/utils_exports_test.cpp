// The private-key text exports against the key code they stand on.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "asymkey/asymkey.hpp"
#include "morva.h"
#include "utils/encoding.hpp"

namespace morva::c_sdk {
namespace {

struct Converted {
  int rc = 0;
  std::string text;
  std::string code;
  std::string details;
};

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
  const Bytes publicDer = key->Public().EncodePKCS1DER();
  const std::string publicPkcs1 = utils::Base64Encode(publicDer);

  struct Case {
    const char* name;
    const char* input;
    const char* detailsStart;
  };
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
    char* out = reinterpret_cast<char*>(0x1);
    MorvaError* e = nullptr;
    EXPECT_EQ(MorvaUtils_PKCS1DERtoPKCS8(tc.input, &out, &e), -1);
    EXPECT_EQ(out, reinterpret_cast<char*>(0x1));  // no result on failure
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->Code, "OTHER_ERROR");
    EXPECT_EQ(std::string(e->Details).rfind(tc.detailsStart, 0), 0u) << e->Details;
    MorvaError_Free(e);
  }
}

}  // namespace
}  // namespace morva::c_sdk
