#include "messages/messages.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <utility>

#include <exception>

#include "utils/encoding.hpp"
#include "utils/json.hpp"
#include "utils/validators.hpp"

namespace morva::messages {

MORVA_DEFINE_ERROR(ErrorEncryptMessageNoSymKey);
MORVA_DEFINE_ERROR(ErrorEncryptMessageInvalidSessionId);
MORVA_DEFINE_ERROR(ErrorDecryptMessageNoSymKey);
MORVA_DEFINE_ERROR(ErrorDecryptMessageCannotUnmarshal);
MORVA_DEFINE_ERROR(ErrorDecryptMessageInvalidSessionId);

void Startup() {
  MORVA_REGISTER_ERROR(ErrorEncryptMessageNoSymKey, "ENCRYPT_MESSAGE_NO_SYMKEY", "encrypt message no symKey");
  MORVA_REGISTER_ERROR(ErrorEncryptMessageInvalidSessionId, "ENCRYPT_MESSAGE_INVALID_SESSION_ID",
                       "invalid sessionId");
  MORVA_REGISTER_ERROR(ErrorDecryptMessageNoSymKey, "DECRYPT_MESSAGE_NO_SYMKEY", "decrypt message no symKey");
  MORVA_REGISTER_ERROR(ErrorDecryptMessageCannotUnmarshal, "DECRYPT_MESSAGE_CANNOT_UNMARSHAL",
                       "unable to parse given encrypted message");
  MORVA_REGISTER_ERROR(ErrorDecryptMessageInvalidSessionId, "DECRYPT_MESSAGE_INVALID_SESSION_ID",
                       "this session cannot decrypt this message");
}

namespace {

using Json = nlohmann::ordered_json;

// Reads an envelope from the parser's events, members in document order: at
// the top level, a member whose name is "data" or "sessionId" in any letter
// case takes a text (the last such member wins), leaves its field as it is
// when null, and refuses the envelope for any other value; other members are
// skipped whatever they hold. The text null is the empty envelope.
class EnvelopeReader {
 public:
  MorvaMessage Message;

  bool null() {
    if (depth_ == 0) return true;
    target_ = nullptr;
    return true;
  }
  bool boolean(bool) { return scalar(); }
  bool number_integer(std::int64_t) { return scalar(); }
  bool number_unsigned(std::uint64_t) { return scalar(); }
  bool number_float(double, const std::string&) { return scalar(); }
  bool binary(nlohmann::json::binary_t&) { return false; }
  bool string(std::string& v) {
    if (depth_ == 0) return false;
    if (depth_ == 1 && target_ != nullptr) *target_ = std::move(v);
    target_ = nullptr;
    return true;
  }
  bool start_object(std::size_t) { return open(); }
  bool start_array(std::size_t) { return depth_ > 0 && open(); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }
  bool key(std::string& name) {
    target_ = nullptr;
    if (depth_ != 1) return true;
    if (utils::EqualFoldASCII(name, "data")) {
      target_ = &Message.Data;
    } else if (utils::EqualFoldASCII(name, "sessionId")) {
      target_ = &Message.SessionId;
    }
    return true;
  }

