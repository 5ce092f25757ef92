// The message envelope: a text sealed with an encryption session's symmetric
// key, as the compact JSON object {"data":<base64 ciphertext>,"sessionId":<id>}.
#pragma once

#include <optional>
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

namespace detail {

// The two ways an envelope is read, which must agree on every text (a fuzz
// target compares them): the compact layout MarshalMessage writes, with plain
// texts, read from views of the text (none for any other text)...
std::optional<MorvaMessage> ReadCompactEnvelope(std::string_view text);
// ... and the general reader of any JSON text.
Result<MorvaMessage> ReadEnvelope(std::string_view text);

// DecryptMessage's fast path (none where it does not apply) and its general
// path, for the same comparison.
std::optional<Result<std::string>> DecryptCompactEnvelope(std::string_view envelope, std::string_view sessionId,
                                                          const symmetric_key::SymKey& key);
Result<std::string> DecryptEnvelope(std::string_view envelope, std::string_view sessionId,
                                    const symmetric_key::SymKey& key);

}  // namespace detail

}  // namespace morva::messages
