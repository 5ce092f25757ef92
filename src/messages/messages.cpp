#include "messages/messages.hpp"

#include <nlohmann/json.hpp>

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

// Reads one member into `out`: a text is taken, null leaves `out` as it is,
// any other type refuses the envelope.
bool ReadTextMember(const Json& value, std::string& out) {
  if (value.is_null()) return true;
  if (!value.is_string()) return false;
  out = value.get_ref<const std::string&>();
  return true;
}

}  // namespace

std::string MarshalMessage(const MorvaMessage& message) {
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
  try {
    Json doc = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return Fail(ErrorDecryptMessageCannotUnmarshal);
    MorvaMessage message;
    if (doc.is_null()) return message;
    if (!doc.is_object()) return Fail(ErrorDecryptMessageCannotUnmarshal);
    for (const auto& [name, value] : doc.items()) {
      std::string* field = nullptr;
      if (utils::EqualFoldASCII(name, "data")) {
        field = &message.Data;
      } else if (utils::EqualFoldASCII(name, "sessionId")) {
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
  std::string envelope = MarshalMessage(MorvaMessage{utils::Base64Encode(ciphertext), std::string(sessionId)});
  // An empty text means the envelope could not be built (allocation failure).
  if (envelope.empty()) return Fail(Error::Plain("cannot build the message envelope"));
  return envelope;
}

Result<std::string> DecryptMessage(std::string_view envelope, std::string_view sessionId,
                                   const symmetric_key::SymKey* key) {
  if (key == nullptr) return Fail(ErrorDecryptMessageNoSymKey);
  MORVA_ASSIGN_OR_RETURN(MorvaMessage message, UnmarshalMessage(envelope));
  if (message.SessionId != sessionId) return Fail(ErrorDecryptMessageInvalidSessionId);
  MORVA_ASSIGN_OR_RETURN(Bytes ciphertext, utils::Base64DecodeString(message.Data));
  MORVA_ASSIGN_OR_RETURN(Bytes clear, key->Decrypt(ciphertext));
  return ToString(clear);
}

}  // namespace morva::messages
