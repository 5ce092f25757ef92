// What the fake Tovan API server keeps, and the helpers its route files share.
//
// Every route handler runs with the server's state lock held, so handlers
// read and change `ServerState` freely and never take a lock themselves.
// Route files (tools/fake_server/*_routes.cpp) add their handlers with
// ApiServer::Route from a registration function declared in routes.hpp.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "fake_server/fake_server.hpp"
#include "utils/bytes.hpp"

namespace morva::fake_server {

// Device states as the server writes them: pending until its creation block
// arrives, then active, then revoked.
inline const std::string kDevicePending = "P";
inline const std::string kDeviceActive = "A";
inline const std::string kDeviceRevoked = "R";

// Who a request was sent by.
struct SessionInfo {
  std::string UserId;
  std::string DeviceId;
};

struct TeamRecord {
  std::string Id;
  bool Enabled = true;
};

struct DeviceRecord {
  std::string Id;
  std::string UserId;  // the owning user (or group)
  std::string Name;
  // Public keys in their text form (standard base64 of the DER), and hashes
  // (standard base64 of SHA-256 of the DER). The encryption key may be empty
  // for devices seeded with a signing key only.
  std::string EncryptionKey;
  std::string SigningKey;
  std::string EncryptionKeyHash;
  std::string SigningKeyHash;
  std::string State = kDevicePending;
  // False while the server has not listed the keys this device lacks.
  bool Provisioned = false;
  std::string Created;
  std::string Updated;
};

// One block of a chain, as received, with what the server computed of it.
struct ChainEntry {
  nlohmann::json Block;  // the block's JSON as the client sent it
  std::string Hash;      // the transaction hash the server computed
  std::int64_t Position = 0;
  std::string Created;
};

struct UserRecord {
  std::string Id;
  std::string DisplayName;
  std::string TeamId;
  bool IsGroup = false;
  std::vector<std::string> DeviceIds;  // in creation order
  std::vector<ChainEntry> Chain;
  std::string Created;

  std::string LastHash() const { return Chain.empty() ? std::string() : Chain.back().Hash; }
};

struct Rights {
  bool Read = false;
  bool Forward = false;
  bool Revoke = false;
  nlohmann::json ToJSON() const { return {{"read", Read}, {"forward", Forward}, {"revoke", Revoke}}; }
};

// One session key wrapped for one device.
struct TokenRecord {
  std::string DeviceId;
  std::string KeyHash;  // hash of the encryption key it was wrapped for
  std::string Token;    // as sent (standard base64)
};

// A proxy link: the members of ProxyMessageId may read MessageId.
struct ProxyRecord {
  std::string MessageId;
  std::string ProxyMessageId;
  std::string CreatedById;
  std::string Data;  // this session's key sealed with the proxy session's key
  Rights Acl;
  std::string Created;
  bool Revoked = false;
  std::string RevokedDate;
};

// A two-man-rule access: the session key sealed for an authentication factor.
struct TmrAccessRecord {
  std::string Id;
  std::string MessageId;
  std::string FactorType;
  std::string FactorValue;
  std::string Data;
  std::string CreatedById;
  Rights Acl;
  std::string Created;
  // Users whose devices all got the key from this access (kept when the
  // conversion does not delete it): their listings no longer show it.
  std::set<std::string> ConvertedBy;
};

// A session ("message" on the wire).
struct MessageRecord {
  std::string Id;
  std::string OwnerId;
  std::string MetaData;
  bool AllowDownload = false;
  std::vector<TokenRecord> Tokens;
  std::map<std::string, Rights> UserRights;  // user (or group) id -> rights
  std::vector<ProxyRecord> Proxies;
  std::vector<std::string> TmrAccessIds;
  std::string Created;

  const TokenRecord* TokenFor(const std::string& deviceId) const;
};

struct Session {
  std::string CSRFToken;
  SessionInfo Who;
};

// A key reached through a group: which group, and the key wrapped for the
// group's device.
struct GroupKeyHit {
  std::string GroupId;
  TokenRecord Token;
  Rights Acl;
};

// ---- contacts: groups seeded by tests (group_key_routes.hpp), until group
// creation goes through the SDK. One key generation of a group.
struct GroupGenerationRecord {
  std::string MessageId;  // the session holding the generation's symmetric key
  std::string GeneratedById;
  std::string EncryptedEncryptionKey;  // base64 of the SymKey ciphertext of the PKCS#8 DER
  std::string EncryptedSigningKey;
  std::int64_t KeyExpirationDate = 0;  // Unix seconds
  std::string Created;
};

struct GroupRecord {
  std::string Id;  // also the id of the group's UserRecord
  std::string DeviceId;
  std::vector<GroupGenerationRecord> Generations;  // oldest first
  std::vector<std::pair<std::string, bool>> Members;  // user id, is admin (the server's list)
  // ---- groups: false from creation until its chain is started.
  bool Initialized = true;
  // Users who fetched one of the group's temporary keys with a valid factor
  // token: they may list the members, which their conversion signs.
  std::set<std::string> Converting;
};

// ---- groups: a two-man-rule temporary key of a group, converted by whoever
// proves its factor.
struct GroupTemporaryKeyRecord {
  std::string Id;
  std::string GroupId;
  bool IsAdmin = false;
  std::string FactorType;
  std::string FactorValue;
  std::string SealedForRoek;   // encrypted_symkey_roek
  std::string SealedForGroup;  // encrypted_symkey_group
  std::string Signature;       // symkey_signature
  std::map<std::string, std::string> Data;  // generation message id -> the generation's key sealed with it
  std::string CreatedById;
  std::string Created;
};

// ---- connectors: an e-mail address or application id bound to a user.
struct ConnectorRecord {
  std::string Id;
  std::string UserId;
  std::string Type;   // "EM" or "AP"
  std::string Value;  // as added (the SDK sends e-mail addresses in lower case)
  std::string State;  // "PE" until validated, then "VO"
  std::string Challenge;  // what validates a pending connector
  std::uint64_t Seq = 0;  // creation order
};

struct ServerState {
  std::string AppId;
  std::string DefaultTeamId;
  std::map<std::string, TeamRecord> Teams;
  std::map<std::string, UserRecord> Users;
  // Every device, users' and (once the groups topic adds them) groups'.
  std::map<std::string, DeviceRecord> Devices;
  std::map<std::string, MessageRecord> Messages;
  std::map<std::string, TmrAccessRecord> TmrAccesses;
  std::map<std::string, GroupTemporaryKeyRecord> GroupTemporaryKeys;
  std::set<std::string> Challenges;
  std::deque<std::string> ChallengeOrder;  // oldest first
  std::map<std::string, Session> Sessions;

