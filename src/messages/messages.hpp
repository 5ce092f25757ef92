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

// Memory for the text of an envelope operation, asked for once its length
// (when opening, a bound on it) is known, so that the text is written once,
// where its caller keeps it (a C result, a string). May throw
// std::bad_alloc.
class TextSink {
 public:
  // Room for a text of up to `n` chars. It may be asked for again after an
  // attempt that failed; the earlier room is then no longer used.
  virtual char* Room(std::size_t n) = 0;

 protected:
  ~TextSink() = default;
};

// Seals `clear` (its bytes as given) with `key` for the session `sessionId`,
// which must be a canonical UUID. `key` may be null.
Result<std::string> EncryptMessage(std::string_view clear, std::string_view sessionId,
                                   const symmetric_key::SymKey* key);
// The same, writing the envelope into `out`; returns its length.
Result<std::size_t> EncryptMessage(std::string_view clear, std::string_view sessionId,
                                   const symmetric_key::SymKey* key, TextSink& out);

// Opens an envelope made for the session `sessionId` (compared byte for byte).
Result<std::string> DecryptMessage(std::string_view envelope, std::string_view sessionId,
                                   const symmetric_key::SymKey* key);
// The same, writing the clear text into `out`; returns its length. On
// failure, what was decrypted into `out` has been wiped.
Result<std::size_t> DecryptMessage(std::string_view envelope, std::string_view sessionId,
                                   const symmetric_key::SymKey* key, TextSink& out);

namespace detail {

// The two ways an envelope is read, which must agree on every text (a fuzz
// target compares them): the compact layout MarshalMessage writes, with plain
// texts, read from views of the text (none for any other text)...
std::optional<MorvaMessage> ReadCompactEnvelope(std::string_view text);
// ... and the general reader of any JSON text.
Result<MorvaMessage> ReadEnvelope(std::string_view text);

// DecryptMessage's fast path and its general path, for the same comparison.
// The fast path opens the compact envelope of this session, its data decoded
// a slice at a time, into `out`; none where it does not apply or fails (the
// general path then gives the outcome).
std::optional<std::size_t> OpenCompactEnvelope(std::string_view envelope, std::string_view sessionId,
                                               const symmetric_key::SymKey& key, TextSink& out);
Result<std::string> DecryptEnvelope(std::string_view envelope, std::string_view sessionId,
                                    const symmetric_key::SymKey& key);

}  // namespace detail

}  // namespace morva::messages
