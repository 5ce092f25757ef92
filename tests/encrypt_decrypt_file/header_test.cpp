/*
 * Checks the plain file header: the magic text, a four-byte little-endian length, and a BSON
 * document holding a version and the session id in short form. GenerateFileHeader must produce
 * fixed golden bytes. ParseFileHeaderBytes must turn those bytes back into the session id and
 * total length, and must refuse each malformed input with its own error. ParseFileHeaderReader
 * must stop exactly at the header's end. Concat, Le32 and HeaderWith build test inputs byte by
 * byte.
 */
#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "helpers.hpp"
#include "utils/encoding.hpp"
#include "utils/validators.hpp"

namespace morva::encrypt_decrypt_file {
namespace {

using testing::kSession;

Bytes Concat(std::initializer_list<ByteView> parts) {
  Bytes out;
  for (ByteView p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Least significant byte first: 65537 (64 KiB + 1) is 0x00010001, giving the bytes 01 00 01 00.
Bytes Le32(std::uint32_t v) {
  return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v >> 16),
          static_cast<std::uint8_t>(v >> 24)};
}

// "MORVAHDR_" || L || doc, for a document built by `fill`.
template <class F>
Bytes HeaderWith(F fill) {
  // The outer length is the document's own size in bytes, so in a header built here it always
  // equals the document's leading length field.
  bson_t doc = BSON_INITIALIZER;
  fill(&doc);
  Bytes body(bson_get_data(&doc), bson_get_data(&doc) + doc.len);
  bson_destroy(&doc);
  return Concat({AsBytes(kMagic), Le32(static_cast<std::uint32_t>(body.size())), body});
}

TEST(FileHeader, GoldenBytesAndBack) {
  const Bytes golden = Concat({AsBytes("MORVAHDR_"), Bytes{0x2E, 0, 0, 0},
                               // BSON: length, "v": "1", "mid": short id, end.
                               Bytes{0x2E, 0, 0, 0, 0x02, 'v', 0, 2, 0, 0, 0, '1', 0, 0x02, 'm', 'i', 'd', 0, 23, 0, 0, 0},
                               AsBytes("Ej5FZ+ibQtOkVkJmFBdAAA"), Bytes{0, 0}});
  // 9 magic bytes, 4 length bytes and the 0x2E = 46-byte document make 59, the HeaderLength parsed
  // back below.
  ASSERT_EQ(golden.size(), kPlainHeaderSize);
  EXPECT_EQ(GenerateFileHeader(kSession).value(), golden);
  // Upper case is accepted (the short id is the same); other text is not.
  EXPECT_EQ(GenerateFileHeader("123E4567-E89B-42D3-A456-426614174000").value(), golden);
  EXPECT_TRUE(GenerateFileHeader("not-a-uuid").error().Is(utils::ErrorInvalidUUID));

  auto parsed = ParseFileHeaderBytes(golden).value();
  EXPECT_EQ(parsed.SessionId, kSession);
  EXPECT_EQ(parsed.HeaderLength, 59);
}

TEST(FileHeader, ParseErrors) {
  const Bytes good = GenerateFileHeader(kSession).value();
  const Bytes magic(kMagic.begin(), kMagic.end());
  // Input shorter than the magic, or with other magic, fails as no header; a full magic with
  // nothing after it gives EOF; a partial length or a cut document gives unexpected EOF. Lengths 0
  // and 3 are below the smallest BSON document of 5 bytes.
  struct Case {
    const char* what;
    Bytes input;
    Error want;
  } cases[] = {
      {"empty input", {}, ErrEOF()},
      {"5 bytes", ToBytes("MORVA"), ErrorParseFileHeaderNoHeader},
      {"wrong magic", Concat({AsBytes("MORVAHDR-"), ByteView(good).subspan(9)}), ErrorParseFileHeaderNoHeader},
      {"magic alone", magic, ErrEOF()},
      {"magic and 2 length bytes", Concat({magic, Bytes{0x2E, 0}}), symmetric_key::ErrUnexpectedEOF()},
      {"document cut short", Bytes(good.begin(), good.end() - 1), symmetric_key::ErrUnexpectedEOF()},
      {"no document bytes", Bytes(good.begin(), good.begin() + 13), ErrEOF()},
      {"length over 64 KiB", Concat({magic, Le32(64 * 1024 + 1), Bytes(70 * 1024, 0)}),
       ErrorParseFileHeaderInvalidHeaderBson},
      {"length 4 GiB - 1", Concat({magic, Le32(0xFFFFFFFF)}), ErrorParseFileHeaderInvalidHeaderBson},
      {"length 0", Concat({magic, Le32(0)}), ErrorParseFileHeaderInvalidHeaderBson},
      {"length 3", Concat({magic, Le32(3), Bytes{3, 0, 0}}), ErrorParseFileHeaderInvalidHeaderBson},
      {"inner length differs", Concat({magic, Le32(5), Bytes{6, 0, 0, 0, 0}}), ErrorParseFileHeaderInvalidHeaderBson},
      {"corrupt element", Concat({magic, Le32(8), Bytes{8, 0, 0, 0, 0x02, 'v', 0, 0}}),
       ErrorParseFileHeaderInvalidHeaderBson},
      {"mid as canonical UUID", HeaderWith([](bson_t* d) { BSON_APPEND_UTF8(d, "mid", kSession); }),
       utils::ErrorInvalidUUID},
      {"mid missing", HeaderWith([](bson_t* d) { BSON_APPEND_UTF8(d, "v", "1"); }), utils::ErrorInvalidUUID},
      {"mid not a string", HeaderWith([](bson_t* d) { BSON_APPEND_INT32(d, "mid", 7); }),
       ErrorParseFileHeaderInvalidHeaderBson},
  };
  // Each input must fail, and its error must match by Is, not by text.
  for (const auto& c : cases) {
    auto r = ParseFileHeaderBytes(c.input);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().Is(c.want)) << c.what << ": " << r.error().Text();
  }
  // The BSON error carries the reader's text as details.
  auto big = ParseFileHeaderBytes(Concat({magic, Le32(0xFFFFFFFF)}));
  EXPECT_NE(big.error().AsMorva()->Details, "");
}

TEST(FileHeader, OtherFieldsAndVersionAreIgnored) {
  // The short form of kSession, the same text GenerateFileHeader writes under "mid".
  const std::string shortId = utils::B64UUID(kSession).value();
  Bytes header = HeaderWith([&](bson_t* d) {
    BSON_APPEND_INT32(d, "v", 99);
    BSON_APPEND_UTF8(d, "extra", "x");
    BSON_APPEND_UTF8(d, "mid", shortId.c_str());
  });
  // A non-string version and an unknown field still parse; HeaderLength is the whole input's size
  // because nothing follows the document.
  auto parsed = ParseFileHeaderBytes(header).value();
  EXPECT_EQ(parsed.SessionId, kSession);
  EXPECT_EQ(parsed.HeaderLength, static_cast<std::int64_t>(header.size()));
}

TEST(FileHeader, ReadsExactlyTheHeaderAndNothingMore) {
  Bytes input = GenerateFileHeader(kSession).value();
  const Bytes rest = ToBytes("and then the ciphertext");
  input.insert(input.end(), rest.begin(), rest.end());
  // Reads of 1, 3 and 1000 bytes at a time; in every case exactly 59 bytes are consumed although
  // the reader holds more.
  for (std::size_t step : {std::size_t{1}, std::size_t{3}, std::size_t{1000}}) {
    testing::TrickleReader reader(input, step);
    auto parsed = ParseFileHeaderReader(reader).value();
    EXPECT_EQ(parsed.HeaderLength, 59);
    EXPECT_EQ(reader.consumed(), 59u) << step;
  }
  // A length over the bound is refused before the document is read.
  Bytes big = Concat({AsBytes(kMagic), Le32(0x7FFFFFFF), Bytes(100, 0)});
  testing::TrickleReader reader(big, 1000);
  EXPECT_FALSE(ParseFileHeaderReader(reader));
  // 13 is the 9 magic bytes plus the 4 length bytes: the 0x7FFFFFFF length is refused before any
  // document byte is read.
  EXPECT_EQ(reader.consumed(), 13u);
}

TEST(FileHeader, FromPath) {
  testing::TempDir dir;
  testing::WriteFile(dir / "f", GenerateFileHeader(kSession).value());
  EXPECT_EQ(ParseFileHeaderFromPath(dir / "f").value().SessionId, kSession);
  // A path with no file gives an error result instead of a header.
  EXPECT_FALSE(ParseFileHeaderFromPath(dir / "missing"));
}

}  // namespace
}  // namespace morva::encrypt_decrypt_file