 private:
  // A number or a bool: refused as the envelope itself or as one of its members.
  bool scalar() {
    const bool ok = depth_ > 1 || (depth_ == 1 && target_ == nullptr);
    target_ = nullptr;
    return ok;
  }
  // An object or array: refused as the value of one of the two members.
  bool open() {
    if (depth_ == 1 && target_ != nullptr) return false;
    target_ = nullptr;
    ++depth_;
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  std::size_t depth_ = 0;
  std::string* target_ = nullptr;
};

// True when the text can stand between JSON quotes as it is: printable
// ASCII without '"' and '\\' (base64 and UUIDs always can). Eight bytes at a
// time: the check runs on every opened message.
bool PlainJsonText(std::string_view s) { return utils::PlainJsonRun<0x7e>(s) == s.size(); }

constexpr std::string_view kDataPrefix = "{\"data\":\"";
constexpr std::string_view kSessionIdMember = "\",\"sessionId\":\"";
constexpr std::string_view kEnd = "\"}";

// The two member texts of an envelope laid out exactly as MarshalMessage
// writes it ({"data":"...","sessionId":"..."}), as views of `text`, not yet
// checked for escapes; none for any other layout.
std::optional<std::pair<std::string_view, std::string_view>> CompactEnvelopeParts(std::string_view text) {
  if (!text.starts_with(kDataPrefix) || !text.ends_with(kEnd) || text.size() < kDataPrefix.size() + kEnd.size())
    return std::nullopt;
  const std::string_view body = text.substr(kDataPrefix.size(), text.size() - kDataPrefix.size() - kEnd.size());
  const std::size_t split = body.find('"');
  if (split == std::string_view::npos || body.substr(split, kSessionIdMember.size()) != kSessionIdMember)
    return std::nullopt;
  return std::pair{body.substr(0, split), body.substr(split + kSessionIdMember.size())};
}

// A ciphertext encoded to base64 as it is made, straight into its place in
// the envelope: the bytes of each room, with the 0..2 left over from the
// last, are encoded in whole groups of three.
class Base64Sink final : public symmetric_key::CiphertextSink {
 public:
  explicit Base64Sink(char* out) : out_(out) {}
  std::size_t MaxRoom() const override { return sizeof buf_ - 2; }
  std::uint8_t* Room(std::size_t n) override {
    room_ = n;
    return buf_ + carry_;
  }
  void Wrote() override {
    const std::size_t have = carry_ + room_;
    const std::size_t whole = have / 3 * 3;
    utils::Base64EncodeInto(ByteView(buf_, whole), out_);
    out_ += whole / 3 * 4;
    carry_ = have - whole;
    std::memmove(buf_, buf_ + whole, carry_);
  }
  // Encodes the last bytes with their padding; returns the end of the text.
  char* Finish() {
    utils::Base64EncodeInto(ByteView(buf_, carry_), out_);
    return out_ + (carry_ == 0 ? 0 : 4);
  }

 private:
  char* out_;
  std::size_t carry_ = 0;
  std::size_t room_ = 0;
  std::uint8_t buf_[16 * 1024 + 2];
};

// The base64 data of an envelope read as a ciphertext, decoded a slice at a
// time. Only the texts that decode the same way under both readings of
// utils::Base64DecodeString are taken: alphabet characters, then either one
// or two "=" making a multiple of four, or no "=" and a last group of two or
// three characters. A text that only turns out not to be one (a character
// outside the alphabet) fails its Read.
class Base64Source final : public symmetric_key::CiphertextSource {
 public:
  // The text without its padding; none for a text of another shape.
  static std::optional<std::string_view> Unpadded(std::string_view data) {
    std::size_t pads = 0;
    while (pads < 3 && pads < data.size() && data[data.size() - 1 - pads] == '=') ++pads;
    if (pads > 0 && (data.size() % 4 != 0 || pads > 2)) return std::nullopt;
    const std::string_view text = data.substr(0, data.size() - pads);
    if (text.size() % 4 == 1) return std::nullopt;
    return text;
  }

  // `text` as given by Unpadded.
  explicit Base64Source(std::string_view text)
      : text_(text), size_(text.size() / 4 * 3 + (text.size() % 4 == 0 ? 0 : text.size() % 4 - 1)) {}

  std::size_t Size() const override { return size_; }
  std::size_t MaxRead() const override { return sizeof buf_ - 2; }
  Result<ByteView> Read(std::size_t n) override {
    if (end_ - pos_ < n && !Refill(n)) return Fail(Error::Plain("illegal base64 data"));
    const ByteView piece(buf_ + pos_, n);
    pos_ += n;
    return piece;
  }

