// Encryption sessions: one symmetric key that the Tovan API server knows under
// a session id, the record of how the key was obtained, sealing and opening
// messages and files with it, and its portable serialised form.
//
// A session is built once (created, retrieved, served from the cache or
// deserialised) and never changed afterwards, so every operation on it may run
// from several threads at once. It holds a shared reference to the instance it
// belongs to: the instance stays alive while any of its sessions does (its
// logger serves the path operations). The sealing operations take no lock,
// check no instance state and make no request.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common_models/files.hpp"
#include "common_models/models.hpp"
#include "messages/messages.hpp"
#include "sdk/api/api_messages.hpp"
#include "sdk/api/api_tmr.hpp"
#include "sdk/api/api_records.hpp"
#include "sdk/storage/models.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/bytes.hpp"
#include "utils/errors.hpp"
#include "utils/io.hpp"

namespace morva::sdk {

class State;

// A recipient of a new session or of added keys: a user id or a group id,
// with rights or without (absent: the server applies its default rights).
struct RecipientWithRights {
  std::string Id;
  std::optional<RecipientRights> Rights;
  bool operator==(const RecipientWithRights&) const = default;
};

// ---- sharing (sdk/sessions/recipients.cpp, revoke.cpp, tmr_access.cpp) ----
// A two-man-rule recipient: an authentication factor (type "EM" or "SMS" and
// its value, not validated here), optional rights (absent: the server's
// defaults) and the 64-byte encoding of the over-encryption key that seals
// the session key for this factor (a secret).
struct TmrRecipientWithRights {
  common_models::AuthFactor AuthFactor;
  std::optional<RecipientRights> Rights;
  SecureBytes OverEncryptionKey;
};

// Filters of a retrieval by two-man-rule access; empty texts filter nothing.
struct TmrAccessesRetrievalFilters {
  std::string CreatedById;  // only accesses created by this user
  std::string TmrAccessId;  // only this access
};
// ---- end of sharing

class EncryptionSession {
 public:
  // `key` absent: a deserialised document without a key; the sealing
  // operations then fail with their "no key" errors.
  EncryptionSession(std::shared_ptr<State> state, std::string id, std::optional<symmetric_key::SymKey> key,
                    EncryptionSessionRetrievalDetails details);
  EncryptionSession(const EncryptionSession&) = delete;
  EncryptionSession& operator=(const EncryptionSession&) = delete;

  const std::string& Id() const { return id_; }
  const EncryptionSessionRetrievalDetails& RetrievalDetails() const { return details_; }
  // The key, or null when the session has none.
  const symmetric_key::SymKey* Key() const { return key_ ? &*key_ : nullptr; }
  const std::shared_ptr<State>& state() const { return state_; }

  // The message envelope {"data", "sessionId"} of `clear`, and back. Opening
  // the envelope of another session fails with
  // "DECRYPT_MESSAGE_INVALID_SESSION_ID".
  Result<std::string> EncryptMessage(std::string_view clear) const;
  Result<std::string> DecryptMessage(std::string_view encrypted) const;
  // The same, each text written once into memory from `out` (the C
  // interface's result); return its length.
  Result<std::size_t> EncryptMessage(std::string_view clear, messages::TextSink& out) const;
  Result<std::size_t> DecryptMessage(std::string_view encrypted, messages::TextSink& out) const;

  // An encrypted file in memory, and back (the MAC is checked before anything
  // is decrypted; a file of another session fails with
  // "DECRYPT_UNEXPECTED_SESSION_ID").
  Result<Bytes> EncryptFile(ByteView content, std::string_view filename) const;
  Result<common_models::ClearFile> DecryptFile(ByteView encrypted) const;

  // The same as streams, with memory bounded whatever the size: the encrypted
  // file of `size` bytes read from `content`, and the clear file read from
  // `encrypted` (see encrypt_decrypt_file::EncryptReader / DecryptReader).
  Result<std::unique_ptr<io::Reader>> EncryptFileReader(std::unique_ptr<io::Reader> content, std::int64_t size,
                                                        std::string_view filename) const;
  Result<common_models::ClearFileReader> DecryptFileReader(std::unique_ptr<io::Reader> encrypted) const;

