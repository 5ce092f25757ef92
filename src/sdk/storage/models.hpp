// The records an SDK instance keeps locally: this device's identity, the
// known contacts (users and groups with their devices and signature chains),
// the groups this device belongs to, and the entries of the session-key cache.
// Their JSON forms are in sdk/storage/models_json.hpp; the stores that hold them are in
// sdk/storage/stores.hpp and sdk/storage/session_cache.hpp.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "asymkey/asymkey.hpp"
#include "common_models/models.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "sdk/common/time.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/bytes.hpp"

namespace morva::sdk {

// A holder of RSA encryption private keys through which wrapped message keys
// are opened: the current device or a group.
class privateDevice {
 public:
  virtual ~privateDevice() = default;
  // The current encryption key first, then the older ones in stored order.
  virtual std::vector<asymkey::PrivateKey> getEncryptionKeys() const = 0;
  // No state of its own: lets the records' comparisons be defaulted.
  bool operator==(const privateDevice&) const = default;

 protected:
  privateDevice() = default;
  privateDevice(const privateDevice&) = default;
  privateDevice(privateDevice&&) = default;
  privateDevice& operator=(const privateDevice&) = default;
  privateDevice& operator=(privateDevice&&) = default;
};

// One device of a contact. JSON: {"id", "signingKey", "encryptionKey"}.
struct device {
  std::string Id;
  asymkey::PublicKey SigningKey;
  asymkey::PublicKey EncryptionKey;
  bool operator==(const device&) const = default;
};

// A known user or group. JSON: {"id", "isGroup", "sigchain": {"Blocks"}, "devices"}.
struct contact {
  std::string Id;
  bool IsGroup = false;
  sigchain::Sigchain Sigchain;  // the validated chain
  std::vector<device> Devices;  // the devices whose keys may be used
  bool operator==(const contact&) const = default;
};

// A further device of the account, made by this one, whose validation's
// outcome was not known when it was stored: its identity is kept until the
// own chain says the device was never validated, or until it is handed back.
// JSON: {"deviceId", "deviceName", "backupKey"} (the identity in base64).
struct pendingSubIdentity {
  std::string DeviceId;
  std::string DeviceName;
  SecureBytes BackupKey;  // the exported identity handed back for the device
  bool operator==(const pendingSubIdentity&) const = default;
};

struct pendingGroup;  // below, after the group records

// The identity of this device. An empty UserId means no account exists.
// JSON: {"userId", "deviceId", "signingPrivateKey", "encryptionPrivateKey",
// "oldSigningPrivateKeys", "oldEncryptionPrivateKeys", "deviceExpires"},
// plus "pendingSigningPrivateKey" and "pendingEncryptionPrivateKey" only
// while a renewal's outcome is unknown, and "pendingSubIdentities" and
// "pendingGroups" only while the list is not empty (older data has none of
// them). The pending groups are written in two lists: "pendingGroups" holds
// those that name their group, "unansweredGroups" the creations whose first
// answer was lost (the previous release refuses an entry without its
// group's id and two blocks, and skips a member it does not know).
class currentDevice final : public privateDevice {
 public:
  std::string UserId;
  std::string DeviceId;
  asymkey::PrivateKey SigningPrivateKey;
  asymkey::PrivateKey EncryptionPrivateKey;
  std::vector<asymkey::PrivateKey> OldSigningPrivateKeys;     // replaced by renewals
  std::vector<asymkey::PrivateKey> OldEncryptionPrivateKeys;  // replaced by renewals
  std::optional<Time> DeviceExpires;                          // null when absent
  // The keys of a renewal stored before it was sent and not settled yet:
  // made current once the own chain holds their hashes, dropped once it
  // holds the current keys (sdk/storage/pending_keys.hpp). Empty otherwise.
  asymkey::PrivateKey PendingSigningPrivateKey;
  asymkey::PrivateKey PendingEncryptionPrivateKey;
  // Sub-identities stored before their validation was sent and not handed
  // back yet (sdk/storage/pending_keys.hpp), one per device id.
  std::vector<pendingSubIdentity> PendingSubIdentities;
  // Group creations and renewals this device sent without learning their
  // outcome, in the order they were sent.
  std::vector<pendingGroup> PendingGroups;

  // The current key, a pending one, then the old ones: a session made for a
  // renewal the server applied opens before the renewal is settled here.
  std::vector<asymkey::PrivateKey> getEncryptionKeys() const override;
  bool operator==(const currentDevice&) const = default;
};

// One key generation of a group. JSON: {"messageId", "signingPrivateKey",
// "encryptionPrivateKey"}.
struct groupKey {
  std::string MessageId;  // the session that carried this generation
  asymkey::PrivateKey SigningPrivateKey;
  asymkey::PrivateKey EncryptionPrivateKey;
  bool operator==(const groupKey&) const = default;
};

// JSON: {"id", "isAdmin"}.
struct groupMember {
  std::string Id;
  bool IsAdmin = false;
  bool operator==(const groupMember&) const = default;
};

// A group this device belongs to. JSON: {"id", "deviceId", "deviceExpires",
// "currentKey", "oldKeys", "members"}; deviceExpires is always written (the
// zero time when unset) and reads as the zero time when absent or null.
class group final : public privateDevice {
 public:
  std::string Id;
  std::string DeviceId;  // the group's one device
  Time DeviceExpires;
  groupKey CurrentKey;
  std::vector<groupKey> OldKeys;  // earlier generations, oldest first
  std::vector<groupMember> Members;

