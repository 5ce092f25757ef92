/*
 * Tests that an exported identity round-trips through BSON. MarshalBSON writes the user and device
 * ids as short ids, and each private key as a string made from its DER bytes; UnmarshalBSON reads
 * that back. DocBuilder builds the same documents by hand with libbson, which pins the exact bytes
 * and field order and lets the import tests feed in fields of the wrong type, null fields, missing
 * fields and unknown fields. Every refused import must carry a trace and must leave the receiving
 * object equal to what it was before the call. All tests share the six keys from Keys(), so
 * documents built in different tests hold the same key material.
 */
#include "exported_identity/exported_identity.hpp"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/deep_bson.hpp"
#include "utils/bson_depth.hpp"
#include "utils/encoding.hpp"
#include "utils/latin1.hpp"
#include "utils/validators.hpp"

namespace morva::exported_identity {
namespace {

using asymkey::PrivateKey;

// Built once on first use and kept for the whole process: six keys that Minimal and Full draw from
// by index, so two identities built separately still compare equal.
const std::vector<PrivateKey>& Keys() {
  static const std::vector<PrivateKey> keys = [] {
    std::vector<PrivateKey> out;
    for (int i = 0; i < 6; ++i) out.push_back(asymkey::Generate(1024).value());
    return out;
  }();
  return keys;
}

constexpr const char* kUser = "123e4567-e89b-42d3-a456-426614174000";
constexpr const char* kDevice = "ffffffff-ffff-4fff-bfff-ffffffffffff";

// Sets only the ids and the two current keys. OptionalFieldsLeftOut shows that these four are the
// only top-level fields MarshalBSON then writes.
ExportedIdentity Minimal() {
  ExportedIdentity id;
  id.UserId = kUser;
  id.KeyId = kDevice;
  id.EncryptionKey = Keys()[0];
  id.SigningKey = Keys()[1];
  return id;
}

// Keys()[2] is both the new encryption key and the third old encryption key, so a repeated key
// must survive the round trip in its place in the list.
ExportedIdentity Full() {
  ExportedIdentity id = Minimal();
  id.NewEncryptionKey = Keys()[2];
  id.NewSigningKey = Keys()[3];
  id.SerializedOldEncryptionKeys = {Keys()[4], Keys()[5], Keys()[2]};
  id.SerializedOldSigningKeys = {Keys()[5]};
  return id;
}

// Copies SecureBytes into plain Bytes, the type that UnmarshalBSON and TopLevelKeys take here.
Bytes Plain(const SecureBytes& b) { return Bytes(b.begin(), b.end()); }

// Lists the field names in document order, so a test checks both which optional fields were
// written and in what order.
std::vector<std::string> TopLevelKeys(const Bytes& doc) {
  std::vector<std::string> keys;
  bson_iter_t it;
  EXPECT_TRUE(bson_iter_init_from_data(&it, doc.data(), doc.size()));
  while (bson_iter_next(&it)) keys.emplace_back(bson_iter_key(&it));
  return keys;
}

// A document written by hand with libbson, the way another implementation
// writes it: short ids, keys as ISO-8859-1 strings with explicit lengths.
class DocBuilder {
 public:
  DocBuilder() { bson_init(&doc_); }
  ~DocBuilder() { bson_destroy(&doc_); }
  // The value's length is passed explicitly, so the value need not end in NUL. The key name uses
  // -1 and is read up to its NUL.
  DocBuilder& Text(const char* key, std::string_view value) {
    bson_append_utf8(&doc_, key, -1, value.data(), static_cast<int>(value.size()));
    return *this;
  }
  // Writes a key the way the round trip expects it: its DER bytes, each taken as one ISO-8859-1
  // character and re-encoded as UTF-8.
  DocBuilder& Key(const char* key, const PrivateKey& k) { return Text(key, Latin1(k)); }
  DocBuilder& Int(const char* key, int v) {
    bson_append_int32(&doc_, key, -1, v);
    return *this;
  }
  DocBuilder& Binary(const char* key, const SecureBytes& b) {
    bson_append_binary(&doc_, key, -1, BSON_SUBTYPE_BINARY, b.data(), static_cast<uint32_t>(b.size()));
    return *this;
  }
  DocBuilder& Null(const char* key) {
    bson_append_null(&doc_, key, -1);
    return *this;
  }
  // Element names run "0", "1", … as BSON arrays require. With binaryLast, the final element is
  // raw DER binary instead of a string, which checks that one element of the wrong type fails the
  // whole import.
  DocBuilder& KeyArray(const char* key, const std::vector<PrivateKey>& keys, bool binaryLast = false) {
    bson_t child;
    bson_append_array_begin(&doc_, key, -1, &child);
    for (std::size_t i = 0; i < keys.size(); ++i) {
      std::string idx = std::to_string(i);
      if (binaryLast && i + 1 == keys.size()) {
        SecureBytes der = keys[i].Encode();
        bson_append_binary(&child, idx.c_str(), -1, BSON_SUBTYPE_BINARY, der.data(), static_cast<uint32_t>(der.size()));
      } else {
        std::string s = Latin1(keys[i]);
        bson_append_utf8(&child, idx.c_str(), -1, s.data(), static_cast<int>(s.size()));
      }
    }
    bson_append_array_end(&doc_, &child);
    return *this;
  }
  // Copies the finished document. doc_.len covers the whole document, including its length prefix
  // and trailing NUL.
  Bytes Data() const {
    const uint8_t* p = bson_get_data(&doc_);
    return Bytes(p, p + doc_.len);
  }

