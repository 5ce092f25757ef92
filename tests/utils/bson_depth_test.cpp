// The iterative bound on BSON nesting: it reads every element type libbson
// reads, counts every kind of nesting, and refuses broken framing instead of
// guessing past it.
#include "utils/bson_depth.hpp"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "support/deep_bson.hpp"

namespace morva::utils {
namespace {

Bytes BytesOf(const bson_t* doc) {
  const std::uint8_t* p = bson_get_data(doc);
  return Bytes(p, p + doc->len);
}

bool TooDeep(const Status& st) { return !st && st.error().Text().find(kBsonTooDeep) != std::string::npos; }

TEST(BsonDepth, EveryElementTypeReadsAndCountsItsNesting) {
  bson_t doc = BSON_INITIALIZER;
  bson_t child;
  bson_t scope = BSON_INITIALIZER;
  BSON_APPEND_INT32(&scope, "s", 1);
  const std::uint8_t bin[3] = {1, 2, 3};
  bson_oid_t oid;
  bson_oid_init_from_string(&oid, "0123456789abcdef01234567");
  bson_decimal128_t dec{1, 2};
  BSON_APPEND_DOUBLE(&doc, "double", 1.5);
  BSON_APPEND_UTF8(&doc, "text", "hello");
  BSON_APPEND_BINARY(&doc, "binary", BSON_SUBTYPE_BINARY, bin, 3);
  BSON_APPEND_UNDEFINED(&doc, "undefined");
  BSON_APPEND_OID(&doc, "oid", &oid);
  BSON_APPEND_BOOL(&doc, "bool", true);
  BSON_APPEND_DATE_TIME(&doc, "date", 12345);
  BSON_APPEND_NULL(&doc, "null");
  BSON_APPEND_REGEX(&doc, "regex", "a.*b", "i");
  BSON_APPEND_DBPOINTER(&doc, "dbpointer", "coll", &oid);
  BSON_APPEND_CODE(&doc, "code", "x()");
  BSON_APPEND_SYMBOL(&doc, "symbol", "sym");
  BSON_APPEND_INT32(&doc, "int32", 7);
  BSON_APPEND_TIMESTAMP(&doc, "timestamp", 1, 2);
  BSON_APPEND_INT64(&doc, "int64", 8);
  BSON_APPEND_DECIMAL128(&doc, "decimal", &dec);
  BSON_APPEND_MINKEY(&doc, "min");
  BSON_APPEND_MAXKEY(&doc, "max");
  BSON_APPEND_CODE_WITH_SCOPE(&doc, "scoped", "f()", &scope);  // depth 2
  BSON_APPEND_ARRAY_BEGIN(&doc, "array", &child);              // depth 2
  BSON_APPEND_INT32(&child, "0", 1);
  bson_append_array_end(&doc, &child);
  const Bytes bytes = BytesOf(&doc);
  bson_destroy(&doc);
  bson_destroy(&scope);

  EXPECT_TRUE(CheckBsonDepth(bytes, 2));
  EXPECT_TRUE(TooDeep(CheckBsonDepth(bytes, 1)));
}

TEST(BsonDepth, CountsLevelsExactly) {
  for (std::size_t levels : {1u, 2u, 3u, 31u, 32u}) {
    EXPECT_TRUE(CheckBsonDepth(testing::NestedBson(levels))) << levels;
  }
  for (std::size_t levels : {33u, 300u, 20000u}) {
    const Status st = CheckBsonDepth(testing::NestedBson(levels));
    ASSERT_FALSE(st) << levels;
    EXPECT_TRUE(st.error().Text().find(kBsonTooDeep) != std::string::npos) << levels << ": " << st.error().Text();
  }
  // A scope nested in a scope nested in a scope counts three levels under the outer one.
  bson_t inner = BSON_INITIALIZER, middle = BSON_INITIALIZER, outer = BSON_INITIALIZER;
  BSON_APPEND_NULL(&inner, "n");  // libbson writes an empty scope as plain code
  BSON_APPEND_CODE_WITH_SCOPE(&middle, "c", "x", &inner);
  BSON_APPEND_CODE_WITH_SCOPE(&outer, "c", "x", &middle);
  bson_t doc = BSON_INITIALIZER;
  BSON_APPEND_CODE_WITH_SCOPE(&doc, "c", "x", &outer);
  const Bytes bytes = BytesOf(&doc);
  for (bson_t* b : {&inner, &middle, &outer, &doc}) bson_destroy(b);
  EXPECT_TRUE(CheckBsonDepth(bytes, 4));
  EXPECT_TRUE(TooDeep(CheckBsonDepth(bytes, 3)));
}

TEST(BsonDepth, BrokenFramingIsRefused) {
  // {"a":{"b":"xy"}} and variants with one length or terminator broken.
  const Bytes good = {0x17, 0, 0, 0, 0x03, 'a', 0, 0x0f, 0, 0, 0, 0x02, 'b', 0, 3, 0, 0, 0, 'x', 'y', 0, 0, 0};
  struct Case {
    const char* name;
    std::size_t at;
    std::uint8_t value;
  } cases[] = {
      {"outer length too long", 0, 0x18},
      {"outer length too short", 0, 0x16},
      {"inner length past the outer", 7, 0x10},
      {"inner length short", 7, 0x0e},
      {"string length past the document", 14, 9},
      {"string length zero", 14, 0},
      {"string not terminated", 20, 'z'},
      {"inner terminator", 21, 1},
      {"outer terminator", 22, 1},
      {"unknown type", 11, 0x14},
      {"int64 past its document", 11, 0x12},
  };
  ASSERT_TRUE(CheckBsonDepth(good));
  for (const auto& c : cases) {
    Bytes bad = good;
    bad[c.at] = c.value;
    const Status st = CheckBsonDepth(bad);
    ASSERT_FALSE(st) << c.name;
    EXPECT_FALSE(st.error().Text().find(kBsonTooDeep) != std::string::npos) << c.name;
  }
  for (std::size_t cut = 0; cut < good.size(); ++cut) {
    EXPECT_FALSE(CheckBsonDepth(ByteView(good.data(), cut))) << cut;
  }
  // A document that ends where the outer one expects another element.
  EXPECT_FALSE(CheckBsonDepth(Bytes{6, 0, 0, 0, 0x0a, 0}));
  // A nested scope document not ending where its code-with-scope ends.
  bson_t scope = BSON_INITIALIZER, doc = BSON_INITIALIZER;
  BSON_APPEND_NULL(&scope, "n");
  BSON_APPEND_CODE_WITH_SCOPE(&doc, "c", "x", &scope);
  Bytes scoped = BytesOf(&doc);
  bson_destroy(&scope);
  bson_destroy(&doc);
  ASSERT_TRUE(CheckBsonDepth(scoped));
  scoped[7] += 1;  // the total length of the code with scope
  EXPECT_FALSE(CheckBsonDepth(scoped));
}

TEST(BsonDepth, DeepDocumentIsRefusedOnASmallStack) {
  const Bytes deep = testing::NestedBson(20000);
  bool tooDeep = false;
  ASSERT_TRUE(testing::RunOnSmallStack(256 * 1024, [&] { tooDeep = TooDeep(CheckBsonDepth(deep)); }));
  EXPECT_TRUE(tooDeep);
}

}  // namespace
}  // namespace morva::utils
