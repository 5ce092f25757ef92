// The password plugin's local pieces: scrypt with its cost parameters, NFKC,
// the two derivations and the raw storage key check.
#include <gtest/gtest.h>

#include <string>

#include "utils/encoding.hpp"
#include "vesk_password/kdf.hpp"
#include "vesk_password/vesk_password.hpp"

namespace morva::vesk_password {
namespace {

// HexEncode must give lower case for the comparison with the published vector below to hold.
std::string Hex(ByteView b) { return utils::HexEncode(b); }

TEST(Scrypt, MatchesTheStandardVectorForItsCostParameters) {
  // The published scrypt vector for N = 16384, r = 8, p = 1, 64 bytes.
  auto out = Scrypt(AsBytes("pleaseletmein"), AsBytes("SodiumChloride"));
  // Scrypt returns a Result, so its error text is printed when it fails.
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(Hex(*out),
            "7023bdcb3afd7348461c06cd81fd38ebfda8fbba904f8e3ea9b543f6545da1f2"
            "d5432955613f0fcf62d49705242a9af9e61e85dc0d651e40dfcf017b45575887");
}

// NFKC returns a Result. Each row's output must equal the listed UTF-8 bytes, and ill-formed input
// is an error, not altered text.
TEST(NFKC, NormalisesCompatibilityAndCompositionAndRefusesIllFormedText) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"\xef\xac\x81ve", "five"},          // ligature fi
      {"A\xcc\x8a", "\xc3\x85"},           // A + combining ring -> A with ring
      {"\xe2\x85\xa0\xe2\x85\xa1", "III"},  // Roman numerals one and two
      {"\xef\xbc\xa1", "A"},               // full-width A
      {"plain ascii", "plain ascii"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto got = NFKC(c.in);
    ASSERT_TRUE(got) << c.in;
    EXPECT_EQ(std::string(got->begin(), got->end()), c.out) << c.in;
  }
  EXPECT_FALSE(NFKC("\xff\xfe"));
  // The explicit length ends the text on a lead byte, so the two-byte sequence is cut short.
  EXPECT_FALSE(NFKC(std::string_view("a\xc3", 2)));
}

TEST(DeriveSecret, IsHexOfTheScryptOfTheNormalisedInputsAndDependsOnEach) {
  // The secret is the hex of Scrypt with the password as input and, as salt, the fixed text, app
  // id and user id joined by '|'.
  auto secret = deriveSecret("app", "user", "pw");
  ASSERT_TRUE(secret);
  auto direct = Scrypt(AsBytes("pw"), AsBytes("kdfsalt-blue-pine|app|user"));
  ASSERT_TRUE(direct);
  EXPECT_EQ(std::string(secret->begin(), secret->end()), Hex(*direct));
  // 64 bytes of scrypt output become 128 hex characters.
  EXPECT_EQ(secret->size(), 128u);

  // Normalised forms give the same secret; each input changes it.
  auto ligature = deriveSecret("app", "user", "\xef\xac\x81");
  auto plain = deriveSecret("app", "user", "fi");
  ASSERT_TRUE(ligature && plain);
  // The password is normalised before hashing, so the ligature and its plain letters give one
  // secret.
  EXPECT_EQ(*ligature, *plain);
  for (auto other : {deriveSecret("app2", "user", "pw"), deriveSecret("app", "user2", "pw"),
                     deriveSecret("app", "user", "pw2")}) {
    ASSERT_TRUE(other);
    EXPECT_NE(*other, *secret);
  }
  // An empty user id is used as it is.
  auto empty = deriveSecret("app", "", "pw");
  auto emptyDirect = Scrypt(AsBytes("pw"), AsBytes("kdfsalt-blue-pine|app|"));
  ASSERT_TRUE(empty && emptyDirect);
  EXPECT_EQ(std::string(empty->begin(), empty->end()), Hex(*emptyDirect));
}

// Here the salt is the kSaltSize random bytes followed by a different fixed text with app and
// user. The raw scrypt bytes are returned, not hex.
TEST(DeriveKey, PutsTheRandomSaltBeforeTheNormalisedText) {
  const Bytes salt(kSaltSize, 0xab);
  auto key = deriveKey("app", "user", "pw", salt);
  ASSERT_TRUE(key);
  Bytes fullSalt = salt;
  const std::string text = "kdfsalt-green-harbour|app|user";
  fullSalt.insert(fullSalt.end(), text.begin(), text.end());
  auto direct = Scrypt(AsBytes("pw"), fullSalt);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*key, *direct);
  // Changing only the random salt's bytes must change the key.
  auto otherSalt = deriveKey("app", "user", "pw", Bytes(kSaltSize, 0xac));
  ASSERT_TRUE(otherSalt);
  EXPECT_NE(*otherSalt, *key);
}

// A key passes when it has at least one character from the accepted class: letters, digits and the
// symbols listed as true. Spaces, tabs, '-', '`', '<', '{' and non-ASCII text do not count, so
// "-a-" passes only through its 'a'.
TEST(CheckRawStorageKeyFormat, NeedsOneCharacterOfTheClass) {
  struct Case {
    std::string key;
    bool ok;
  } cases[] = {
      {"", false},        {"-", false},       {"   ", false},    {"- -\t", false}, {"\xc3\xa9", false},
      {"a", true},        {"-a-", true},      {std::string(1000, 'a'), true},     {"=", true},
      {"@", true},        {"_", true},        {"^", true},       {"\\", true},     {"[", true},
      {".", true},        {"+", true},        {"/", true},       {"9", true},      {"`", false},
      {"<", false},       {"{", false},
  };
  for (const Case& c : cases) {
    auto checked = checkRawStorageKeyFormat(c.key);
    EXPECT_EQ(bool(checked), c.ok) << "key: " << c.key;
    if (!checked) {
      EXPECT_TRUE(checked.error().Is(ErrorInvalidRawStorageKeyFormat));
    }
  }
}

}  // namespace
}  // namespace morva::vesk_password