 private:
  static std::string Latin1(const PrivateKey& k) {
    SecureBytes der = k.Encode();
    // Each DER byte at or above 0x80 becomes two UTF-8 bytes, which is why the key string is
    // longer than the DER (see ShortIdsInTheDocument).
    return utils::Latin1ToUTF8(ByteView(der.data(), der.size()));
  }
  bson_t doc_;
};

// Converts a canonical UUID into the short form that documents hold; .value() expects B64UUID to
// accept it.
std::string Short(const char* uuid) { return utils::B64UUID(uuid).value(); }

TEST(ExportedIdentity, FullRoundTripIsByteIdentical) {
  ExportedIdentity id = Full();
  auto bytes = id.MarshalBSON();
  ASSERT_TRUE(bytes) << bytes.error().Text();
  ExportedIdentity back;
  auto st = back.UnmarshalBSON(Plain(*bytes));
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(back, id);
  EXPECT_EQ(back.UserId, kUser);
  EXPECT_EQ(back.KeyId, kDevice);
  ASSERT_EQ(back.SerializedOldEncryptionKeys.size(), 3u);
  EXPECT_EQ(back.SerializedOldEncryptionKeys[0].Encode(), Keys()[4].Encode());
  EXPECT_EQ(back.SerializedOldEncryptionKeys[1].Encode(), Keys()[5].Encode());
  EXPECT_EQ(back.SerializedOldEncryptionKeys[2].Encode(), Keys()[2].Encode());
  EXPECT_EQ(back.NewSigningKey->Encode(), Keys()[3].Encode());
  auto again = back.MarshalBSON();
  ASSERT_TRUE(again);
  // Marshalling the read-back identity again must give the same bytes, so import loses and
  // reorders nothing.
  EXPECT_EQ(*again, *bytes);
  EXPECT_EQ(TopLevelKeys(Plain(*bytes)),
            (std::vector<std::string>{"userId", "keyId", "encryptionKey", "signingKey", "newEncryptionKey",
                                      "newSigningKey", "serializedOldEncryptionKeys", "serializedOldSigningKeys"}));
}

// Pins the wire format: MarshalBSON's output must match, byte for byte, a document built field by
// field with libbson, and that document must import as Full().
TEST(ExportedIdentity, SameBytesAsAHandWrittenDocument) {
  Bytes expected = DocBuilder()
                       .Text("userId", Short(kUser))
                       .Text("keyId", Short(kDevice))
                       .Key("encryptionKey", Keys()[0])
                       .Key("signingKey", Keys()[1])
                       .Key("newEncryptionKey", Keys()[2])
                       .Key("newSigningKey", Keys()[3])
                       .KeyArray("serializedOldEncryptionKeys", {Keys()[4], Keys()[5], Keys()[2]})
                       .KeyArray("serializedOldSigningKeys", {Keys()[5]})
                       .Data();
  EXPECT_EQ(Plain(Full().MarshalBSON().value()), expected);
  ExportedIdentity read;
  ASSERT_TRUE(read.UnmarshalBSON(expected));
  EXPECT_EQ(read, Full());
}

TEST(ExportedIdentity, OptionalFieldsLeftOut) {
  auto minimal = Minimal().MarshalBSON();
  ASSERT_TRUE(minimal);
  EXPECT_EQ(TopLevelKeys(Plain(*minimal)),
            (std::vector<std::string>{"userId", "keyId", "encryptionKey", "signingKey"}));
  ExportedIdentity back;
  ASSERT_TRUE(back.UnmarshalBSON(Plain(*minimal)));
  EXPECT_EQ(back, Minimal());
  EXPECT_FALSE(back.NewEncryptionKey);
  EXPECT_FALSE(back.NewSigningKey);
  EXPECT_TRUE(back.SerializedOldEncryptionKeys.empty());

  // Optional fields are written independently: only the two set here appear, and they keep their
  // fixed place after the required four.
  ExportedIdentity oneOld = Minimal();
  oneOld.SerializedOldEncryptionKeys = {Keys()[4]};
  oneOld.NewSigningKey = Keys()[3];
  auto bytes = oneOld.MarshalBSON();
  ASSERT_TRUE(bytes);
  EXPECT_EQ(TopLevelKeys(Plain(*bytes)), (std::vector<std::string>{"userId", "keyId", "encryptionKey", "signingKey",
                                                                   "newSigningKey", "serializedOldEncryptionKeys"}));
}

TEST(ExportedIdentity, ShortIdsInTheDocument) {
  auto bytes = Minimal().MarshalBSON();
  ASSERT_TRUE(bytes);
  bson_iter_t it;
  ASSERT_TRUE(bson_iter_init_from_data(&it, bytes->data(), bytes->size()));
  ASSERT_TRUE(bson_iter_find(&it, "userId"));
  ASSERT_EQ(bson_iter_type(&it), BSON_TYPE_UTF8);
  // The id is stored as its short-id string, not as the dashed canonical UUID.
  EXPECT_EQ(std::string(bson_iter_utf8(&it, nullptr)), "Ej5FZ+ibQtOkVkJmFBdAAA");
  ASSERT_TRUE(bson_iter_find(&it, "keyId"));
  EXPECT_EQ(std::string(bson_iter_utf8(&it, nullptr)), "%%%%%%%%T%+%%%%%%%%%%w");
  ASSERT_TRUE(bson_iter_find(&it, "encryptionKey"));
  EXPECT_EQ(bson_iter_type(&it), BSON_TYPE_UTF8);
  uint32_t len = 0;
  const char* s = bson_iter_utf8(&it, &len);
  // The key string must be valid UTF-8, because the DER bytes were re-encoded as characters.
  EXPECT_TRUE(bson_utf8_validate(s, len, /*allow_null=*/true));
  EXPECT_GT(len, Keys()[0].Encode().size());  // two bytes for each DER byte >= 0x80
}

// Export accepts upper-case hex in the UUID, and import yields the lower-case text kUser.
TEST(ExportedIdentity, UpperCaseUserIdExportsAndComesBackLowerCase) {
  ExportedIdentity id = Minimal();
  id.UserId = "123E4567-E89B-42D3-A456-426614174000";
  auto bytes = id.MarshalBSON();
  ASSERT_TRUE(bytes) << bytes.error().Text();
  ExportedIdentity back;
  ASSERT_TRUE(back.UnmarshalBSON(Plain(*bytes)));
  EXPECT_EQ(back.UserId, kUser);
}

TEST(ExportedIdentity, ExportRefusals) {
  for (int which = 0; which < 2; ++which) {
    // The third bad value differs from kUser only in the first digit of its third group. Each bad
    // value is refused both as UserId and as KeyId, with ErrorInvalidUUID and a trace.
    for (const char* bad : {"", "not-a-uuid", "123e4567-e89b-02d3-a456-426614174000"}) {
      ExportedIdentity id = Minimal();
      (which == 0 ? id.UserId : id.KeyId) = bad;
      auto r = id.MarshalBSON();
      ASSERT_FALSE(r) << which << bad;
      EXPECT_TRUE(r.error().Is(utils::ErrorInvalidUUID));
      EXPECT_TRUE(r.error().HasTrace());
    }
  }
  // An empty PrivateKey in a required field, or as any element of an old-key list, also makes
  // export fail.
  ExportedIdentity noKey = Minimal();
  noKey.SigningKey = PrivateKey();
  auto r = noKey.MarshalBSON();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().HasTrace());
  ExportedIdentity emptyOld = Minimal();
  emptyOld.SerializedOldSigningKeys = {Keys()[0], PrivateKey()};
  EXPECT_FALSE(emptyOld.MarshalBSON());
}

// Every import failure leaves the receiver as it was.
void ExpectImportFails(const Bytes& doc, const utils::MorvaError* code) {
  // Starts from Full(), so any field written before the failure shows up as a difference. A null
  // code checks only that the import failed with a trace.
  ExportedIdentity target = Full();
  auto st = target.UnmarshalBSON(doc);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().HasTrace());
  if (code != nullptr) {
    EXPECT_TRUE(st.error().Is(*code)) << st.error().Text();
  }
  EXPECT_EQ(target, Full());
}

