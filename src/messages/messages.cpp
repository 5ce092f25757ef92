#include "messages/messages.hpp"

#include <nlohmann/json.hpp>

#include <optional>
#include <string_view>
#include <utility>

#include <exception>

#include "utils/encoding.hpp"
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

bool EqualsIgnoreASCIICase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Reads one member into `out`: a text is taken, null leaves `out` as it is,
// any other type refuses the envelope.
bool ReadTextMember(const Json& value, std::string& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get_ref<const std::string&>();
  return true;
}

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

// The same envelope with plain texts, read without the general parser.
std::optional<MorvaMessage> ReadCompactEnvelope(std::string_view text) {
  const auto parts = CompactEnvelopeParts(text);
  if (!parts || !PlainJsonText(parts->first) || !PlainJsonText(parts->second)) return std::nullopt;
  return MorvaMessage{std::string(parts->first), std::string(parts->second)};
}

}  // namespace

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
  if (auto compact = ReadCompactEnvelope(text)) return std::move(*compact);
  try {
    Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return Fail(ErrorDecryptMessageCannotUnmarshal);
    MorvaMessage message;
    if (doc.is_null()) return message;
    if (!doc.is_object()) return Fail(ErrorDecryptMessageCannotUnmarshal);
    for (const auto& [name, value] : doc.items()) {
      std::string* field = nullptr;
      if (EqualsIgnoreASCIICase(name, "data")) {
        field = &message.Data;
      } else if (EqualsIgnoreASCIICase(name, "sessionId")) {
        field = &message.SessionId;
      } else {
        continue;
      }
      if (!ReadTextMember(value, *field)) return Fail(ErrorDecryptMessageCannotUnmarshal);
    }
    return message;
  } catch (const std::exception&) {
    return Fail(ErrorDecryptMessageCannotUnmarshal);
  }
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
  if (auto parts = CompactEnvelopeParts(envelope); parts && parts->second == sessionId) {
    if (auto ciphertext = utils::Base64DecodeString(parts->first)) {
      MORVA_ASSIGN_OR_RETURN(Bytes clear, key->Decrypt(*ciphertext));
      return ToString(clear);
    }
  }
  MORVA_ASSIGN_OR_RETURN(MorvaMessage message, UnmarshalMessage(envelope));
  if (message.SessionId != sessionId) return Fail(ErrorDecryptMessageInvalidSessionId);
  MORVA_ASSIGN_OR_RETURN(Bytes ciphertext, utils::Base64DecodeString(message.Data));
  MORVA_ASSIGN_OR_RETURN(Bytes clear, key->Decrypt(ciphertext));
  return ToString(clear);
}

}  // namespace morva::messages