  // Page sizes (the client asks for 100 chain blocks per page; the server
  // answers with at most ChainPageSize).
  std::int64_t ChainPageSize = 100;
  std::int64_t MissingKeysPageSize = 100;
  std::int64_t TmrPageSize = 100;
  // New devices start unprovisioned and stay so until a test provisions them.
  bool HoldProvisioning = false;

  // Checks the JWT of account creation and of push_jwt.
  std::function<bool(const std::string&)> JWTCheck;
  // Key of the factor JWTs (HMAC-SHA256).
  Bytes FactorSecret;

  // Where the groups topic plugs in: finds a key of `message` that `who` may
  // read through one of its groups. Absent: no group lookup.
  std::function<std::optional<GroupKeyHit>(const ServerState&, const MessageRecord&, const SessionInfo&)> GroupLookup;

  // Where the connectors topic plugs in: the user id a connector value of
  // `type` (other than "TQ") names, for search. Absent: such searches get 400.
  std::function<std::optional<std::string>(const ServerState&, const std::string& type, const std::string& value)>
      ConnectorLookup;

  // ---- connectors by id; each new challenge is handed to OnConnectorChallenge
  // (the development server prints it: it stands in for the mail to the user).
  std::map<std::string, ConnectorRecord> Connectors;
  std::uint64_t ConnectorSeq = 0;
  std::function<void(const ConnectorRecord&)> OnConnectorChallenge;

  // ---- contacts: seeded groups by group id.
  std::map<std::string, GroupRecord> Groups;
  // ---- groups: page size of the key-generation listing.
  std::int64_t GroupDevicesPageSize = 100;

  std::size_t ChallengesIssued = 0;
  std::size_t LoginsAccepted = 0;

  const UserRecord* FindUser(const std::string& id) const;
  UserRecord* FindUser(const std::string& id);
  const DeviceRecord* FindDevice(const std::string& id) const;
  DeviceRecord* FindDevice(const std::string& id);
  bool TeamEnabled(const UserRecord& user) const;
  // A new login challenge ("TOVAN-AUTH-" + a lower-case v4 UUID). At most
  // kMaxChallenges stay outstanding (each login tries them all): the oldest
  // goes first.
  std::string IssueChallenge();
  static constexpr std::size_t kMaxChallenges = 256;
  // Devices of a user, in creation order.
  std::vector<const DeviceRecord*> DevicesOf(const std::string& userId) const;
};

// ------------------------------------------------------------------ helpers

// A lower-case version 4 UUID.
std::string NewUUID();
// Random lower-case hex of `bytes` bytes.
std::string RandomHex(std::size_t bytes);
// The current time, RFC 3339 in UTC with whole seconds.
std::string NowText();

Answer JsonAnswer(int status, const nlohmann::json& body);
// {"error_code", "error_id", "detail"}.
Answer ErrorAnswer(int status, const std::string& code, const std::string& detail = "");
// 404 with a raw body naming the model not found: {"model":"Message"}.
Answer NotFoundModel(const std::string& model);

// A query member read as a decimal integer: `fallback` when absent, nullopt
// when it is not one.
std::optional<std::int64_t> QueryInt(const RecordedRequest& request, const char* name, std::int64_t fallback);
// The [first, last) indexes of page `page` (from 1) of `count` items in
// pages of `size`, and the page count.
struct PageSlice {
  std::int64_t First = 0;
  std::int64_t Last = 0;
  std::int64_t Pages = 0;
};
PageSlice Slice(std::int64_t count, std::int64_t page, std::int64_t size);

// The body of a request as a JSON object; nested at most 64 levels deep.
// nullopt when it is not a JSON object.
std::optional<nlohmann::json> ParseBody(const std::string& text);

// Member readers that leave the value unchanged and report false when the
// member is present with another type.
bool ReadText(const nlohmann::json& obj, const char* key, std::string& out);
bool ReadBool(const nlohmann::json& obj, const char* key, bool& out);

}  // namespace morva::fake_server
