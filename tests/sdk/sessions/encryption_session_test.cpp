// Sealing, opening and serialising with a session, without a server: the
// session is built from a fresh key or from its serialised text.
#include <gtest/gtest.h>

#include <bson/bson.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "encrypt_decrypt_file/encrypt_decrypt_file.hpp"
#include "sdk/instance/instance_fixture.hpp"
#include "sdk/sessions/encryption_session.hpp"
#include "sdk/sessions/sessions.hpp"
#include "sdk/instance/state.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "support/deep_bson.hpp"
#include "utils/bson_depth.hpp"
#include "utils/encoding.hpp"

namespace morva::sdk {
namespace {

using testing::CodeOf;

// Drives EncryptionSession on its own, with no server. Each test makes an instance through
// Initialize with test options, then builds sessions from a freshly generated symmetric key or
// reads one back from its serialised text. The tests check that messages, in-memory files, streams
// and files on disk are sealed and opened, and that a session with another id refuses them, as
// does the owner for tampered data. They also check the order and types of the serialised BSON
// elements, refusal of malformed or deeply nested documents, that a session keeps its instance
// alive, and that log rendering holds no key. Both ids are lower-case UUID strings.
constexpr const char* kSessionA = "5a7f0c1e-3b2d-4c8e-9f10-1a2b3c4d5e6f";
constexpr const char* kSessionB = "6b8a1d2f-4c3e-4d9f-8a21-2b3c4d5e6f70";

// Aborts instead of asserting, because gtest's ASSERT macros only work in functions returning
// void, and no test can go on without an instance.
std::shared_ptr<State> NewInstance() {
  auto options = testing::TestOptions();
  auto state = Initialize(options);
  if (!state) std::abort();
  return *state;
}

// Each call generates a new key, so two sessions made through NewSession never share key material.
symmetric_key::SymKey FreshKey() {
  auto key = symmetric_key::Generate();
  if (!key) std::abort();
  return *key;
}

// The details default to a value-initialised EncryptionSessionRetrievalDetails; only the
// serialisation test passes its own.
std::shared_ptr<EncryptionSession> NewSession(const std::shared_ptr<State>& state, const std::string& id,
                                              EncryptionSessionRetrievalDetails details = {}) {
  return std::make_shared<EncryptionSession>(state, id, FreshKey(), details);
}

TEST(EncryptionSession, MessagesRoundTripAndRefuseOtherSessionsAndTampering) {
  auto state = NewInstance();
  auto a = NewSession(state, kSessionA);
  auto b = NewSession(state, kSessionB);
  // Covers an empty message, a short one and 100,000 bytes, so both zero-length and large payloads
  // must round trip.
  for (const std::string& clear : {std::string(), std::string("hello"), std::string(100000, 'x')}) {
    auto sealed = a->EncryptMessage(clear);
    ASSERT_TRUE(sealed) << sealed.error().Text();
    // The session id is read back from the sealed message without any key.
    EXPECT_EQ(*sessions::ParseSessionIdFromMessage(*sealed), kSessionA);
    auto opened = a->DecryptMessage(*sealed);
    ASSERT_TRUE(opened) << opened.error().Text();
    EXPECT_EQ(*opened, clear);
    // Session b has a different id and key; it must refuse with the session-id code, not a MAC
    // error.
    EXPECT_EQ(CodeOf(b->DecryptMessage(*sealed)), "DECRYPT_MESSAGE_INVALID_SESSION_ID");
  }
  auto sealed = *a->EncryptMessage("top secret");
  // Flip one character of the base64 data.
  const auto at = sealed.find("\"data\":\"") + 10;
  // Swapping A and B always changes the character and keeps the text valid base64, so it still
  // decodes and only the MAC check can catch the change.
  sealed[at] = sealed[at] == 'A' ? 'B' : 'A';
  EXPECT_EQ(CodeOf(a->DecryptMessage(sealed)), "SYMKEY_DECRYPT_MAC_MISMATCH");
}

TEST(EncryptionSession, FilesRoundTripInMemoryAsStreamsAndFromPaths) {
  auto state = NewInstance();
  auto a = NewSession(state, kSessionA);
  auto b = NewSession(state, kSessionB);
  const Bytes content(70000, 0x5c);

  auto sealed = a->EncryptFile(content, "report.pdf");
  ASSERT_TRUE(sealed) << sealed.error().Text();
  // The sealed bytes carry the session id in a form readable without the key.
  EXPECT_EQ(*sessions::ParseSessionIdFromBytes(*sealed), kSessionA);
  auto clear = a->DecryptFile(*sealed);
  ASSERT_TRUE(clear) << clear.error().Text();
  EXPECT_EQ(clear->Filename, "report.pdf");
  EXPECT_EQ(clear->SessionId, kSessionA);
  EXPECT_EQ(clear->FileContent, content);
  EXPECT_EQ(CodeOf(b->DecryptFile(*sealed)), "DECRYPT_UNEXPECTED_SESSION_ID");
  Bytes tampered = *sealed;
  // One bit of the middle byte is flipped; the expected code shows the MAC check catches it rather
  // than parsing.
  tampered[tampered.size() / 2] ^= 1;
  EXPECT_EQ(CodeOf(a->DecryptFile(tampered)), "SYMKEY_DECRYPT_MAC_MISMATCH");

  // Streams give the same bytes back.
  auto reader = a->EncryptFileReader(std::make_unique<io::BytesReader>(content), static_cast<std::int64_t>(content.size()),
                                     "s.bin");
  ASSERT_TRUE(reader) << reader.error().Text();
  // ReadAll drains the encrypting reader into memory; the size given to it above is the exact
  // content length.
  auto streamed = io::ReadAll(**reader);
  ASSERT_TRUE(streamed) << streamed.error().Text();
  // The decrypting reader exposes the filename from the header, and the content is then read
  // through the same object.
  auto back = a->DecryptFileReader(std::make_unique<io::BytesReader>(*streamed));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ(back->Filename, "s.bin");
  auto backContent = io::ReadAll(*back);
  ASSERT_TRUE(backContent);
  EXPECT_EQ(*backContent, content);

  testing::TempDir dir;
  const std::string path = dir.path() + "/notes.txt";
  // The temporary ofstream is flushed and closed at the end of this statement, so the file is
  // complete before it is encrypted.
  std::ofstream(path) << "on disk";
  auto encPath = a->EncryptFileFromPath(path);
  ASSERT_TRUE(encPath) << encPath.error().Text();
  EXPECT_EQ(*sessions::ParseSessionIdFromFile(*encPath), kSessionA);
  // With the clear file removed, the text read below can only come from the file
  // DecryptFileFromPath writes.
  std::filesystem::remove(path);
  auto decPath = a->DecryptFileFromPath(*encPath);
  ASSERT_TRUE(decPath) << decPath.error().Text();
  std::ifstream in(*decPath);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "on disk");
  EXPECT_EQ(CodeOf(b->DecryptFileFromPath(*encPath)), "DECRYPT_UNEXPECTED_SESSION_ID");
}

TEST(EncryptionSession, SerialiseRoundTripKeepsEverythingAndMovesToTheReadingInstance) {
  auto first = NewInstance();
  auto second = NewInstance();
  // Non-default details, so the round trip has to carry each field; ProxySessionId stays empty.
  EncryptionSessionRetrievalDetails details{.Flow = EncryptionSessionRetrievalViaGroup,
                                            .GroupId = "7c9b2e30-5d4f-4e0a-9b32-3c4d5e6f7081",
                                            .ProxySessionId = "",
                                            .SymEncKeyId = "sym-enc-key",
                                            .FromCache = true};
  auto a = NewSession(first, kSessionA, details);
  auto text = a->Serialize();
  ASSERT_TRUE(text) << text.error().Text();
  // Read through a second instance, not the one that wrote the text.
  auto back = sdk::sessions::DeserializeEncryptionSession(*second, std::string_view(text->data(), text->size()));
  ASSERT_TRUE(back) << back.error().Text();
  EXPECT_EQ((*back)->Id(), kSessionA);
  ASSERT_NE((*back)->Key(), nullptr);
  EXPECT_TRUE(*(*back)->Key() == *a->Key());
  EXPECT_EQ((*back)->RetrievalDetails(), details);
  // The read session belongs to the instance that read it.
  EXPECT_EQ((*back)->state(), second);
  // What one seals the other opens.
  EXPECT_EQ(*(*back)->DecryptMessage(*a->EncryptMessage("x")), "x");
}

TEST(EncryptionSession, SerialisedDocumentHasEveryElementInOrder) {
  auto state = NewInstance();
  auto a = NewSession(state, kSessionA);
  auto text = a->Serialize();
  ASSERT_TRUE(text);
  // Serialize yields the base64 text of a BSON document.
  auto raw = utils::Base64Decode(std::string_view(text->data(), text->size()));
  ASSERT_TRUE(raw);
  bson_t doc;
  // bson_init_static reads raw in place without copying it, so raw must outlive doc.
  ASSERT_TRUE(bson_init_static(&doc, raw->data(), raw->size()));
  // Canonical extended JSON spells out binary subtypes and int32 values, which the string checks
  // below rely on.
  char* json = bson_as_canonical_extended_json(&doc, nullptr);
  ASSERT_NE(json, nullptr);
  const std::string got(json);
  bson_free(json);
  const auto id = got.find("\"id\"");
  const auto key = got.find("\"key\"");
  const auto flow = got.find("\"flow\"");
  const auto group = got.find("\"groupId\"");
  const auto proxy = got.find("\"proxySessionId\"");
  const auto sym = got.find("\"symEncKeyId\"");
  const auto cache = got.find("\"fromCache\"");
  // The elements must appear in the order id, key, flow, groupId, proxySessionId, symEncKeyId,
  // fromCache.
  EXPECT_TRUE(id < key && key < flow && flow < group && group < proxy && proxy < sym && sym < cache) << got;
  // The key is written as generic binary, subtype 00.
  EXPECT_NE(got.find("\"subType\" : \"00\""), std::string::npos) << got;
  // At least one element is written as a 32-bit integer zero.
  EXPECT_NE(got.find("\"$numberInt\" : \"0\""), std::string::npos) << got;
}

// A serialised document built by hand with libbson.
template <class Fill>
std::string SerialisedDoc(const Fill& fill) {
  // The caller's fill appends the elements, and the document is base64-encoded the way Serialize
  // output is, then freed once the string exists.
  bson_t doc = BSON_INITIALIZER;
  fill(&doc);
  std::string out = utils::Base64Encode(ByteView(bson_get_data(&doc), doc.len));
  bson_destroy(&doc);
  return out;
}

TEST(EncryptionSession, DeserialiseRefusesBadInput) {
  auto state = NewInstance();
  // The cases use the first 64 bytes of this encoding as a key and only the first 32 as a short
  // one.
  const SecureBytes key = FreshKey().Encode();
  struct Case {
    std::string name;
    std::string text;
    std::string code;  // "" when any error will do
  };
  // Ids must be lower-case UUIDs: a path, the upper-case form of kSessionA and a missing id all
  // give INVALID_UUID, while bad encodings and bad keys are only required to fail.
  const std::vector<Case> cases = {
      {"not base64", "***", ""},
      {"not bson", utils::Base64Encode(Bytes{1, 2, 3}), ""},
      {"id not a UUID", SerialisedDoc([&](bson_t* d) {
         BSON_APPEND_UTF8(d, "id", "../../etc/passwd");
         BSON_APPEND_BINARY(d, "key", BSON_SUBTYPE_BINARY, key.data(), 64);
       }),
       "INVALID_UUID"},
      {"upper-case id", SerialisedDoc([&](bson_t* d) {
         BSON_APPEND_UTF8(d, "id", "5A7F0C1E-3B2D-4C8E-9F10-1A2B3C4D5E6F");
         BSON_APPEND_BINARY(d, "key", BSON_SUBTYPE_BINARY, key.data(), 64);
       }),
       "INVALID_UUID"},
      {"no id", SerialisedDoc([&](bson_t* d) { BSON_APPEND_BINARY(d, "key", BSON_SUBTYPE_BINARY, key.data(), 64); }),
       "INVALID_UUID"},
      {"short key", SerialisedDoc([&](bson_t* d) {
         BSON_APPEND_UTF8(d, "id", kSessionA);
         BSON_APPEND_BINARY(d, "key", BSON_SUBTYPE_BINARY, key.data(), 32);
       }),
       ""},
      {"key of wrong type", SerialisedDoc([&](bson_t* d) {
         BSON_APPEND_UTF8(d, "id", kSessionA);
         BSON_APPEND_UTF8(d, "key", "abc");
       }),
       ""},
  };
  for (const auto& c : cases) {
    auto got = sdk::sessions::DeserializeEncryptionSession(*state, c.text);
    EXPECT_FALSE(got) << c.name;
    if (!c.code.empty()) {
      EXPECT_EQ(CodeOf(got), c.code) << c.name;
    }
  }

  // A document without a key reads, and its sealing operations say so.
  auto keyless = sdk::sessions::DeserializeEncryptionSession(*state, SerialisedDoc([&](bson_t* d) { BSON_APPEND_UTF8(d, "id", kSessionA); }));
  // A document holding only an id reads, unlike one with a short or mistyped key.
  ASSERT_TRUE(keyless) << keyless.error().Text();
  EXPECT_EQ(CodeOf((*keyless)->EncryptMessage("x")), "ENCRYPT_MESSAGE_NO_SYMKEY");
  // The missing key is reported even for a message whose session id does not match.
  EXPECT_EQ(CodeOf((*keyless)->DecryptMessage("{\"data\":\"\",\"sessionId\":\"x\"}")), "DECRYPT_MESSAGE_NO_SYMKEY");
  EXPECT_EQ(CodeOf((*keyless)->EncryptFile(Bytes{}, "f")), "ENCRYPT_FILE_NO_SYMKEY");
  // ... and it stays keyless through another round trip.
  auto again = (*keyless)->Serialize();
  ASSERT_TRUE(again);
  auto keyless2 = sdk::sessions::DeserializeEncryptionSession(*state, std::string_view(again->data(), again->size()));
  ASSERT_TRUE(keyless2);
  // Key() returns nullptr, so no key appeared through serialising again.
  EXPECT_EQ((*keyless2)->Key(), nullptr);
}

// A serialised session nesting 20,000 documents is refused as malformed, even
// on a thread whose stack would hold a few hundred recursive levels.
TEST(EncryptionSession, DeserialiseRefusesDeepDocumentsOnASmallStack) {
  auto state = NewInstance();
  // A BSON string element built by hand: type byte 0x02, the name "id" with its terminator, and a
  // little-endian int32 length of 37, which is the 36 UUID characters plus a NUL.
  const Bytes id = {0x02, 'i', 'd', 0, 37, 0, 0, 0};
  Bytes prefix = id;
  // Copying 37 bytes from kSessionA takes its terminating NUL as well.
  prefix.insert(prefix.end(), kSessionA, kSessionA + 37);
  // Even 33 levels are refused with kBsonTooDeep, and 20,000 must be refused the same way rather
  // than exhausting the stack.
  for (std::size_t levels : {33u, 20000u}) {
    const std::string text = utils::Base64Encode(::morva::testing::NestedBson(levels, prefix));
    std::string text2;
    // A 256 KiB stack; the lambda returns nothing, so its result is passed out as text, and
    // "success" fails the check below.
    ASSERT_TRUE(::morva::testing::RunOnSmallStack(256 * 1024, [&] {
      auto got = sdk::sessions::DeserializeEncryptionSession(*state, text);
      text2 = got ? std::string("success") : got.error().Text();
    }));
    EXPECT_NE(text2.find(utils::kBsonTooDeep), std::string::npos) << levels << ": " << text2;
  }
}

TEST(EncryptionSession, KeepsItsInstanceAlive) {
  std::weak_ptr<State> weak;
  std::shared_ptr<EncryptionSession> session;
  {
    auto state = NewInstance();
    weak = state;
    session = NewSession(state, kSessionA);
    // The instance is closed while the session still holds a shared_ptr to it.
    ASSERT_TRUE(state->Close());
  }
  // The session's reference outlives the local one, so the State is not freed.
  EXPECT_FALSE(weak.expired());
  // Sealing needs no open instance.
  EXPECT_TRUE(session->EncryptMessage("after close"));
  session.reset();
  // Dropping the session releases the last owner.
  EXPECT_TRUE(weak.expired());
}

TEST(EncryptionSession, LogRenderingHasNoKeyMaterial) {
  auto state = NewInstance();
  auto a = NewSession(state, kSessionA);
  // The rendering names the session id.
  const std::string rendered = RenderSessionForLog(*a);
  EXPECT_NE(rendered.find(kSessionA), std::string::npos);
  const SecureBytes key = a->Key()->Encode();
  // Neither the base64 form of the key nor a key field name may appear.
  EXPECT_EQ(rendered.find(utils::Base64Encode(key)), std::string::npos);
  EXPECT_EQ(rendered.find("key\""), std::string::npos);
}

}  // namespace
}  // namespace morva::sdk