  // Files on disk, beside the source, never overwriting: the path of the new
  // encrypted file ("<name>.morva"), and of the new clear file (named after
  // the stored name; it reaches that name only after the MAC matched).
  Result<std::string> EncryptFileFromPath(const std::string& clearPath) const;
  Result<std::string> DecryptFileFromPath(const std::string& encryptedPath) const;

  // Standard base64 of the BSON document {"id", "key", "retrievalDetails":
  // {"flow", "groupId", "proxySessionId", "symEncKeyId", "fromCache"}}. The
  // text holds the key: it is a secret.
  Result<SecureString> Serialize() const;

  // ---- sharing (sdk/sessions/recipients.cpp, revoke.cpp, tmr_access.cpp) ----
  // Every request goes through the ACL retry (after 403 "UNAUTHORIZED_MESSAGE"
  // or "NO_ACL" it is sent once more with both lookup flags set) around the
  // automatic login. The lookup flags come from the retrieval details: proxy
  // for flow 3, group for flow 2. A session without a key fails with
  // "ENCRYPT_MESSAGE_NO_SYMKEY" before any request.

  // Wraps the key for every device of the recipients (contacts refreshed
  // first: "INVALID_UUID_SLICE", "NOT_UNIQUE", "SDK_CLOSED", "REQUIRE_ACCOUNT",
  // refresh errors) and sends them in one request. The per-recipient
  // statuses are returned as received; a failed item is not an error. Holds
  // the current-device lock shared.
  Result<AddKeysMultiStatusResponse> AddRecipients(const std::vector<RecipientWithRights>& recipients) const;
  // Lets the members of session `proxySessionId` read this one: the proxy
  // session is retrieved (with the cache, directly for this device) and this
  // key, sealed with the proxy's key, is sent with `rights` (absent: read and
  // forward, not revoke). Holds the current-device lock shared.
  Status AddProxySession(const std::string& proxySessionId, std::optional<RecipientRights> rights) const;
  // Revocations. Each drops this session's cache entry when the caller's own
  // way to the key may be gone (and then writes the cache store): revoking
  // the current user, the group or the proxy the key was cached through;
  // RevokeAll always; RevokeOthers for a key cached through a group or a
  // proxy. RevokeRecipients with two empty lists sends nothing. Hold the
  // current-device lock shared.
  Result<RevokeRecipientsResponse> RevokeRecipients(const std::vector<std::string>& userIds,
                                                    const std::vector<std::string>& proxySessionIds) const;
  Result<RevokeRecipientsResponse> RevokeAll() const;
  Result<RevokeRecipientsResponse> RevokeOthers() const;
  // Two-man-rule accesses: the session key sealed with each recipient's
  // over-encryption key ("SYMKEY_DECODE_INVALID_LENGTH" unless 64 bytes,
  // checked before any request). AddTmrAccess returns the new access's id
  // ("TMR_ACCESS_UNEXPECTED_RESPONSE" when the answer has no usable entry for
  // the factor, "TMR_ACCESS_ERROR" with "Status: <status>, Code: <code>" when
  // the entry failed); AddMultipleTmrAccesses returns the answer as received.
  // No lock, no instance-state check.
  Result<std::string> AddTmrAccess(const TmrRecipientWithRights& recipient) const;
  Result<AddTmrAccessesMultiStatusResponse> AddMultipleTmrAccesses(
      const std::vector<TmrRecipientWithRights>& recipients) const;
  // ---- end of sharing

 private:
  std::shared_ptr<State> state_;
  std::string id_;
  std::optional<symmetric_key::SymKey> key_;
  EncryptionSessionRetrievalDetails details_;
};

// The session as it may appear in a log: its id and retrieval details, never
// key material.
std::string RenderSessionForLog(const EncryptionSession& session);
std::string RenderDetailsForLog(const EncryptionSessionRetrievalDetails& details);

// The parts of a serialised session (no instance attached). Reading checks
// that the id is a canonical UUID ("INVALID_UUID", details = the id) before
// the id can reach a path, a URL or a file header; a document without "key"
// gives no key; a "key" that is not a 64-byte key encoding, bad base64 and bad
// BSON fail with the decoder's error.
struct SerializedSession {
  std::string Id;
  std::optional<symmetric_key::SymKey> Key;
  EncryptionSessionRetrievalDetails RetrievalDetails;
};
Result<SecureString> SerializeSession(const SerializedSession& session);
Result<SerializedSession> ParseSerializedSession(std::string_view text);

}  // namespace morva::sdk