  std::vector<asymkey::PrivateKey> getEncryptionKeys() const override;
  bool operator==(const group&) const = default;
};

// A group key pair this device sent to the server without learning the
// outcome, kept until the outcome is known: a group creation or a caller's
// group renewal. Three kinds, told by what the entry holds:
//  - a creation whose first answer was lost (no group id, no blocks): only
//    a caller's pair is kept this way. The server may hold a group record
//    with it, sealed for the members asked; it cannot be settled, and the
//    pair waits for a CreateGroup asking for the same group with the same
//    keys (a bounded number are kept);
//  - a creation whose chain start's outcome was not learnt (its group id
//    and its two blocks). Started once the group's chain is seen to hold
//    its blocks: the group and its contact are then stored; when the chain
//    is seen without them it leaves, or, with a caller's pair, waits as
//    above. A started one waits until a CreateGroup asking for the same
//    group (name, members and admins) takes its id, so that a retry makes
//    no second group, also after a restart. Once its group and contact are
//    on disk it drops its private keys (sdk/storage/pending_keys.hpp), and
//    a bounded number of such entries is kept;
//  - a renewal to a caller's pair whose outcome was not learnt (the group's
//    id, its chain's last block then the renewal block), settled by the
//    group's next refresh or by a RenewGroupKey to the same keys.
// JSON: {"name", "group", "contact", "started"}, plus "givenKeys" for a
// caller's pair; an entry without its keys has null private keys in its
// group's current key.
struct pendingGroup {
  std::string Name;
  group Group;      // the record stored once started (without private keys once on disk)
  contact Contact;  // the group's contact with its blocks and its device's public keys
  bool Started = false;
  bool GivenKeys = false;  // the caller's pair, not one made here
  bool operator==(const pendingGroup&) const = default;
};

// How the key of an encryption session was obtained.
using EncryptionSessionRetrievalFlow = int;
inline constexpr EncryptionSessionRetrievalFlow EncryptionSessionRetrievalCreated = 0;
inline constexpr EncryptionSessionRetrievalFlow EncryptionSessionRetrievalDirect = 1;
inline constexpr EncryptionSessionRetrievalFlow EncryptionSessionRetrievalViaGroup = 2;
inline constexpr EncryptionSessionRetrievalFlow EncryptionSessionRetrievalViaProxy = 3;
inline constexpr EncryptionSessionRetrievalFlow EncryptionSessionRetrievalViaTmrAccess = 6;

// JSON: {"flow", "groupId", "proxySessionId", "symEncKeyId"}; FromCache is
// never part of the JSON form.
struct EncryptionSessionRetrievalDetails {
  EncryptionSessionRetrievalFlow Flow = EncryptionSessionRetrievalCreated;
  std::string GroupId;         // flow 2 only
  std::string ProxySessionId;  // flow 3 only
  std::string SymEncKeyId;     // carried as stored
  bool FromCache = false;      // served from the session-key cache
  bool operator==(const EncryptionSessionRetrievalDetails&) const = default;
};

// A text shared by the copies of a record and never changed. Its bytes live
// in a buffer of their own or inside a larger one (for a cache entry read from
// the database: the store's decrypted text), which every text pointing into it
// keeps alive; the buffer is wiped when freed.
class SharedText {
 public:
  SharedText() = default;
  // A buffer of its own.
  explicit SharedText(SecureString text);
  // `text` lies inside the buffer that `owner` keeps alive.
  SharedText(std::shared_ptr<const void> owner, std::string_view text)
      : data_(std::move(owner), text.data()), size_(text.size()) {}

  std::string_view view() const { return std::string_view(data_.get(), size_); }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  std::shared_ptr<const char> data_;
  std::size_t size_ = 0;
};

// One cached session key. JSON: {"b64SerializedSymKey", "serializationDate",
// "retrievalDetails"}.
struct encryptionSessionCacheEntry {
  // The entry's member in the store's text: the session id it is stored
  // under (quoted), ':' and the entry's JSON object. Made once when the entry
  // is made or read: the whole store is written after every cached
  // retrieval, and joining these texts costs far less than encoding every
  // entry again. First, so that the store writer finds it in the map node's
  // first lines. Null when not made (the writer then encodes the entry).
  SharedText Text;
  // Standard padded base64 of the 64-byte key encoding (a secret).
  SecureString B64SerializedSymKey;
  Time SerializationDate;  // when the entry was made
  EncryptionSessionRetrievalDetails RetrievalDetails;
  bool operator==(const encryptionSessionCacheEntry& o) const {
    return B64SerializedSymKey == o.B64SerializedSymKey && SerializationDate == o.SerializationDate &&
           RetrievalDetails == o.RetrievalDetails;
  }
};

// The answer of a cache hit: the key and the stored details with FromCache set.
struct encryptionSessionFromCache {
  symmetric_key::SymKey Symkey;
  EncryptionSessionRetrievalDetails RetrievalDetails;
};

// The maps of the stores, keyed by contact id, connector index key, group id
// and session id. Serialised whole, each is a JSON object from key to record.
using contactsMap = std::map<std::string, contact>;
// The contacts store's own map: each contact is an immutable snapshot that
// readers share and writers replace whole (same JSON form as contactsMap).
using sharedContactsMap = std::map<std::string, std::shared_ptr<const contact>>;
using connectorsMap = std::map<std::string, common_models::Connector>;
using groupsMap = std::map<std::string, group>;
using encryptionSessionsMap = std::map<std::string, encryptionSessionCacheEntry>;

}  // namespace morva::sdk
