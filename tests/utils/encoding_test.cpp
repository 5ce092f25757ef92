/*
 * Checks the encoding helpers against fixed vectors and round trips. It covers the 22-character
 * short id of a UUID in both directions, padding between standard base64 and the short alphabet,
 * padded and unpadded decoding, hex, and random bytes. Both UUID directions report
 * ErrorInvalidUUID on refusal.
 */
#include <gtest/gtest.h>

#include "utils/encoding.hpp"
#include "utils/validators.hpp"

namespace morva::utils {
namespace {

TEST(ShortId, KnownVectorsBothWays) {
  struct Case {
    const char* uuid;
    const char* shortId;
  } cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", "Ej5FZ+ibQtOkVkJmFBdAAA"},
      {"ffffffff-ffff-4fff-bfff-ffffffffffff", "%%%%%%%%T%+%%%%%%%%%%w"},
  };
  for (const auto& c : cases) {
    // Each vector is checked both ways, so encoder and decoder must agree with each other and with
    // the fixed text.
    EXPECT_EQ(B64UUID(c.uuid).value(), c.shortId);
    EXPECT_EQ(UnB64UUID(c.shortId).value(), c.uuid);
  }
  // Upper case is accepted by B64UUID (not by CheckUUID).
  EXPECT_EQ(B64UUID("123E4567-E89B-42D3-A456-426614174000").value(), "Ej5FZ+ibQtOkVkJmFBdAAA");
  // CheckUUID is stricter than B64UUID: upper-case hex is refused, and the rejected text comes
  // back in Details, where B64UUID leaves Details empty.
  auto upper = CheckUUID("123E4567-E89B-42D3-A456-426614174000");
  ASSERT_FALSE(upper);
  EXPECT_TRUE(upper.error().Is(ErrorInvalidUUID));
  EXPECT_EQ(upper.error().AsMorva()->Details, "123E4567-E89B-42D3-A456-426614174000");
}

TEST(ShortId, Refusals) {
  // Version digit 0 or 6 and variant digit 7 or c are refused, as are empty and non-UUID text; the
  // accepted vectors use version 4 with variants a and b.
  for (const char* bad : {"123e4567-e89b-02d3-a456-426614174000", "123e4567-e89b-62d3-a456-426614174000",
                          "123e4567-e89b-42d3-7456-426614174000", "123e4567-e89b-42d3-c456-426614174000", "",
                          "not-a-uuid"}) {
    auto r = B64UUID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrorInvalidUUID));
    EXPECT_EQ(r.error().AsMorva()->Details, "");
    EXPECT_FALSE(CheckUUID(bad));
  }
  // Short id of 16 bytes with version 0: decodes but is not canonical.
  Bytes zeros(16, 0);
  // Sixteen zero bytes give 24 base64 characters ending in two '=', and B64toS64 drops the padding
  // to leave 22. The length is right, so only the version check can refuse it.
  std::string shortZero = B64toS64(Base64Encode(zeros));
  ASSERT_EQ(shortZero.size(), 22u);
  // Beside the zero id: a '/' and a '=' in the last place, then one character too few and two too
  // many, each measured against the valid short id.
  for (const std::string& bad : {shortZero, std::string("Ej5FZ+ibQtOkVkJmFBdAA/"), std::string("Ej5FZ+ibQtOkVkJmFBdAA="),
                                std::string("Ej5FZ+ibQtOkVkJmFBdAA"), std::string("Ej5FZ+ibQtOkVkJmFBdAAAA")}) {
    auto r = UnB64UUID(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Is(ErrorInvalidUUID)) << bad;
  }
}

TEST(Base64, S64Padding) {
  // S64toB64 pads with '=' to a multiple of four and maps '%' to '/'; B64toS64 maps '/' to '%',
  // keeps '+' and drops the padding.
  EXPECT_EQ(S64toB64("a"), "a===");
  EXPECT_EQ(S64toB64("ab"), "ab==");
  EXPECT_EQ(S64toB64("abc"), "abc=");
  EXPECT_EQ(S64toB64("a%cd"), "a/cd");
  EXPECT_EQ(B64toS64("a/b+=="), "a%b+");
  // Five characters pad to eight, but a last group of one character holds no whole byte, so the
  // strict decoder refuses it.
  EXPECT_FALSE(Base64Decode(S64toB64("abcde")));
}

TEST(Base64, PaddedAndUnpadded) {
  EXPECT_EQ(Base64DecodeString("YWI=").value(), ToBytes("ab"));
  // Base64DecodeString accepts both padded and unpadded text, whereas Base64Decode refuses "YWI".
  EXPECT_EQ(Base64DecodeString("YWI").value(), ToBytes("ab"));
  EXPECT_EQ(Base64DecodeString("").value(), Bytes{});
  EXPECT_FALSE(Base64DecodeString("YW=I"));
  EXPECT_FALSE(Base64DecodeString("Y"));
  EXPECT_FALSE(Base64Decode("YWI"));
  EXPECT_FALSE(Base64Decode("YWI=YWI="));
  EXPECT_FALSE(Base64Decode("YW!="));
  // Lengths 0 to 39 cover every length mod 3, so each padding count is encoded and decoded several
  // times.
  for (std::size_t n = 0; n < 40; ++n) {
    Bytes data(n);
    for (std::size_t i = 0; i < n; ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    std::string enc = Base64Encode(data);
    EXPECT_EQ(enc.size() % 4, 0u);
    EXPECT_EQ(Base64Decode(enc).value(), data);
    // Cuts at the first '='; with no padding, find returns npos and substr keeps the whole string.
    std::string raw = enc.substr(0, enc.find('='));
    EXPECT_EQ(Base64DecodeString(raw).value(), data);
    EXPECT_EQ(Base64DecodeString(enc).value(), data);
  }
}

TEST(Hex, RoundTrip) {
  Bytes data = {0x00, 0x7f, 0xff, 0xa5};
  EXPECT_EQ(HexEncode(data), "007fffa5");
  // The encoder writes lower case, but the decoder accepts either case; an odd length or a non-hex
  // digit is refused.
  EXPECT_EQ(HexDecode("007FFFa5").value(), data);
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("zz"));
}

TEST(Random, ExactLengthAndDistinct) {
  auto a = GenerateRandomBytes(32).value();
  auto b = GenerateRandomBytes(32).value();
  EXPECT_EQ(a.size(), 32u);
  EXPECT_NE(a, b);
  // A zero-length request succeeds with an empty result rather than failing.
  EXPECT_TRUE(GenerateRandomBytes(0).value().empty());
}

}  // namespace
}  // namespace morva::utils