 private:
  // Moves the bytes left to the front and decodes the fewest groups that
  // make `n` bytes, or the whole rest of the text when it fits.
  bool Refill(std::size_t n) {
    std::memmove(buf_, buf_ + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
    const std::size_t wholeLeft = (text_.size() - done_) / 4;
    // All of a short text at once (one pass for a short message).
    const bool all = wholeLeft + 1 <= (sizeof buf_ - end_) / 3;
    const std::size_t groups = all ? wholeLeft : std::min((n - end_ + 2) / 3, wholeLeft);
    if (!utils::Base64DecodeGroupsInto(text_.substr(done_, groups * 4), buf_ + end_)) return false;
    done_ += groups * 4;
    end_ += groups * 3;
    const std::size_t tail = text_.size() - done_;
    if ((all || end_ < n) && tail > 0 && tail < 4) {
      // The last group of two or three characters, its missing ones read as
      // zero bits (which is what the decoder makes of them).
      char group[4] = {'A', 'A', 'A', 'A'};
      std::memcpy(group, text_.data() + done_, tail);
      std::uint8_t bytes[3];
      if (!utils::Base64DecodeGroupsInto(std::string_view(group, 4), bytes)) return false;
      std::memcpy(buf_ + end_, bytes, tail - 1);
      end_ += tail - 1;
      done_ += tail;
    }
    return end_ >= n;
  }

  std::string_view text_;
  std::size_t size_;
  std::size_t done_ = 0;  // characters decoded
  std::size_t pos_ = 0;   // buf_[pos_, end_) decoded, not yet read
  std::size_t end_ = 0;
  std::uint8_t buf_[16 * 1024 + 2];
};

// The text of the C++ forms, written in place (no zero fill) by `write`.
template <class Write>
Result<std::string> AsString(Write&& write) {
  struct StringSink final : TextSink {
    std::string Text;
    char* Room(std::size_t n) override {
      Text.resize_and_overwrite(n, [](char*, std::size_t size) { return size; });
      return Text.data();
    }
  } out;
  MORVA_ASSIGN_OR_RETURN(const std::size_t n, write(out));
  out.Text.resize(n);
  return std::move(out.Text);
}

}  // namespace

namespace detail {

std::optional<MorvaMessage> ReadCompactEnvelope(std::string_view text) {
  const auto parts = CompactEnvelopeParts(text);
  if (!parts || !PlainJsonText(parts->first) || !PlainJsonText(parts->second)) return std::nullopt;
  return MorvaMessage{std::string(parts->first), std::string(parts->second)};
}

Result<MorvaMessage> ReadEnvelope(std::string_view text) {
  // Nothing of the text is kept but the two members, and nesting is bounded
  // while parsing.
  EnvelopeReader reader;
  if (!utils::ParseJsonEvents(text, reader)) return Fail(ErrorDecryptMessageCannotUnmarshal);
  return std::move(reader.Message);
}

std::optional<std::size_t> OpenCompactEnvelope(std::string_view envelope, std::string_view sessionId,
                                               const symmetric_key::SymKey& key, TextSink& out) {
  // Only where the general reader would read these very texts: a session id
  // holding a quote or an escape could make the layout hide other members.
  const auto parts = CompactEnvelopeParts(envelope);
  if (!parts || parts->second != sessionId || !PlainJsonText(parts->second)) return std::nullopt;
  const auto data = Base64Source::Unpadded(parts->first);
  if (!data) return std::nullopt;
  Base64Source source(*data);
  const std::size_t size = source.Size();
  if (size < symmetric_key::kMinCiphertextSize || (size - symmetric_key::kMinCiphertextSize) % 16 != 0)
    return std::nullopt;
  char* clear = out.Room(size - symmetric_key::kMinCiphertextSize);
  auto n = key.DecryptInto(source, reinterpret_cast<std::uint8_t*>(clear));
  if (!n) return std::nullopt;
  return *n;
}

Result<std::string> DecryptEnvelope(std::string_view envelope, std::string_view sessionId,
                                    const symmetric_key::SymKey& key) {
  MORVA_ASSIGN_OR_RETURN(MorvaMessage message, UnmarshalMessage(envelope));
  if (message.SessionId != sessionId) return Fail(ErrorDecryptMessageInvalidSessionId);
  MORVA_ASSIGN_OR_RETURN(Bytes ciphertext, utils::Base64DecodeString(message.Data));
  MORVA_ASSIGN_OR_RETURN(Bytes clear, key.Decrypt(ciphertext));
  return ToString(clear);
}

}  // namespace detail

std::string MarshalMessage(const MorvaMessage& message) {
  if (PlainJsonText(message.Data) && PlainJsonText(message.SessionId)) {
    // What the JSON writer gives for these texts, without its escaping pass.
    std::string out;
    out.reserve(kDataPrefix.size() + message.Data.size() + kSessionIdMember.size() + message.SessionId.size() +
                kEnd.size());
    out.append(kDataPrefix).append(message.Data).append(kSessionIdMember).append(message.SessionId).append(kEnd);
    return out;
  }
  try {
    Json doc = Json::object();
    doc["data"] = message.Data;
    doc["sessionId"] = message.SessionId;
    return doc.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    // Only allocation can fail here; an empty text is refused by every reader.
    return {};
  }
}

Result<MorvaMessage> UnmarshalMessage(std::string_view text) {
  // The envelope as this library writes it, with plain texts, is read
  // without the general parser.
  if (auto compact = detail::ReadCompactEnvelope(text)) return std::move(*compact);
  return detail::ReadEnvelope(text);
}

Result<std::size_t> EncryptMessage(std::string_view clear, std::string_view sessionId,
                                   const symmetric_key::SymKey* key, TextSink& out) {
  if (key == nullptr) return Fail(ErrorEncryptMessageNoSymKey);
  if (!utils::IsUUID(sessionId)) return Fail(ErrorEncryptMessageInvalidSessionId);
  // Base64 and a UUID are plain JSON texts: the envelope is written as
  // MarshalMessage would write it, the ciphertext encoded as it is made.
  const std::size_t dataSize = utils::Base64EncodedSize(symmetric_key::CiphertextSize(clear.size()));
  const std::size_t total = kDataPrefix.size() + dataSize + kSessionIdMember.size() + sessionId.size() + kEnd.size();
  try {
    char* envelope = out.Room(total);
    Base64Sink data(envelope + kDataPrefix.size());
    MORVA_TRY(key->EncryptTo(AsBytes(clear), data));
    char* end = data.Finish();
    std::memcpy(envelope, kDataPrefix.data(), kDataPrefix.size());
    end = std::copy(kSessionIdMember.begin(), kSessionIdMember.end(), end);
    end = std::copy(sessionId.begin(), sessionId.end(), end);
    std::copy(kEnd.begin(), kEnd.end(), end);
  } catch (const std::bad_alloc&) {
    return Fail(Error::Plain("out of memory"));
  }
  return total;
}

Result<std::string> EncryptMessage(std::string_view clear, std::string_view sessionId,
                                   const symmetric_key::SymKey* key) {
  return AsString([&](TextSink& out) { return EncryptMessage(clear, sessionId, key, out); });
}

Result<std::size_t> DecryptMessage(std::string_view envelope, std::string_view sessionId,
                                   const symmetric_key::SymKey* key, TextSink& out) {
  if (key == nullptr) return Fail(ErrorDecryptMessageNoSymKey);
  try {
    // The compact envelope of this session with base64 data is opened from
    // views of the text; anything else, and every failure, goes through the
    // general reader.
    if (auto n = detail::OpenCompactEnvelope(envelope, sessionId, *key, out)) return *n;
    MORVA_ASSIGN_OR_RETURN(const std::string clear, detail::DecryptEnvelope(envelope, sessionId, *key));
    std::copy(clear.begin(), clear.end(), out.Room(clear.size()));
    return clear.size();
  } catch (const std::bad_alloc&) {
    return Fail(Error::Plain("out of memory"));
  }
}

Result<std::string> DecryptMessage(std::string_view envelope, std::string_view sessionId,
                                   const symmetric_key::SymKey* key) {
  return AsString([&](TextSink& out) { return DecryptMessage(envelope, sessionId, key, out); });
}

}  // namespace morva::messages
