/*
 * Checks conversion between ISO-8859-1 bytes and UTF-8 in both directions, over every byte value
 * and the empty input. UTF-8 that is malformed, or that holds a code point above U+00FF, is
 * refused with a traced error. The error's text tells those two kinds apart.
 */
#include "utils/latin1.hpp"

#include <gtest/gtest.h>

#include "utils/encoding.hpp"

namespace morva::utils {
namespace {

TEST(Latin1, EveryByteRoundTrips) {
  Bytes all(256);
  for (int i = 0; i < 256; ++i) all[i] = static_cast<std::uint8_t>(i);
  std::string utf8 = Latin1ToUTF8(all);
  // Bytes 0 to 0x7f stay one byte and 0x80 to 0xff become two, giving 128 + 2 × 128 = 384.
  // Latin1UTF8Length must predict the same count.
  EXPECT_EQ(utf8.size(), 128u + 2 * 128u);
  EXPECT_EQ(Latin1UTF8Length(all), utf8.size());
  EXPECT_EQ(utf8[0], '\0');
  EXPECT_EQ(utf8.substr(0x41, 1), "A");
  // U+00E9 is C3 A9; U+0080 is C2 80; U+00FF is C3 BF.
  EXPECT_EQ(Latin1ToUTF8(Bytes{0xE9, 0x80, 0xFF}), "\xC3\xA9\xC2\x80\xC3\xBF");
  // Converting the 384 bytes back must give all 256 byte values in order.
  EXPECT_EQ(UTF8ToLatin1(utf8).value(), all);
  EXPECT_TRUE(UTF8ToLatin1("").value().empty());
  EXPECT_EQ(Latin1ToUTF8(Bytes{}), "");
}

TEST(Latin1, Refusals) {
  // Above U+00FF (well-formed UTF-8), then malformed forms.
  for (std::string_view bad : {std::string_view("\xE2\x82\xAC"), std::string_view("\xC4\x80"),
                               std::string_view("\xF0\x9F\x98\x80"), std::string_view("\xC3"), std::string_view("\x80"),
                               std::string_view("\xC0\x80"), std::string_view("\xC3\x41"), std::string_view("a\xFF")}) {
    auto r = UTF8ToLatin1(bad);
    EXPECT_FALSE(r) << HexEncode(AsBytes(bad));
    if (!r) {
      // Every refusal carries a trace, whichever kind it is.
      EXPECT_TRUE(r.error().HasTrace());
    }
  }
  auto wide = UTF8ToLatin1("x\xE2\x82\xAC");
  ASSERT_FALSE(wide);
  // The text distinguishes the kinds: a code point that does not fit names ISO-8859-1, and broken
  // input says invalid UTF-8.
  EXPECT_NE(wide.error().Text().find("ISO-8859-1"), std::string::npos);
  auto malformed = UTF8ToLatin1("x\xC3");
  ASSERT_FALSE(malformed);
  EXPECT_NE(malformed.error().Text().find("invalid UTF-8"), std::string::npos);
}

}  // namespace
}  // namespace morva::utils
