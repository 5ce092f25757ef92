// JSON forms of the stored records and of whole stores.
//
// Writers put the members in the records' declared order: keys as texts in
// their base64 text form (an empty key is written as null), points in time as
// RFC 3339 texts, lists as arrays. Readers accept the members in any order
// (a member name that matches only in letter case is accepted when no exact
// match exists), ignore unknown members, read an absent or null member as
// its empty value (empty text, false, 0, empty list, empty key, no time; the
// zero time for a group's deviceExpires) and refuse a value of the wrong JSON
// type. Every failure is a plain error, wrapped with the call trace.
#pragma once

#include <nlohmann/json.hpp>

#include "sdk/storage/models.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {

// ------------------------------------------------------------------ records

Result<nlohmann::ordered_json> ToJSON(const device& d);
Result<nlohmann::ordered_json> ToJSON(const contact& c);
// A shared contact snapshot: the contact's form (a null snapshot writes null).
Result<nlohmann::ordered_json> ToJSON(const std::shared_ptr<const contact>& c);
Result<nlohmann::ordered_json> ToJSON(const currentDevice& d);
Result<nlohmann::ordered_json> ToJSON(const groupKey& k);
Result<nlohmann::ordered_json> ToJSON(const groupMember& m);
Result<nlohmann::ordered_json> ToJSON(const group& g);
Result<nlohmann::ordered_json> ToJSON(const common_models::Connector& c);
Result<nlohmann::ordered_json> ToJSON(const EncryptionSessionRetrievalDetails& d);
Result<nlohmann::ordered_json> ToJSON(const encryptionSessionCacheEntry& e);

Result<device> DeviceFromJSON(const nlohmann::json& j);
Result<contact> ContactFromJSON(const nlohmann::json& j);
Result<currentDevice> CurrentDeviceFromJSON(const nlohmann::json& j);
Result<groupKey> GroupKeyFromJSON(const nlohmann::json& j);
Result<groupMember> GroupMemberFromJSON(const nlohmann::json& j);
Result<group> GroupFromJSON(const nlohmann::json& j);
Result<common_models::Connector> ConnectorFromJSON(const nlohmann::json& j);
Result<EncryptionSessionRetrievalDetails> RetrievalDetailsFromJSON(const nlohmann::json& j);
Result<encryptionSessionCacheEntry> CacheEntryFromJSON(const nlohmann::json& j);

// A contact's device key from its stored text form, standard base64 of its
// SubjectPublicKeyInfo DER; the empty text is the empty key. The text is
// decoded when the key is first used (asymkey::PublicKey::FromB64Deferred):
// a store of many contacts opens without decoding keys it may never use, and
// a text that is not a key fails each use of it with the decoding error.
asymkey::PublicKey StoredPublicKey(std::string text);

// The text of one contact as a member of the contacts store's text, exactly
// as the store writer puts it: the contact id quoted, ':' and the contact's
// JSON object (null for a null snapshot).
Result<SharedText> ContactMemberText(std::string_view id, const std::shared_ptr<const contact>& c);

// The text of one cache entry as a member of the store's text, exactly as the
// store writer puts it: the session id quoted, ':' and the entry's JSON
// object (what `encryptionSessionCacheEntry::Text` holds).
Result<SharedText> CacheMemberText(std::string_view sessionId, const encryptionSessionCacheEntry& e);

// ------------------------------------------------------------------ whole stores

// The compact JSON text of a store: the current-device record, or an object
// from key to record for the four maps. The text holds key material and is
// returned in a buffer wiped when freed.
Result<SecureString> EncodeStore(const currentDevice& d);
Result<SecureString> EncodeStore(const contactsMap& m);
Result<SecureString> EncodeStore(const sharedContactsMap& m);
Result<SecureString> EncodeStore(const connectorsMap& m);
Result<SecureString> EncodeStore(const groupsMap& m);
Result<SecureString> EncodeStore(const encryptionSessionsMap& m);

// Hands the cache store's text (the bytes EncodeStore gives) to `sealer`
// piece by piece, without making the whole text. An encoding error is
// returned; the sealer's own errors come from its Finish.
Status SealStore(const encryptionSessionsMap& m, symmetric_key::Sealer& sealer);

// Decodes a store's JSON text into `out`: record fields are set, map entries
// added. The text "null" leaves `out` as it is. On failure `out` may hold part
// of the text.
Status DecodeStore(ByteView json, currentDevice& out);
Status DecodeStore(ByteView json, contactsMap& out);
Status DecodeStore(ByteView json, sharedContactsMap& out);
Status DecodeStore(ByteView json, connectorsMap& out);
Status DecodeStore(ByteView json, groupsMap& out);
Status DecodeStore(ByteView json, encryptionSessionsMap& out);
// The same for a cache store's decrypted text, kept (not copied) as long as
// an entry read from it lives: the entries' texts point into it.
Status DecodeStore(std::shared_ptr<const SecureBytes> json, encryptionSessionsMap& out);

// Overwrites every text value held in `j` (member names excepted) so that
// key material does not linger in freed memory.
void WipeJSON(nlohmann::json& j);
void WipeJSON(nlohmann::ordered_json& j);

}  // namespace morva::sdk
