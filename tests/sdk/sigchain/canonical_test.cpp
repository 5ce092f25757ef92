// The canonical JSON form of a transaction and its hash.
#include <gtest/gtest.h>

#include <limits>

#include "sdk/sigchain/sigchain.hpp"

namespace morva::sigchain {
namespace {

// A creation at position 0 with a device and an empty previous hash, used as the base of several
// tests.
Transaction creationAtZero() {
  Transaction t;
  t.Signer = {.User = "self", .DeviceId = "D"};
  t.Position = 0;
  t.CreatedAt = 1700000000;
  t.ExpireAt = 1857680000;
  t.Operation.Type = "creation";
  t.Operation.Device = SigchainDevice{.Id = "D", .EncryptionPublicKeyHash = "E", .SigningPublicKeyHash = "S"};
  return t;
}

// The expected text has object keys in sorted order at every level and no whitespace, and the
// empty previous_hash is still written. The hash is compared with a fixed value.
TEST(Canonical, CreationExampleIsByteExact) {
  auto text = CanonicalJSON(creationAtZero());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"created_at":1700000000,"expire_at":1857680000,"operation":{"device":{"encryption_pubkey_hash":"E",)"
            R"("id":"D","signing_pubkey_hash":"S"},"type":"creation"},"position":0,"previous_hash":"",)"
            R"("signer":{"device_id":"D","user":"self"}})");
  auto hash = creationAtZero().Hash();
  ASSERT_TRUE(hash);
  EXPECT_EQ(*hash, "a1f7853797e354be09f3c31ad65f07f4e9481fa5496044e0db74d78656e751ab");
}

// Object keys are sorted but the members array keeps the caller's order. An absent device is
// omitted, unset signer fields are written as empty strings, expire_at as 0, and int64 extremes in
// full.
TEST(Canonical, MembersInCallerOrderNoDeviceAndIntegerForms) {
  Transaction t;
  t.Position = std::numeric_limits<std::int64_t>::max();
  t.PreviousHash = "p";
  t.CreatedAt = -5;
  t.Operation.Type = "members";
  t.Operation.Members = std::vector<std::string>{"b", "a"};
  auto text = CanonicalJSON(t);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"created_at":-5,"expire_at":0,"operation":{"members":["b","a"],"type":"members"},)"
            R"("position":9223372036854775807,"previous_hash":"p","signer":{"device_id":"","user":""}})");
  EXPECT_EQ(*t.Hash(), "4fa95063114df6556d6083a85259a22fc9ea645f2817547c983a7beaa610872f");

  t.CreatedAt = std::numeric_limits<std::int64_t>::min();
  EXPECT_NE(CanonicalJSON(t)->find(R"("created_at":-9223372036854775808,)"), std::string::npos);
}

// An absent device leaves no key at all, while an empty one writes all three fields as empty
// strings, and empty members write []. Each form hashes differently.
TEST(Canonical, AbsentAndEmptyPartsDiffer) {
  Transaction absent = creationAtZero();
  absent.Operation.Device.reset();
  Transaction emptyDevice = absent;
  emptyDevice.Operation.Device = SigchainDevice{};
  Transaction emptyMembers = absent;
  emptyMembers.Operation.Members = std::vector<std::string>{};

  EXPECT_NE(CanonicalJSON(absent)->find(R"("operation":{"type":"creation"})"), std::string::npos);
  EXPECT_NE(CanonicalJSON(emptyDevice)
                ->find(R"("operation":{"device":{"encryption_pubkey_hash":"","id":"","signing_pubkey_hash":""},)"),
            std::string::npos);
  EXPECT_NE(CanonicalJSON(emptyMembers)->find(R"("operation":{"members":[],"type":"creation"})"), std::string::npos);
  EXPECT_NE(*absent.Hash(), *emptyDevice.Hash());
  EXPECT_NE(*absent.Hash(), *emptyMembers.Hash());
}