TEST(ExportedIdentity, ImportIdRefusals) {
  // A canonical UUID instead of a short id.
  ExpectImportFails(DocBuilder()
                        .Text("userId", kUser)
                        .Text("keyId", Short(kDevice))
                        .Key("encryptionKey", Keys()[0])
                        .Key("signingKey", Keys()[1])
                        .Data(),
                    &utils::ErrorInvalidUUID);
  // Missing ids read as empty texts.
  ExpectImportFails(DocBuilder().Text("keyId", Short(kDevice)).Key("encryptionKey", Keys()[0]).Data(),
                    &utils::ErrorInvalidUUID);
  // Without keyId, the missing id is read as empty text and refused like any other bad id.
  ExpectImportFails(DocBuilder().Text("userId", Short(kUser)).Data(), &utils::ErrorInvalidUUID);
  ExpectImportFails(DocBuilder().Data(), &utils::ErrorInvalidUUID);
  // A null userId is treated like a missing one: ErrorInvalidUUID, not a type error.
  ExpectImportFails(DocBuilder().Null("userId").Text("keyId", Short(kDevice)).Data(), &utils::ErrorInvalidUUID);
}

TEST(ExportedIdentity, ImportTypeRefusals) {
  SecureBytes der = Keys()[0].Encode();
  // An id of another BSON type: a codec error.
  ExpectImportFails(DocBuilder().Int("userId", 5).Text("keyId", Short(kDevice)).Data(), nullptr);
  // A key as BSON binary: asymkey's invalid-type error.
  ExpectImportFails(DocBuilder()
                        .Text("userId", Short(kUser))
                        .Text("keyId", Short(kDevice))
                        .Binary("encryptionKey", der)
                        .Key("signingKey", Keys()[1])
                        .Data(),
                    &asymkey::ErrorUnmarshalBSONValueInvalidType);
  // An int in an optional key field gets the same code as a binary key.
  ExpectImportFails(
      DocBuilder().Text("userId", Short(kUser)).Text("keyId", Short(kDevice)).Int("newSigningKey", 1).Data(),
      &asymkey::ErrorUnmarshalBSONValueInvalidType);
  // An array element as binary.
  ExpectImportFails(DocBuilder()
                        .Text("userId", Short(kUser))
                        .Text("keyId", Short(kDevice))
                        .KeyArray("serializedOldSigningKeys", {Keys()[1], Keys()[2]}, /*binaryLast=*/true)
                        .Data(),
                    &asymkey::ErrorUnmarshalBSONValueInvalidType);
  // A list given as a string.
  ExpectImportFails(DocBuilder()
                        .Text("userId", Short(kUser))
                        .Text("keyId", Short(kDevice))
                        .Key("serializedOldEncryptionKeys", Keys()[1])
                        .Data(),
                    nullptr);
  // A string that is not a key; a character above U+00FF.
  ExpectImportFails(
      DocBuilder().Text("userId", Short(kUser)).Text("keyId", Short(kDevice)).Text("signingKey", "not a key").Data(),
      nullptr);
  ExpectImportFails(
      DocBuilder().Text("userId", Short(kUser)).Text("keyId", Short(kDevice)).Text("signingKey", "\xE2\x82\xAC").Data(),
      nullptr);
  // A valid key in a document whose ids are fine but whose last field is bad:
  // nothing at all is taken.
  ExpectImportFails(DocBuilder()
                        .Text("userId", Short(kUser))
                        .Text("keyId", Short(kDevice))
                        .Key("encryptionKey", Keys()[3])
                        .Int("signingKey", 1)
                        .Data(),
                    &asymkey::ErrorUnmarshalBSONValueInvalidType);
}

