#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "messages/messages.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/encoding.hpp"
#include "utils/json.hpp"
#include "utils/validators.hpp"

namespace morva::messages {
namespace {

constexpr const char* kSession = "123e4567-e89b-42d3-a456-426614174000";

// A text sink that keeps its room, so that a test can look at what was left
// in it after a call.
struct KeptText final : TextSink {
  std::string Text;
  int Rooms = 0;
  char* Room(std::size_t n) override {
    Text.assign(n, '?');
    ++Rooms;
    return Text.data();
  }
};

class MessagesTest : public ::testing::Test {
 protected:
  symmetric_key::SymKey key_ = symmetric_key::Generate().value();
};

TEST_F(MessagesTest, EnvelopeIsCompactDataThenSessionIdAndOpensAgain) {
  for (std::string clear : {std::string(), std::string("hello"), std::string("h\xc3\xa9llo \xff\x00 bytes", 14)}) {
    std::string envelope = EncryptMessage(clear, kSession, &key_).value();
    ASSERT_TRUE(envelope.starts_with("{\"data\":\"")) << envelope;
    ASSERT_TRUE(envelope.ends_with(std::string("\",\"sessionId\":\"") + kSession + "\"}")) << envelope;
    EXPECT_EQ(envelope.find(' '), std::string::npos);
    EXPECT_EQ(DecryptMessage(envelope, kSession, &key_).value(), clear);
  }
  // The empty message: 64 ciphertext bytes, 88 base64 characters.
  MorvaMessage empty = UnmarshalMessage(EncryptMessage("", kSession, &key_).value()).value();
  EXPECT_EQ(empty.Data.size(), 88u);
  EXPECT_EQ(empty.SessionId, kSession);
}

TEST_F(MessagesTest, ErrorsComeInOrder) {
  // No key first, whatever else is wrong.
  EXPECT_TRUE(EncryptMessage("x", "bad", nullptr).error().Is(ErrorEncryptMessageNoSymKey));
  EXPECT_TRUE(DecryptMessage("not json", "bad", nullptr).error().Is(ErrorDecryptMessageNoSymKey));
  // The session id of encryption must be canonical (lower case).
  EXPECT_TRUE(EncryptMessage("x", "123E4567-E89B-42D3-A456-426614174000", &key_)
                  .error()
                  .Is(ErrorEncryptMessageInvalidSessionId));
  // Decryption compares byte for byte and checks nothing else of the given id.
  std::string envelope = EncryptMessage("x", kSession, &key_).value();
  EXPECT_TRUE(DecryptMessage(envelope, "123E4567-E89B-42D3-A456-426614174000", &key_)
                  .error()
                  .Is(ErrorDecryptMessageInvalidSessionId));
  // Another key: the MAC does not match.
  auto other = symmetric_key::Generate().value();
  EXPECT_TRUE(DecryptMessage(envelope, kSession, &other).error().Is(symmetric_key::ErrorDecryptMacMismatch));
}

TEST_F(MessagesTest, ReadsTheRecordLeniently) {
  std::string data = UnmarshalMessage(EncryptMessage("abc", kSession, &key_).value()).value().Data;
  std::string unpadded = data.substr(0, data.find('='));
  ASSERT_NE(unpadded, data);
  struct Case {
    std::string envelope;
    std::string session;
  } cases[] = {
      {"{\"DATA\":\"" + data + "\",\"SESSIONID\":\"" + kSession + "\"}", kSession},
      {"{\"sessionid\":\"" + std::string(kSession) + "\",\"Data\":\"" + data + "\"}", kSession},
      {"{\"data\":\"" + unpadded + "\",\"sessionId\":\"" + kSession + "\"}", kSession},
      {" {\"other\":[1,{\"x\":null}],\"data\":\"" + data + "\",\"sessionId\":\"" + kSession + "\"} ", kSession},
      // The last of several matching members wins.
      {"{\"data\":\"AAAA\",\"Data\":\"" + data + "\",\"sessionId\":\"x\",\"sessionId\":\"" + kSession + "\"}",
       kSession},
  };
  for (const auto& c : cases) {
    auto clear = DecryptMessage(c.envelope, c.session, &key_);
    ASSERT_TRUE(clear) << c.envelope << ": " << clear.error().Text();
    EXPECT_EQ(*clear, "abc");
  }
}

// The fast path opens only what the general reader reads the same way: a
// session id given with a quote in it cannot make the compact layout hide a
// second "sessionId" member.
TEST_F(MessagesTest, FastPathAndGeneralReaderAgree) {
  const std::string other = "ffffffff-ffff-4fff-bfff-ffffffffffff";
  const std::string data = UnmarshalMessage(EncryptMessage("abc", kSession, &key_).value()).value().Data;
  const std::string hidden = std::string(kSession) + "\",\"sessionId\":\"" + other;
  const std::string envelope = "{\"data\":\"" + data + "\",\"sessionId\":\"" + hidden + "\"}";
  EXPECT_EQ(UnmarshalMessage(envelope).value().SessionId, other);
  auto r = DecryptMessage(envelope, hidden, &key_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorDecryptMessageInvalidSessionId)) << r.error().Text();
  KeptText out;
  EXPECT_FALSE(detail::OpenCompactEnvelope(envelope, hidden, key_, out).has_value());
}

TEST_F(MessagesTest, MalformedEnvelopes) {
  for (const char* text : {"", "not json", "[]", "\"text\"", "42", "{\"data\":1}", "{\"sessionId\":true}",
                           "{\"data\":\"x\"", "{\"data\":{}}", "{\"data\":\"x\"} trailing"}) {
    auto r = DecryptMessage(text, kSession, &key_);
    ASSERT_FALSE(r) << text;
    EXPECT_TRUE(r.error().Is(ErrorDecryptMessageCannotUnmarshal)) << text << ": " << r.error().Text();
    // The parser's own message is not passed on.
    EXPECT_EQ(r.error().AsMorva()->Details, "") << text;
  }
  // null reads as an empty record; a null member leaves the member empty.
  EXPECT_EQ(UnmarshalMessage("null").value(), MorvaMessage{});
  EXPECT_EQ(UnmarshalMessage("{\"data\":null,\"sessionId\":\"s\"}").value(), (MorvaMessage{"", "s"}));
  EXPECT_TRUE(DecryptMessage("null", kSession, &key_).error().Is(ErrorDecryptMessageInvalidSessionId));
  // ... and with an empty session id the empty ciphertext is too short.
  EXPECT_TRUE(DecryptMessage("null", "", &key_).error().Is(symmetric_key::ErrUnexpectedEOF()));
  EXPECT_TRUE(DecryptMessage(std::string("{\"sessionId\":\"") + kSession + "\"}", kSession, &key_)
                  .error()
                  .Is(symmetric_key::ErrUnexpectedEOF()));
}

TEST_F(MessagesTest, DeepNestingIsRefusedNotACrash) {
  // 200 KB that once overflowed the stack: refused while parsing.
  const std::string hostile = "{\"x\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"y\":1}";
  auto r = DecryptMessage(hostile, kSession, &key_);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorDecryptMessageCannotUnmarshal)) << r.error().Text();
  // An ignored member nested as deep as the limit allows is still skipped.
  const std::size_t deep = utils::kMaxJsonDepth - 1;
  const std::string fine = "{\"x\":" + std::string(deep, '[') + std::string(deep, ']') + ",\"sessionId\":\"s\"}";
  EXPECT_EQ(UnmarshalMessage(fine).value().SessionId, "s");
}

