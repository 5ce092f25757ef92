#include "messages/messages.hpp"

#include <nlohmann/json.hpp>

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
// ASCII without '"' and '\\' (base64 and UUIDs always can).
bool PlainJsonText(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  return true;
}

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

std::optional<Result<std::string>> DecryptCompactEnvelope(std::string_view envelope, std::string_view sessionId,
                                                          const symmetric_key::SymKey& key) {
  // Only where the general reader would read these very texts: a session id
  // holding a quote or an escape could make the layout hide other members.
  const auto parts = CompactEnvelopeParts(envelope);
  if (!parts || parts->second != sessionId || !PlainJsonText(parts->second)) return std::nullopt;
  auto ciphertext = utils::Base64DecodeString(parts->first);
  if (!ciphertext) return std::nullopt;
  auto clear = key.Decrypt(*ciphertext);
  if (!clear) return Result<std::string>(Forward(clear.error()));
  return Result<std::string>(ToString(*clear));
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

Result<std::string> EncryptMessage(std::string_view clear, std::string_view sessionId,
                                   const symmetric_key::SymKey* key) {
  if (key == nullptr) return Fail(ErrorEncryptMessageNoSymKey);
  if (!utils::IsUUID(sessionId)) return Fail(ErrorEncryptMessageInvalidSessionId);
  MORVA_ASSIGN_OR_RETURN(Bytes ciphertext, key->Encrypt(AsBytes(clear)));
  // Base64 and a UUID are plain JSON texts: the envelope is written as
  // MarshalMessage would write it, in one buffer.
  const std::size_t dataSize = utils::Base64EncodedSize(ciphertext.size());
  std::string envelope;
  envelope.reserve(kDataPrefix.size() + dataSize + kSessionIdMember.size() + sessionId.size() + kEnd.size());
  envelope.append(kDataPrefix);
  envelope.resize(kDataPrefix.size() + dataSize);
  utils::Base64EncodeInto(ciphertext, envelope.data() + kDataPrefix.size());
  envelope.append(kSessionIdMember).append(sessionId).append(kEnd);
  return envelope;
}

Result<std::string> DecryptMessage(std::string_view envelope, std::string_view sessionId,
                                   const symmetric_key::SymKey* key) {
  if (key == nullptr) return Fail(ErrorDecryptMessageNoSymKey);
  // The compact envelope of this session with base64 data is opened from
  // views of the text; anything else goes through the general reader.
  if (auto opened = detail::DecryptCompactEnvelope(envelope, sessionId, *key)) return std::move(*opened);
  return detail::DecryptEnvelope(envelope, sessionId, *key);
}

}  // namespace morva::messages