// A key field holding BSON null is refused with the codes of any other wrong
// type: keys with asymkey's invalid-type error, key lists with the codec's
// error. Only an absent field leaves a key out.
TEST(ExportedIdentity, NullKeyFieldsAreRefusedLikeOtherTypes) {
  for (const char* field : {"encryptionKey", "signingKey", "newEncryptionKey", "newSigningKey"}) {
    SCOPED_TRACE(field);
    ExpectImportFails(DocBuilder().Text("userId", Short(kUser)).Text("keyId", Short(kDevice)).Null(field).Data(),
                      &asymkey::ErrorUnmarshalBSONValueInvalidType);
  }
  for (const char* field : {"serializedOldEncryptionKeys", "serializedOldSigningKeys"}) {
    SCOPED_TRACE(field);
    const Bytes asNull = DocBuilder().Text("userId", Short(kUser)).Text("keyId", Short(kDevice)).Null(field).Data();
    const Bytes asInt = DocBuilder().Text("userId", Short(kUser)).Text("keyId", Short(kDevice)).Int(field, 0).Data();
    ExpectImportFails(asNull, nullptr);
    // Fresh receivers, so both errors start from the same state. The null and the int must map to
    // the same serializable code.
    ExportedIdentity a, b;
    auto nullError = a.UnmarshalBSON(asNull);
    auto intError = b.UnmarshalBSON(asInt);
    ASSERT_FALSE(nullError);
    ASSERT_FALSE(intError);
    EXPECT_EQ(utils::ToSerializableError(nullError.error()).Code, utils::ToSerializableError(intError.error()).Code);
  }
}

