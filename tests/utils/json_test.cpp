// The shared JSON member reader: the three name rules and the strict values.
#include "utils/json.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace morva::utils {
namespace {

using nlohmann::json;

TEST(JsonMembers, NameRules) {
  // Keys that differ only in case or by an underscore, so each rule picks a different member.
  const json obj = json::parse(R"({"NbPage":1,"nbpage":2,"nb_page":3,"Results":4})");
  struct Case {
    const char* name;
    MemberMatch rule;
    int want;  // 0: none
    const char* matched;
  } cases[] = {
      {"nbpage", MemberMatch::Exact, 2, "nbpage"},
      {"NBPAGE", MemberMatch::Exact, 0, ""},
      {"NBPAGE", MemberMatch::ExactThenFold, 1, "NbPage"},  // first in the object's (byte) order
      {"nbpage", MemberMatch::ExactThenFold, 2, "nbpage"},  // the exact name wins
      {"nbpage", MemberMatch::Fold, 1, "NbPage"},           // no preference for the exact name
      {"results", MemberMatch::Fold, 4, "Results"},
      {"nb-page", MemberMatch::Fold, 0, ""},
      {"nbpag", MemberMatch::ExactThenFold, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " rule " + std::to_string(static_cast<int>(c.rule)));
    // The object keeps its keys in byte order, and 'N' sorts before 'n', so NbPage comes first.
    // Fold therefore picks NbPage even for the exact name nbpage, while ExactThenFold prefers the
    // exact name.
    auto m = FindMember(obj, c.name, c.rule);
    if (c.want == 0) {
      EXPECT_EQ(m.Value, nullptr);
      continue;
    }
    ASSERT_NE(m.Value, nullptr);
    EXPECT_EQ(*m.Value, c.want);
    EXPECT_EQ(m.Name, c.matched);
  }
  // A value that is not an object yields no match rather than an error.
  EXPECT_EQ(FindMember(json::array({1}), "x", MemberMatch::Fold).Value, nullptr);
  // The second bytes differ by 0x20, the same gap as ASCII case, yet bytes above 0x7f are compared
  // exactly.
  EXPECT_FALSE(EqualFoldASCII("\xc3\xa9", "\xc3\x89"));  // only ASCII letters fold
  EXPECT_TRUE(EqualFoldASCII("sessionID", "SESSIONid"));
}

TEST(JsonMembers, ReadMemberNullsAndAbsence) {
  const json obj = json::parse(R"({"a":null,"b":"x"})");
  int calls = 0;
  auto count = [&](const json&, std::string_view) -> std::expected<void, int> {
    ++calls;
    return {};
  };
  // With Skip, a null member is treated as absent; with Read, it goes to the reader. A missing
  // member never calls the reader and still succeeds.
  EXPECT_TRUE(ReadMember(obj, "a", MemberMatch::Exact, NullMember::Skip, count));
  EXPECT_EQ(calls, 0);
  EXPECT_TRUE(ReadMember(obj, "a", MemberMatch::Exact, NullMember::Read, count));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(ReadMember(obj, "c", MemberMatch::Exact, NullMember::Read, count));
  EXPECT_EQ(calls, 1);
  auto fail = [](const json&, std::string_view name) -> std::expected<void, std::string> {
    return std::unexpected(std::string(name));
  };
  // The reader's error passes out unchanged, and the name it receives is the one found in the
  // object, "b", not the requested "B".
  EXPECT_EQ(ReadMember(obj, "B", MemberMatch::ExactThenFold, NullMember::Skip, fail).error(), "b");
}

TEST(JsonMembers, StrictValues) {
  const json maxInt = json::parse("9223372036854775807");
  // INT64_MAX is accepted and one more is OutOfRange. Floats, exponent forms, booleans, strings,
  // null and arrays are WrongType, even when their value is whole.
  EXPECT_EQ(JsonInt64(maxInt).value(), INT64_MAX);
  EXPECT_EQ(JsonInt64(json::parse("-3")).value(), -3);
  EXPECT_EQ(JsonInt64(json::parse("9223372036854775808")).error(), JsonFault::OutOfRange);
  for (const char* bad : {"1.0", "1e2", "true", "\"2\"", "null", "[]"}) {
    EXPECT_EQ(JsonInt64(json::parse(bad)).error(), JsonFault::WrongType) << bad;
  }
  EXPECT_EQ(JsonInt32(json::parse("2147483647")).value(), 2147483647);
  // The int32 limits hold on both sides: 2147483648 and -2147483649 are each one past them.
  EXPECT_EQ(JsonInt32(json::parse("2147483648")).error(), JsonFault::OutOfRange);
  EXPECT_EQ(JsonInt32(json::parse("-2147483649")).error(), JsonFault::OutOfRange);
  EXPECT_EQ(*JsonText(json("t")).value(), "t");
  EXPECT_EQ(JsonText(json(1)).error(), JsonFault::WrongType);
  EXPECT_TRUE(JsonBool(json(true)).value());
  // A number is never read as a bool, not even 0.
  EXPECT_EQ(JsonBool(json(0)).error(), JsonFault::WrongType);
}

// depth opening characters then as many closing ones: depth 2 with '[' and ']' gives [[]].
std::string Nested(std::size_t depth, char open, char close) {
  return std::string(depth, open) + std::string(depth, close);
}

std::string NestedObjects(std::size_t depth) {
  std::string text;
  // Each level wraps the next under key a: depth 2 gives {"a":{"a":1}}.
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  text += std::string(depth, '}');
  return text;
}

// Writes every event as text, to compare two readers' events.
struct EventLog {
  // Each event appends one token and a space; the i, u and f prefixes keep the three number kinds
  // apart.
  std::string Seen;
  bool null() { return add("null"); }
  bool boolean(bool v) { return add(v ? "true" : "false"); }
  bool number_integer(std::int64_t v) { return add("i" + std::to_string(v)); }
  bool number_unsigned(std::uint64_t v) { return add("u" + std::to_string(v)); }
  bool number_float(double, const std::string& s) { return add("f" + s); }
  bool string(std::string& v) { return add("s" + v); }
  // Binary values and parse errors return false, which stops the reader, so either shows up as a
  // failed parse.
  bool binary(json::binary_t&) { return false; }
  bool start_object(std::size_t) { return add("{"); }
  bool key(std::string& k) { return add("k" + k); }
  bool end_object() { return add("}"); }
  bool start_array(std::size_t) { return add("["); }
  bool end_array() { return add("]"); }
  bool parse_error(std::size_t, const std::string&, const json::exception&) { return false; }
  bool add(const std::string& e) {
    Seen += e + " ";
    return true;
  }
};

TEST(JsonParse, PlainScanGivesTheParsersEvents) {
  // deep sits exactly at kMaxJsonDepth and tooDeep one level over, so the scan and the parser
  // share the limit.
  const std::string deep = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
  const std::string tooDeep = "[" + deep + "]";
  struct Case {
    std::string text;
    bool plain;  // read by the plain scan
  };
  // In these cases, the plain scan takes integers of up to 18 digits and strings without escapes,
  // control bytes or bytes above 0x7e. Floats, exponents, a leading zero, a byte-order mark and
  // every syntax error give false.
  const std::vector<Case> cases = {
      {R"({"a":[1,-2,0,-0,{"b":null,"c":true,"d":false}],"e":"x y/+~","f":{}, "g" : [ ] })", true},
      {" \t\r\n\"text\" ", true},
      {"123456789012345678", true},
      {"-123456789012345678", true},
      {deep, true},
      {tooDeep, false},
      {"1234567890123456789", false},
      {"1.5", false},
      {"1e3", false},
      {"01", false},
      {"-", false},
      {R"("a\"b")", false},
      {"\"\xc3\xa9\"", false},
      {"\"\x7f\"", false},
      {"\"a\x01\"", false},
      {"[1,]", false},
      {R"({"a" 1})", false},
      {"[1] x", false},
      {R"({"a":1])", false},
      {"[1}", false},
      {"{}}", false},
      {"[[]", false},
      {R"({"a":1,})", false},
      {"[1 2]", false},
      {R"({"a":1 "b":2})", false},
      {R"({"a"})", false},
      {"{1:2}", false},
      {"tru", false},
      {"nul", false},
      {"", false},
      {"\xEF\xBB\xBF{}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EventLog scanned;
    // The scan either reads the whole text or returns false. Only texts it accepts must give
    // exactly the events of ParseJsonEvents; rejected ones are not compared.
    ASSERT_EQ(ScanPlainJsonEvents(c.text, scanned), c.plain);
    if (!c.plain) continue;
    EventLog parsed;
    ASSERT_TRUE(ParseJsonEvents(c.text, parsed));
    EXPECT_EQ(scanned.Seen, parsed.Seen);
  }
}

// The word-at-a-time run finder against the byte rule, each byte that ends a
// run at every place of texts longer than a few words (a word's first,
// middle and last byte, the byte after the last whole word), for both rules;
// the plain scan gives up on a text holding one at any place.
TEST(JsonParse, PlainRunStopsAtTheFirstByteThatNeedsAnEscapeWherever) {
  // The byte-by-byte reference: a run ends at the first control byte, quote, backslash or byte
  // above last.
  auto byteRule = [](std::string_view s, unsigned char last) {
    std::size_t i = 0;
    while (i < s.size()) {
      const auto c = static_cast<unsigned char>(s[i]);
      if (c < 0x20 || c > last || c == '"' || c == '\\') break;
      ++i;
    }
    return i;
  };
  const std::string plain = "0123456789abcdef-ABCDEF_~ /{}[]:,!x";  // 35 plain bytes
  // Under 0x7e, the run covers all 35 bytes; under 0x7f, a trailing 0x7f byte belongs to the run
  // too.
  EXPECT_EQ(PlainJsonRun<0x7e>(plain), plain.size());
  EXPECT_EQ(PlainJsonRun<0x7f>(plain + "\x7f"), plain.size() + 1);
  const unsigned char stops[] = {0x00, 0x01, 0x1f, '"', '\\', 0x7f, 0x80, 0xc3, 0xfe, 0xff};
  for (const unsigned char stop : stops) {
    for (std::size_t at = 0; at <= plain.size(); ++at) {
      SCOPED_TRACE(::testing::Message() << "byte " << int(stop) << " at " << at);
      std::string text = plain;
      text.insert(at, 1, static_cast<char>(stop));
      // A second one later changes nothing.
      text.push_back(static_cast<char>(stop));
      EXPECT_EQ(PlainJsonRun<0x7e>(text), byteRule(text, 0x7e));
      EXPECT_EQ(PlainJsonRun<0x7f>(text), byteRule(text, 0x7f));
      // Every stop byte, 0x7f included, ends the 0x7e run exactly where it was inserted.
      EXPECT_EQ(PlainJsonRun<0x7e>(text), at);
      // A quote ends the string rather than being a byte the scan must give up on, so it is left
      // out here.
      if (stop != '"') {
        // Wraps the text up to and including the stop byte, followed by the plain bytes again,
        // inside a one-string array.
        const std::string json = "[\"" + text.substr(0, at + 1) + plain + "\"]";
        EventLog log;
        EXPECT_FALSE(ScanPlainJsonEvents(json, log));
      }
    }
  }
  // Every byte value on its own, at the end of a whole word and after it.
  for (int b = 0; b < 256; ++b) {
    for (const std::size_t at : {7u, 8u, 15u}) {
      // at letters 'a', then byte b, then "bcdefgh", so b sits at offset 7, 8 or 15.
      std::string text(at, 'a');
      text.push_back(static_cast<char>(b));
      text.append("bcdefgh");
      EXPECT_EQ(PlainJsonRun<0x7e>(text), byteRule(text, 0x7e)) << b << " at " << at;
      EXPECT_EQ(PlainJsonRun<0x7f>(text), byteRule(text, 0x7f)) << b << " at " << at;
    }
  }
}

TEST(JsonParse, NestingIsBoundedWhileParsing) {
  struct Case {
    std::string name;
    std::string text;
    bool ok;
  } cases[] = {
      {"arrays at the limit", Nested(kMaxJsonDepth, '[', ']'), true},
      {"arrays one deeper", Nested(kMaxJsonDepth + 1, '[', ']'), false},
      {"objects at the limit", NestedObjects(kMaxJsonDepth), true},
      {"objects one deeper", NestedObjects(kMaxJsonDepth + 1), false},
      {"the hostile envelope", "{\"x\":" + Nested(100000, '[', ']') + ",\"y\":1}", false},
      {"deep and unclosed", std::string(1'000'000, '['), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A 100000-deep array inside an object and a million unclosed brackets both fail as TooDeep.
    // That happens only because depth is counted while reading, before the end of the input is
    // reached.
    auto j = ParseJson(c.text);
    EXPECT_EQ(j.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_TRUE(j.error().TooDeep);
      // The message names 256 itself, so it must change together with kMaxJsonDepth.
      EXPECT_EQ(j.error().What, "nested deeper than 256 levels");
    }
  }
}

TEST(JsonParse, SyntaxErrorsKeepTheParsersText) {
  // Ordinary syntax errors, including an exponent too large for a double, keep the parser's own
  // message and leave TooDeep false.
  for (const char* bad : {"", "not json", "{\"a\":1} trailing", "{\"a\":", "1e999"}) {
    auto j = ParseJson(bad);
    ASSERT_FALSE(j) << bad;
    EXPECT_FALSE(j.error().TooDeep) << bad;
    EXPECT_TRUE(j.error().What.starts_with("[json.exception.")) << j.error().What;
  }
  auto ok = ParseJson(R"( {"b":[1,2.5,"x",null,true],"a":{}} )");
  ASSERT_TRUE(ok);
  // dump writes keys in sorted order without spaces, so a and b swap places.
  EXPECT_EQ(ok->dump(), R"({"a":{},"b":[1,2.5,"x",null,true]})");
  EXPECT_TRUE(ParseJson("null")->is_null());
}

}  // namespace
}  // namespace morva::utils