TEST(Canonical, Escapes) {
  struct Case {
    std::string in;
    std::string out;  // without the quotes
  } cases[] = {
      {"", ""},
      {"plain text 123", "plain text 123"},
      {"a\"b", "a\\\"b"},
      {"a\\b", "a\\\\b"},
      {"/+<>&=%", "/+<>&=%"},
      {"\x08\x09\x0a\x0c\x0d", "\\b\\t\\n\\f\\r"},
      {std::string("\x00", 1), "\\u0000"},
      {"\x01\x0b\x0e\x1f", "\\u0001\\u000B\\u000E\\u001F"},
      {"\x7f", "\x7f"},
      {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"},                    // é
      {"\xe2\x82\xac", "\xe2\x82\xac"},                              // €
      {"\xef\xbf\xbf", "\xef\xbf\xbf"},                              // U+FFFF
      {"\xed\x9f\xbf", "\xed\x9f\xbf"},                              // U+D7FF, just below the surrogates
      {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},                      // U+1F600
      {"\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},                      // U+10FFFF
      {"\xed\xa0\x80", "\\uD800"},                                   // lone high surrogate
      {"x\xed\xa0\x80y", "x\\uD800y"},
      {"\xed\xa0\x80\xed\xb0\x80", "\\uD800\\uDC00"},                // high then low
      {"\xed\xaf\xbf\xed\xbf\xbf", "\\uDBFF\\uDFFF"},
      {"\xed\xa0\x80\xed\xa0\x81\xed\xb0\x80", "\\uD800\\uD801\\uDC00"},
      {"\xed\xa0\x80\x22", "\\uD800\\\""},
  };
  for (const auto& c : cases) {
    // out starts non-empty to show that the string is appended and existing text is kept.
    std::string out = "x";
    ASSERT_TRUE(AppendCanonicalString(out, c.in)) << c.in;
    EXPECT_EQ(out, "x\"" + c.out + "\"") << c.in;
  }
  // The same inside longer plain texts, at every place of a few words (plain
  // runs are passed over a word at a time).
  const std::string plain = "0123456789abcdef-0123456789ABCDEF~";
  for (const auto& c : cases) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      const std::string in = plain.substr(0, at) + c.in + plain.substr(at);
      std::string out;
      ASSERT_TRUE(AppendCanonicalString(out, in)) << c.in << " at " << at;
      EXPECT_EQ(out, "\"" + plain.substr(0, at) + c.out + plain.substr(at) + "\"") << c.in << " at " << at;
    }
  }
}

TEST(Canonical, InvalidUTF8Fails) {
  // Overlong, truncated, out-of-range and badly continued sequences fail, as do a low surrogate
  // that does not directly follow a high one and a second low after a pair.
  const std::string bad[] = {
      "\x80",                          // lone continuation byte
      "a\xff",                         //
      "\xc0\x80",                      // overlong NUL
      "\xc1\xbf",                      // overlong
      "\xc3",                          // truncated
      "\xc3(",                         // bad continuation
      "\xe0\x80\x80",                  // overlong three bytes
      "\xe2\x82",                      // truncated
      "\xf0\x80\x80\x80",              // overlong four bytes
      "\xf4\x90\x80\x80",              // above U+10FFFF
      "\xf5\x80\x80\x80",              //
      "\xed\xb0\x80",                  // low surrogate first
      "\xed\xa0\x80x\xed\xb0\x80",     // low surrogate not directly after the high one
      "\xed\xa0\x80\xed\xb0\x80\xed\xb0\x80",  // second low surrogate
      "\xed\xa0",                      // truncated surrogate
      "\xed\xa0(",                     //
  };
  for (const auto& b : bad) {
    std::string out;
    // out is reused between calls; only the return value is checked, so what was appended before
    // the failure does not matter.
    EXPECT_FALSE(AppendCanonicalString(out, b)) << testing::PrintToString(b);
    // Also after and before plain runs of a word or more.
    for (const std::size_t n : {1u, 7u, 8u, 9u, 16u, 23u}) {
      EXPECT_FALSE(AppendCanonicalString(out, std::string(n, 'a') + b + std::string(n, 'z')))
          << testing::PrintToString(b) << " after " << n;
    }
  }
  // Invalid UTF-8 in a device id or in a members entry makes both CanonicalJSON and Hash fail
  // instead of producing text.
  Transaction t = creationAtZero();
  t.Operation.Device->Id = "\xff";
  EXPECT_FALSE(t.Hash());
  EXPECT_FALSE(CanonicalJSON(t));
  t = creationAtZero();
  t.Operation.Members = std::vector<std::string>{"ok", "\xc3"};
  EXPECT_FALSE(t.Hash());
}

}  // namespace
}  // namespace morva::sigchain