TEST(ExportedIdentity, MalformedDocuments) {
  Bytes good = Plain(Full().MarshalBSON().value());
  ExpectImportFails({}, nullptr);
  // A length prefix of 5 with only four bytes present.
  ExpectImportFails({5, 0, 0, 0}, nullptr);
  // One byte short of the declared length, and then one byte past it: both are refused.
  ExpectImportFails(Bytes(good.begin(), good.end() - 1), nullptr);
  Bytes longer = good;
  longer.push_back(0);
  ExpectImportFails(longer, nullptr);
  Bytes badLength = good;
  // Flipping the low bit of the length prefix makes it disagree with the buffer size.
  badLength[0] ^= 1;
  ExpectImportFails(badLength, nullptr);
  // An inner string length pointing past the document.
  Bytes badInner = good;
  // Offset 12 = 4 bytes of document length + 1 type byte + 7 bytes of "userId\0", which is the low
  // byte of the string's length.
  badInner[4 + 1 + 7] = 0x7f;  // type byte, "userId\0", then the string length
  ExpectImportFails(badInner, nullptr);
}

TEST(ExportedIdentity, UnknownFieldsIgnoredAndMissingKeysAbsent) {
  Bytes doc = DocBuilder()
                  .Int("version", 3)
                  .Text("userId", Short(kUser))
                  .Text("other", "x")
                  .Text("keyId", Short(kDevice))
                  .Key("signingKey", Keys()[1])
                  .Data();
  // Starts from Full() to show that import replaces the whole identity. Unknown fields, even one
  // placed before userId, are skipped, and each key absent from the document comes back empty
  // instead of keeping its old value.
  ExportedIdentity id = Full();
  ASSERT_TRUE(id.UnmarshalBSON(doc));
  EXPECT_EQ(id.UserId, kUser);
  EXPECT_EQ(id.KeyId, kDevice);
  EXPECT_TRUE(id.EncryptionKey.IsEmpty());
  EXPECT_TRUE(id.SigningKey == Keys()[1]);
  EXPECT_FALSE(id.NewEncryptionKey);
  EXPECT_FALSE(id.NewSigningKey);
  EXPECT_TRUE(id.SerializedOldEncryptionKeys.empty());
  EXPECT_TRUE(id.SerializedOldSigningKeys.empty());
}

}  // namespace
}  // namespace morva::exported_identity

namespace morva::exported_identity {
namespace {

// An identity document nesting 20,000 levels (140 KB) is refused with a code,
// even on a thread whose stack would hold a few hundred recursive levels.
TEST(ExportedIdentity, DeepDocumentIsRefusedOnASmallStack) {
  // A hand-written userId element: type byte 0x02 (string), the name "userId\0", length 2, then
  // "x\0". NestedBson wraps it in the nested documents.
  Bytes userId = {0x02, 'u', 's', 'e', 'r', 'I', 'd', 0, 2, 0, 0, 0, 'x', 0};
  // 33 levels must already be refused. 20000 levels checks that the refusal comes before recursion
  // could use up a 256 KiB stack.
  for (std::size_t levels : {33u, 20000u}) {
    const Bytes deep = testing::NestedBson(levels, userId);
    Status st = Ok();
    ASSERT_TRUE(testing::RunOnSmallStack(256 * 1024, [&] {
      ExportedIdentity identity;
      st = identity.UnmarshalBSON(deep);
    }));
    ASSERT_FALSE(st) << levels;
    // The error text must contain kBsonTooDeep, so a refusal for any other reason fails the test.
    EXPECT_TRUE(st.error().Text().find(utils::kBsonTooDeep) != std::string::npos) << levels << ": " << st.error().Text();
  }
}

}  // namespace
}  // namespace morva::exported_identity
