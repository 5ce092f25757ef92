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
  // Read from the parser's events: nothing of the text is kept but the two
  // members, and nesting is bounded while parsing.
  EnvelopeReader reader;
  if (!utils::ParseJsonEvents(text, reader)) return Fail(ErrorDecryptMessageCannotUnmarshal);
  return std::move(reader.Message);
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
