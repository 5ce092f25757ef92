// The encryption-session operations of an SDK instance: creation,
// retrieval (direct, through a group or a proxy, by two-man-rule access,
// many at once), deserialisation (src/sdk/sessions/). The session itself
// and its sharing operations are in encryption_session.hpp.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sdk/sessions/encryption_session.hpp"
#include "sdk/api/api_records.hpp"
#include "sdk/instance/state.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {

// A session key wrapped for every device of the recipients.
struct encryptMessageKeyOutput {
  std::vector<encryptedMessageKey> Keys;
  bool NotForMe = true;  // the current user is not among the recipients
};

}  // namespace morva::sdk

namespace morva::sdk::sessions {

// A session from its serialised text, attached to this instance. The id
// must be a canonical UUID ("INVALID_UUID"); no lock, no state check, no
// request, no cache.
Result<std::shared_ptr<EncryptionSession>> DeserializeEncryptionSession(State& state, std::string_view serialized);

// Public: a new session for users and groups (each with rights, or the
// server's defaults): contacts refreshed in bulk, a fresh key wrapped for
// every device, one creation request; the key cached (and the cache store
// written) when useCache is set and the current user is a recipient.
// "INVALID_UUID_SLICE", "NOT_UNIQUE", "UNKNOWN_USER_ID",
// "ErrorFailedCreated", "ErrorAddKeySerializer", server and database errors.
Result<std::shared_ptr<EncryptionSession>> CreateEncryptionSession(State& state,
                                                                   const std::vector<RecipientWithRights>& recipients,
                                                                   bool useCache, const std::string& metadata);
// The key wrapped for every device of the refreshed recipients (input ids
// checked as UUIDs and unique, their contact locks held for the refresh).
Result<encryptMessageKeyOutput> encryptMessageKey(State& state, const symmetric_key::SymKey& key,
                                                  const std::vector<std::string>& recipientIds);

// Public: the session `sessionId` through a group (lookupGroupKey), a proxy
// session (lookupProxyKey) or wrapped for this device, in that order. With
// useCache, the id is locked in the session-id lock group for the call, a
// cached key is returned without a request (FromCache set), and a fetched
// key is cached and the cache store written (a failed write is logged; the
// session is returned).
Result<std::shared_ptr<EncryptionSession>> RetrieveEncryptionSession(State& state, const std::string& sessionId,
                                                                     bool useCache, bool lookupProxyKey,
                                                                     bool lookupGroupKey);
// The same for the session id read from a message envelope, an encrypted
// file on disk or in memory (the parse error, if any, comes first).
Result<std::shared_ptr<EncryptionSession>> RetrieveEncryptionSessionFromMessage(State& state,
                                                                                std::string_view message,
                                                                                bool useCache, bool lookupProxyKey,
                                                                                bool lookupGroupKey);
Result<std::shared_ptr<EncryptionSession>> RetrieveEncryptionSessionFromFile(State& state, const std::string& path,
                                                                             bool useCache, bool lookupProxyKey,
                                                                             bool lookupGroupKey);
Result<std::shared_ptr<EncryptionSession>> RetrieveEncryptionSessionFromBytes(State& state, ByteView data,
                                                                              bool useCache, bool lookupProxyKey,
                                                                              bool lookupGroupKey);
// Public: many sessions with at most one request, in the order of the ids.
// Only the ids asked for are opened, cached and returned. A repeated id is
// locked, looked up and fetched once, and fills every slot it names.
Result<std::vector<std::shared_ptr<EncryptionSession>>> RetrieveMultipleEncryptionSessions(
    State& state, const std::vector<std::string>& sessionIds, bool useCache, bool lookupProxyKey,
    bool lookupGroupKey);

// Public: the session `sessionId` through a two-man-rule access: the
// accesses that the factor token `tmrJWT` opens are listed page by page
// (filtered by the session id and the optional filters) and the first one
// that `overEncryptionKey` (64 bytes) opens gives the key. Only accesses
// listed for `sessionId` itself are considered: any other is skipped and
// never opened. With useCache the id's lock is held for the call, a cached
// key is returned without a request (FromCache true, its cached flow) and a
// key retrieved is cached (and the cache store written; a failed write is
// logged, the session returned). Holds the
// current-device lock shared. Errors: "SDK_CLOSED", "REQUIRE_ACCOUNT",
// "RETRIEVE_ENCRYPTION_SESSION_INVALID_MESSAGE_ID",
// "SYMKEY_DECODE_INVALID_LENGTH", "TMR_ACCESS_NOT_FOUND",
// "MULTIPLE_TMR_ACCESS_FOUND" (several on a page without tryIfMultiple),
// "TMR_ACCESS_CANNOT_DECRYPT_ON_RETRIEVE", server errors.
Result<std::shared_ptr<EncryptionSession>> RetrieveEncryptionSessionByTmr(
    State& state, const std::string& tmrJWT, const std::string& sessionId, ByteView overEncryptionKey,
    const std::optional<TmrAccessesRetrievalFilters>& filters, bool tryIfMultiple, bool useCache);

// The session id of an encrypted file (on disk or in memory) or message.
Result<std::string> ParseSessionIdFromFile(const std::string& path);
Result<std::string> ParseSessionIdFromBytes(ByteView data);
// The "sessionId" member of a message envelope (empty when absent).
Result<std::string> ParseSessionIdFromMessage(std::string_view message);

}  // namespace morva::sdk::sessions
