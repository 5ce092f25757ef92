// The session-key cache store has a writer that joins the entries' own texts
// and a reader for the plain form it writes. Both must give exactly what the
// general JSON writer and reader give, for every text.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

#include "sdk/storage/models_json.hpp"
#include "storage_test_util.hpp"
#include "utils/json.hpp"

namespace morva::sdk {
namespace {

using testing::CacheEntry;
using testing::GeneralCacheStoreText;

std::string Text(const SecureString& s) { return std::string(s.data(), s.size()); }

// The store as the general reader reads it.
encryptionSessionsMap ReadGenerally(const std::string& text) {
  encryptionSessionsMap out;
  auto tree = utils::ParseJson(text);
  EXPECT_TRUE(tree.has_value());
  if (!tree || tree->is_null()) return out;
  for (auto it = tree->begin(); it != tree->end(); ++it) {
    auto e = CacheEntryFromJSON(it.value());
    EXPECT_TRUE(e.has_value()) << it.key();
    if (e) out.insert_or_assign(it.key(), std::move(*e));
  }
  return out;
}

TEST(CacheStoreCodec, WritesTheGeneralWritersBytesForEveryKindOfText) {
  const Time t = Time::FromUnix(1700000000, 123456789, 3600);
  const std::vector<std::pair<std::string, encryptionSessionCacheEntry>> cases = {
      {"0b6cf2f7-3f1f-4a4e-9c55-04d3e4f0f2a1", CacheEntry("q83vASNFZ4k=", t, 1, "", "", "")},
      {"1-plain", CacheEntry("AAAA", Time::FromUnix(0), 2, "9d8a0ad6-2f63-4f8a-b3c8-0f6f2d39e1c4", "", "k")},
      {"2-quote\"and\\backslash", CacheEntry("x\"y", t, 3, "", "a\\b", "")},
      {"3-controls\x01\t\n", CacheEntry("\x7f", t, -7, "\x1f", "", "\r")},
      {"4-utf8-\xc3\xa9\xe2\x82\xac", CacheEntry("\xc3\xa9", t, 6, "\xf0\x9f\x94\x91", "", "")},
      {"5-invalid-utf8-\xff\xfe", CacheEntry("\x80", t, 0, "\xc3", "\xed\xa0\x80", "")},
      {"6-zero-time", CacheEntry("", Time{}, 2147483647, "", "", "")},
      {"7-min-flow", CacheEntry("", t, -2147483647 - 1, "", "", "")},
  };
  encryptionSessionsMap withText, withoutText;
  for (const auto& [key, e] : cases) {
    withoutText.emplace(key, e);
    auto copy = e;
    auto text = CacheMemberText(key, copy);
    ASSERT_TRUE(text.has_value());
    copy.Text = *text;
    withText.emplace(key, std::move(copy));
  }
  const std::string want = GeneralCacheStoreText(withoutText);
  for (const auto* m : {&withText, &withoutText}) {
    auto got = EncodeStore(*m);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(Text(*got), want);
  }
  EXPECT_EQ(Text(*EncodeStore(encryptionSessionsMap{})), "{}");
}

TEST(CacheStoreCodec, ReadsEveryFormLikeTheGeneralReader) {
  const std::string e1 =
      R"({"b64SerializedSymKey":"QUJD","serializationDate":"2024-01-02T03:04:05.5+01:00",)"
      R"("retrievalDetails":{"flow":1,"groupId":"","proxySessionId":"","symEncKeyId":"s"}})";
  const std::string e2 =
      R"({"b64SerializedSymKey":"REVG","serializationDate":"2024-01-02T03:04:05Z",)"
      R"("retrievalDetails":{"flow":3,"groupId":"g","proxySessionId":"p","symEncKeyId":""}})";
  const std::vector<std::string> texts = {
      "{}",
      "null",
      "{\"a\":" + e1 + "}",
      "{\"a\":" + e1 + ",\"b\":" + e2 + "}",
      // Forms the plain reader leaves to the general one.
      "{\"b\":" + e2 + ",\"a\":" + e1 + "}",                         // keys out of order
      "{\"a\":" + e1 + ",\"a\":" + e2 + "}",                         // a repeated key
      "{ \"a\" : " + e1 + " }",                                      // spaces
      "{\"a\\u0041\":" + e1 + "}",                                    // an escape in a key
      R"({"a":{"serializationDate":"2024-01-02T03:04:05Z","b64SerializedSymKey":"QQ=="}})",  // order, absent members
      R"({"a":{"B64SERIALIZEDSYMKEY":"QQ==","retrievalDetails":null}})",                      // letter case, null
      R"({"a":{"b64SerializedSymKey":"QQ==","serializationDate":"2024-01-02T03:04:05Z",)"
      R"("retrievalDetails":{"flow":-0,"groupId":"","proxySessionId":"","symEncKeyId":""}}})",  // -0
      R"({"a":{"b64SerializedSymKey":"QQ==","serializationDate":"2024-01-02T03:04:05Z",)"
      R"("retrievalDetails":{"flow":1,"groupId":"","proxySessionId":"","symEncKeyId":""},"extra":1}})",  // unknown member
      "{\"a\":" + e1 + ",\"b\":" + e2 + "}   ",                      // trailing space
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text);
    encryptionSessionsMap got;
    auto st = DecodeStore(AsBytes(text), got);
    ASSERT_TRUE(st.has_value()) << st.error().Text();
    const encryptionSessionsMap want = ReadGenerally(text);
    EXPECT_TRUE(got == want);
    // Every entry read carries the text the writer would give it.
    for (const auto& [key, e] : got) {
      ASSERT_TRUE(e.Text) << key;
      EXPECT_EQ(e.Text.view(), CacheMemberText(key, e)->view());
    }
    EXPECT_EQ(Text(*EncodeStore(got)), GeneralCacheStoreText(want));
  }
}

TEST(CacheStoreCodec, ABytePastPlainAsciiAnywhereInATextIsLeftToTheGeneralReader) {
  // The plain-form reader checks texts eight bytes at a time: a byte it must
  // not take, at every position in and around a word, in a key and a value.
  // Bytes the general reader takes (DEL, UTF-8, the edges of plain ASCII)
  // and bytes it refuses (a control, invalid UTF-8, a bad escape).
  for (const std::string odd : {"\x7f", "\xc3\xa9", " ", "~", "\x1f", "\xff", "\\"}) {
    for (std::size_t pos = 0; pos <= 17; ++pos) {
      const std::string text = std::string(pos, 'A') + odd + "xyz";
      SCOPED_TRACE(::testing::Message() << "byte " << static_cast<int>(static_cast<unsigned char>(odd[0]))
                                        << " at " << pos);
      const std::string store = "{\"" + text + "\":{\"b64SerializedSymKey\":\"" + text +
                                R"(","serializationDate":"2024-01-02T03:04:05Z",)"
                                R"("retrievalDetails":{"flow":1,"groupId":"","proxySessionId":"","symEncKeyId":""}}})";
      encryptionSessionsMap got;
      auto st = DecodeStore(AsBytes(store), got);
      if (!utils::ParseJson(store).has_value()) {
        EXPECT_FALSE(st.has_value());
        continue;
      }
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      EXPECT_TRUE(got == ReadGenerally(store));
      ASSERT_EQ(got.size(), 1u);
      EXPECT_EQ(got.begin()->second.Text.view(), CacheMemberText(got.begin()->first, got.begin()->second)->view());
      EXPECT_EQ(Text(*EncodeStore(got)), GeneralCacheStoreText(got));
    }
  }
}

TEST(CacheStoreCodec, RefusesWhatTheGeneralReaderRefuses) {
  const std::vector<std::string> texts = {
      R"({"a":{"b64SerializedSymKey":"QQ==","serializationDate":"yesterday",)"
      R"("retrievalDetails":{"flow":1,"groupId":"","proxySessionId":"","symEncKeyId":""}}})",
      R"({"a":{"b64SerializedSymKey":"QQ==","serializationDate":"2024-01-02T03:04:05Z",)"
      R"("retrievalDetails":{"flow":2147483648,"groupId":"","proxySessionId":"","symEncKeyId":""}}})",
      R"({"a":{"b64SerializedSymKey":1}})",
      R"({"a":)",
      "[]",
  };
  for (const auto& text : texts) {
    encryptionSessionsMap got;
    EXPECT_FALSE(DecodeStore(AsBytes(text), got).has_value()) << text;
  }
}

}  // namespace
}  // namespace morva::sdk