TEST_F(MessagesTest, EveryChangedDataCharacterFails) {
  std::string envelope = EncryptMessage("some message", kSession, &key_).value();
  MorvaMessage m = UnmarshalMessage(envelope).value();
  for (std::size_t i = 0; i < m.Data.size(); ++i) {
    if (m.Data[i] == '=') continue;
    MorvaMessage changed = m;
    changed.Data[i] = changed.Data[i] == 'A' ? 'B' : 'A';
    auto r = DecryptMessage(MarshalMessage(changed), kSession, &key_);
    // The last character before the padding holds bits a decoder may ignore.
    if (r) {
      EXPECT_EQ(i, m.Data.find('=') - 1) << i;
      continue;
    }
    // A MAC mismatch, or a (code-less) base64 error.
    EXPECT_TRUE(r.error().Is(symmetric_key::ErrorDecryptMacMismatch) || r.error().AsMorva() == nullptr)
        << i << ": " << r.error().Text();
  }
}

}  // namespace
}  // namespace morva::messages

namespace morva::messages {
namespace {

// The compact layout is read without the general JSON reader; every other
// spelling of the same envelope must read the same.
TEST_F(MessagesTest, CompactAndGeneralReadersAgree) {
  const std::string envelope = EncryptMessage("same text", kSession, &key_).value();
  const MorvaMessage compact = UnmarshalMessage(envelope).value();
  std::string escaped = envelope;
  for (std::size_t at = escaped.find('/'); at != std::string::npos; at = escaped.find('/', at + 2))
    escaped.replace(at, 1, "\\/");
  const std::string spaced = " { \"data\" : \"" + compact.Data + "\" , \"sessionId\" : \"" + kSession + "\" } ";
  const std::string reordered = "{\"sessionId\":\"" + std::string(kSession) + "\",\"data\":\"" + compact.Data + "\"}";
  for (const std::string& variant : {escaped, spaced, reordered}) {
    EXPECT_EQ(UnmarshalMessage(variant).value(), compact) << variant;
    EXPECT_EQ(DecryptMessage(variant, kSession, &key_).value(), "same text") << variant;
  }
  // A compact layout whose texts need the general reader (an escape in the id).
  const std::string oddId = "{\"data\":\"" + compact.Data + "\",\"sessionId\":\"a\\u0041\"}";
  EXPECT_EQ(UnmarshalMessage(oddId).value().SessionId, "aA");
  EXPECT_EQ(MarshalMessage(MorvaMessage{"x\"y", "\x01"}), "{\"data\":\"x\\\"y\",\"sessionId\":\"\\u0001\"}");
}

}  // namespace
}  // namespace morva::messages

