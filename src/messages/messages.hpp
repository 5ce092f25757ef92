// The message envelope: a text sealed with an encryption session's symmetric
// key, as the compact JSON object {"data":<base64 ciphertext>,"sessionId":<id>}.
#pragma once

#include <string>
#include <string_view>

#include "symmetric_key/symmetric_key.hpp"
#include "utils/errors.hpp"

namespace morva::messages {

// Error values, registered by Startup() in this order; none carries details.
MORVA_DECLARE_ERROR(ErrorEncryptMessageNoSymKey);          // "ENCRYPT_MESSAGE_NO_SYMKEY"
MORVA_DECLARE_ERROR(ErrorEncryptMessageInvalidSessionId);  // "ENCRYPT_MESSAGE_INVALID_SESSION_ID"
MORVA_DECLARE_ERROR(ErrorDecryptMessageNoSymKey);          // "DECRYPT_MESSAGE_NO_SYMKEY"
MORVA_DECLARE_ERROR(ErrorDecryptMessageCannotUnmarshal);   // "DECRYPT_MESSAGE_CANNOT_UNMARSHAL"
MORVA_DECLARE_ERROR(ErrorDecryptMessageInvalidSessionId);  // "DECRYPT_MESSAGE_INVALID_SESSION_ID"

void Startup();

// The envelope record.
struct MorvaMessage {
  std::string Data;       // "data": standard padded base64 of the ciphertext
  std::string SessionId;  // "sessionId"
  bool operator==(const MorvaMessage&) const = default;
};

// Compact JSON, members "data" then "sessionId". Invalid UTF-8 in a member is
// written as U+FFFD.
std::string MarshalMessage(const MorvaMessage& message);

// Reads an envelope. Member names match "data" and "sessionId" whatever their
// ASCII letter case (the last matching member wins); other members are
// ignored; a missing member or a null value reads as the empty text; the text
// null reads as an empty record. Anything else that is not a JSON object of
// this shape fails with ErrorDecryptMessageCannotUnmarshal. Never throws.
Result<MorvaMessage> UnmarshalMessage(std::string_view text);

// Seals `clear` (its bytes as given) with `key` for the session `sessionId`,
// which must be a canonical UUID. `key` may be null.
Result<std::string> EncryptMessage(std::string_view clear, std::string_view sessionId,
                                   const symmetric_key::SymKey* key);

// Opens an envelope made for the session `sessionId` (compared byte for byte).
Result<std::string> DecryptMessage(std::string_view envelope, std::string_view sessionId,
                                   const symmetric_key::SymKey* key);

}  // namespace morva::messages
