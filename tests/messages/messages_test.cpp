#include <gtest/gtest.h>

#include <string>

#include "messages/messages.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/encoding.hpp"
#include "utils/json.hpp"
#include "utils/validators.hpp"

namespace morva::messages {
namespace {

constexpr const char* kSession = "123e4567-e89b-42d3-a456-426614174000";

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
  EXPECT_FALSE(detail::DecryptCompactEnvelope(envelope, hidden, key_).has_value());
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