namespace morva::messages {
namespace {

std::string CodeOf(const Error& e) { return e.AsMorva() != nullptr ? e.AsMorva()->Code : e.Text(); }

// An envelope as the library used to write it: the whole ciphertext, then
// its base64, then the JSON writer.
std::string EnvelopeOfOldWriter(std::string_view clear, const symmetric_key::SymKey& key) {
  const Bytes ciphertext = key.Encrypt(AsBytes(clear)).value();
  return MarshalMessage(MorvaMessage{utils::Base64Encode(ciphertext), kSession});
}

// The sliced writer and reader against the whole-buffer ones, around the
// sizes where base64 groups, cipher blocks and slices meet.
TEST_F(MessagesTest, SlicedAndWholeBufferFormsAgree) {
  for (std::size_t size : std::vector<std::size_t>{0, 1, 2, 15, 16, 17, 47, 48, 100, 16 * 1024 - 49, 16 * 1024,
                                                   64 * 1024 - 1, 64 * 1024, 64 * 1024 + 1, 1024 * 1024}) {
    std::string clear(size, '\0');
    for (std::size_t i = 0; i < size; ++i) clear[i] = static_cast<char>(i * 131 + i / 7);
    // New seal, opened by the general reader.
    const std::string sealed = EncryptMessage(clear, kSession, &key_).value();
    ASSERT_EQ(detail::DecryptEnvelope(sealed, kSession, key_).value(), clear) << size;
    EXPECT_EQ(UnmarshalMessage(sealed).value().Data.size(),
              utils::Base64EncodedSize(symmetric_key::CiphertextSize(size)));
    // The old writer's envelope, padded and unpadded, opened by the new reader
    // in its fast path.
    const std::string old = EnvelopeOfOldWriter(clear, key_);
    MorvaMessage unpadded = UnmarshalMessage(old).value();
    unpadded.Data.erase(unpadded.Data.find_last_not_of('=') + 1);
    for (const std::string& envelope : {old, MarshalMessage(unpadded)}) {
      KeptText out;
      const auto n = detail::OpenCompactEnvelope(envelope, kSession, key_, out);
      ASSERT_TRUE(n.has_value()) << size;
      EXPECT_EQ(out.Text.substr(0, *n), clear) << size;
      EXPECT_EQ(DecryptMessage(envelope, kSession, &key_).value(), clear) << size;
    }
  }
}

// Every way an envelope can fail gives what the general reader gives, and
// nothing decrypted is left in the caller's memory.
TEST_F(MessagesTest, SlicedReaderFailsLikeTheGeneralReader) {
  const std::string clear(40000, 's');
  const std::string sealed = EncryptMessage(clear, kSession, &key_).value();
  const std::string data = UnmarshalMessage(sealed).value().Data;
  auto with = [&](std::string d) { return MarshalMessage(MorvaMessage{std::move(d), kSession}); };
  auto changed = [&](std::size_t at, char c) {
    std::string d = data;
    d[at] = c;
    return with(d);
  };
  const std::size_t mid = data.size() / 2;
  const symmetric_key::SymKey shortKey(SecureBytes(16, 1), SecureBytes(32, 2));
  const std::string tooShort = with(utils::Base64Encode(Bytes(47, 1)));
  const symmetric_key::SymKey other = symmetric_key::Generate().value();
  struct Case {
    const char* name;
    std::string envelope;
    const symmetric_key::SymKey* key;
    std::string session = kSession;
  } cases[] = {
      {"bad character at the start", changed(0, '*'), &key_},
      {"bad character in the middle", changed(mid, '*'), &key_},
      {"bad character in the last group", changed(data.size() - 3, '.'), &key_},
      {"padding in the middle", changed(mid, '='), &key_},
      {"three pads", with(data.substr(0, data.size() - 4) + "A==="), &key_},
      {"one character over", with(data + "A"), &key_},
      {"truncated by a group", with(data.substr(0, data.size() - 4)), &key_},
      {"truncated by a character", with(data.substr(0, data.size() - 5) + "="), &key_},
      {"body not whole blocks", with(utils::Base64Encode(Bytes(48 + 17, 1))), &key_},
      {"shorter than IV and MAC", tooShort, &key_},
      {"empty data", with(""), &key_},
      {"wrong MAC", changed(mid, data[mid] == 'A' ? 'B' : 'A'), &key_},
      {"changed IV", changed(1, data[1] == 'A' ? 'B' : 'A'), &key_},
      {"another key", sealed, &other},
      {"bad key and bad base64", changed(mid, '*'), &shortKey},
      {"bad key", sealed, &shortKey},
      {"another session", sealed, &key_, "ffffffff-ffff-4fff-bfff-ffffffffffff"},
  };
  for (const auto& c : cases) {
    const symmetric_key::SymKey& key = *c.key;
    const std::string& session = c.session;
    const auto general = detail::DecryptEnvelope(c.envelope, session, key);
    ASSERT_FALSE(general) << c.name;
    KeptText out;
    const auto r = DecryptMessage(c.envelope, session, &key, out);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(CodeOf(r.error()), CodeOf(general.error())) << c.name;
    EXPECT_EQ(r.error().Text(), general.error().Text()) << c.name;
    EXPECT_EQ(out.Text.find('s'), std::string::npos) << c.name << ": clear text left behind";
  }
}

}  // namespace
}  // namespace morva::messages
