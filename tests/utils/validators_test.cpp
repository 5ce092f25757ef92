/*
 * Tests for the input checks and slice helpers. Each check returns a Status that is empty on
 * success; on failure it holds a Morva error whose kind the tests match with Is and whose Details
 * carry the offending input. Table tests run every row through one check, and the UUID test
 * compares the hand-written character check against the regex pattern.
 */
#include <gtest/gtest.h>

#include "common_models/models.hpp"
#include "utils/slices.hpp"
#include "utils/validators.hpp"

namespace morva::utils {
namespace {

// Gives "" for a success so that both outcomes compare with EXPECT_EQ; on failure it reads Details
// from the error's Morva form.
std::string detailsOf(const Status& s) { return s ? "" : s.error().AsMorva()->Details; }

// A token needs exactly three dot-separated parts of base64url characters. The first two parts
// must not be empty, but the third may be ("a-_.b_-." passes). Padding '=', '/', spaces, two parts
// or four parts all fail.
TEST(JWT, Table) {
  struct Case {
    const char* token;
    bool ok;
  } cases[] = {
      {"aaa.bbb.ccc", true}, {"a-_.b_-.", true},   {".bbb.ccc", false},  {"aaa..ccc", false},
      {"a.b.c.d", false},    {"a.b.c=", false},    {"aaa.bbb", false},   {"", false},
      {"a b.c.d", false},    {"aaa.bbb.c/c", false},
  };
  for (const auto& c : cases) {
    auto s = CheckValidJWT(c.token);
    EXPECT_EQ(s.has_value(), c.ok) << c.token;
    // Every rejected token reports ErrorInvalidJWT, with the whole token as Details.
    if (!c.ok) {
      EXPECT_TRUE(s.error().Is(ErrorInvalidJWT));
      EXPECT_EQ(detailsOf(s), c.token);
    }
  }
}

// The prefix must be upper case exactly as written, followed by a lower-case canonical UUID. A
// lower-case prefix, an upper-case UUID, a bare UUID or the prefix alone all fail, each with the
// input as Details.
TEST(AuthChallenge, PrefixAndCanonicalUUID) {
  EXPECT_TRUE(CheckValidAuthChallenge("TOVAN-AUTH-123e4567-e89b-42d3-a456-426614174000"));
  for (const char* bad : {"tovan-auth-123e4567-e89b-42d3-a456-426614174000", "TOVAN-AUTH-123E4567-E89B-42D3-A456-426614174000",
                          "123e4567-e89b-42d3-a456-426614174000", "TOVAN-AUTH-"}) {
    auto s = CheckValidAuthChallenge(bad);
    ASSERT_FALSE(s) << bad;
    EXPECT_TRUE(s.error().Is(ErrorInvalidAuthChallenge));
    EXPECT_EQ(detailsOf(s), bad);
  }
}

// The type must match "EM" or "SMS" with case kept. A bad type ("em", "") reports
// ErrorInvalidAuthFactorType with the type as Details. A bad value reports the error for its type
// with the value as Details.
TEST(AuthFactor, Table) {
  struct Case {
    const char* type;
    const char* value;
    // nullptr marks a valid row; otherwise the pointer names the error kind, dereferenced for Is.
    const MorvaError* err;  // nullptr when valid
    const char* details;
  } cases[] = {
      {"EM", "john.doe@example.com", nullptr, ""},
      {"EM", "John.Doe@Example.COM", nullptr, ""},
      {"EM", "not an email", &ErrorInvalidAuthFactorValueEM, "not an email"},
      {"EM", "a@b.c", &ErrorInvalidAuthFactorValueEM, "a@b.c"},
      {"em", "john@example.com", &ErrorInvalidAuthFactorType, "em"},
      {"", "john@example.com", &ErrorInvalidAuthFactorType, ""},
      {"SMS", "+33612345678", nullptr, ""},
      {"SMS", "0612345678", &ErrorInvalidAuthFactorValueSMS, "0612345678"},
      {"SMS", "+33 6 12 34 56 78", &ErrorInvalidAuthFactorValueSMS, "+33 6 12 34 56 78"},
      {"SMS", "+", &ErrorInvalidAuthFactorValueSMS, "+"},
  };
  for (const auto& c : cases) {
    auto s = CheckAuthFactor({c.type, c.value});
    if (c.err == nullptr) {
      EXPECT_TRUE(s) << c.type << " " << c.value;
    } else {
      ASSERT_FALSE(s) << c.type << " " << c.value;
      EXPECT_TRUE(s.error().Is(*c.err)) << s.error().Text();
      EXPECT_EQ(detailsOf(s), c.details);
    }
  }
}

// The reported text is the earliest element that reappears later, not the first repeat met in a
// scan. In {"x","b","c","c","b"}, "c" repeats first at index 3, but "b" at index 1 reappears at
// index 4, so "b" is reported.
TEST(Uniqueness, FirstTextThatOccursAgainLater) {
  EXPECT_TRUE(CheckSliceUnique({}));
  EXPECT_TRUE(CheckSliceUnique({"a", "b", "c"}));
  EXPECT_EQ(detailsOf(CheckSliceUnique({"a", "b", "a", "b"})), "a");
  EXPECT_EQ(detailsOf(CheckSliceUnique({"x", "b", "c", "c", "b"})), "b");
  EXPECT_TRUE(CheckSliceUnique({"a", "a"}).error().Is(ErrorNotUnique));
}

// An empty list passes; otherwise the first bad element in list order is reported ("bad1", not
// "bad2").
TEST(UUIDSlice, FirstFailureInListOrder) {
  EXPECT_TRUE(CheckUUIDSlice({}));
  const std::string ok = "123e4567-e89b-42d3-a456-426614174000";
  auto s = CheckUUIDSlice({ok, "bad1", "bad2"});
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().Is(ErrorInvalidUUIDSlice));
  EXPECT_EQ(detailsOf(s), "bad1");
}

// The character check accepts exactly what the UUID pattern accepts: a
// table of edge inputs, then every byte at every position of a valid id.
TEST(UUID, CharacterCheckMatchesThePattern) {
  const std::string ok = "123e4567-e89b-42d3-a456-426614174000";
  const std::string cases[] = {
      ok,
      "00000000-0000-1000-8000-000000000000",
      "ffffffff-ffff-5fff-bfff-ffffffffffff",
      "123e4567-e89b-02d3-a456-426614174000",  // version 0
      "123e4567-e89b-62d3-a456-426614174000",  // version 6
      "123e4567-e89b-42d3-7456-426614174000",  // variant 7
      "123e4567-e89b-42d3-c456-426614174000",  // variant c
      "123E4567-E89B-42D3-A456-426614174000",  // upper case
      "123e4567e89b42d3a456426614174000",      // no dashes
      "{123e4567-e89b-42d3-a456-426614174000}",
      ok + "\n",
      ok + " ",
      " " + ok,
      ok.substr(0, 35),
      ok + "0",
      std::string(ok).replace(8, 1, "_"),
      std::string("123e4567-e89b-42d3-a456-42661417400\0", 36),
      "",
      std::string(36, '-'),
  };
  // Each hand-picked edge case must get the same verdict from IsUUID and from the regex.
  for (const std::string& c : cases) EXPECT_EQ(IsUUID(c), FullMatch(Pattern::UUID, c)) << c;
  // Each of the 36 positions takes all 256 byte values, which makes 9216 strings. ASSERT stops at
  // the first mismatch so a broken check does not flood the log.
  for (std::size_t pos = 0; pos < ok.size(); ++pos) {
    for (int b = 0; b < 256; ++b) {
      std::string s = ok;
      s[pos] = static_cast<char>(b);
      ASSERT_EQ(IsUUID(s), FullMatch(Pattern::UUID, s)) << "position " << pos << " byte " << b;
    }
  }
}

// SliceSameMembers compares counts as well as members, so {1,1,2} and {1,2,2} differ. ChunkSlice
// of five items by 2 gives [1,2],[3,4],[5], and an empty input gives no chunks.
TEST(Slices, Helpers) {
  std::vector<int> v{1, 2, 3, 4, 5};
  EXPECT_EQ(SliceMap(v, [](int x) { return x * 2; }), (std::vector<int>{2, 4, 6, 8, 10}));
  EXPECT_TRUE(SliceIncludes(v, 3));
  EXPECT_FALSE(SliceIncludes(v, 9));
  EXPECT_TRUE(SliceSameMembers<int>({1, 2, 2}, {2, 1, 2}));
  EXPECT_FALSE(SliceSameMembers<int>({1, 1, 2}, {1, 2, 2}));
  EXPECT_FALSE(SliceSameMembers<int>({1}, {1, 1}));
  auto chunks = ChunkSlice(v, 2);
  ASSERT_EQ(chunks.size(), 3u);
  EXPECT_EQ(chunks[2], std::vector<int>{5});
  EXPECT_TRUE(ChunkSlice(std::vector<int>{}, 3).empty());
  EXPECT_EQ(UniqueSlice(std::vector<int>{3, 3, 1}).size(), 2u);
  EXPECT_EQ(Min(3, 4), 3);
  EXPECT_EQ(Max(3, 4), 4);
  EXPECT_EQ(Ternary(false, 1, 2), 2);
}

// NormalizeString applies NFKC: compatibility characters fold to their plain form and decomposed
// sequences compose.
TEST(Normalize, NFKC) {
  EXPECT_EQ(NormalizeString("\xEF\xAC\x81"), "fi");             // U+FB01 ligature
  EXPECT_EQ(NormalizeString("e\xCC\x81"), "\xC3\xA9");          // e + combining acute
  EXPECT_EQ(NormalizeString("plain"), "plain");
}

}  // namespace
}  // namespace morva::utils
