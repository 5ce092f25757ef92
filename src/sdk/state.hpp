// The SDK instance: options, locks, stores, the Tovan API client, the logger,
// start-up (`Initialize`), the state check and `Close`.
//
// An instance is open from the moment Initialize returns it until Close
// succeeds; then it is closed for good. It may be used from several threads:
//  - currentDeviceLock: taken exclusively by Close, account creation and
//    identity import; taken shared, once, for the whole run of every other
//    public operation that needs it. What such an operation calls runs under
//    that hold and never takes it again (std::shared_mutex is not re-entrant).
//  - loginLock: one login at a time (sdk/login.cpp).
//  - contactsLockGroup / cacheLockGroup: per-id locks, several ids taken in
//    ascending order in one call.
// Lock order: current-device lock, per-id locks, login lock, a store's own
// lock, a database file lock.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api_helper/api_client.hpp"
#include "asymkey/asymkey.hpp"
#include "sdk/accounts/records.hpp"
#include "sdk/api/api_client.hpp"
#include "sdk/storage/database.hpp"
#include "sdk/instance/logger.hpp"
#include "sdk/storage/stores.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/bytes.hpp"
#include "utils/errors.hpp"
#include "utils/group_commit.hpp"
#include "utils/mutex_group.hpp"
#include "utils/writer_first_mutex.hpp"

namespace spdlog {
class logger;
}

namespace morva::sdk {

// The version text sent to the server in "X-MORVA-VERSION".
inline constexpr std::string_view kSdkVersion = MORVA_VERSION_TEXT;
// The clean-up interval used when none is given and the TTL is shorter.
inline constexpr std::chrono::nanoseconds kMinCacheCleanupInterval = std::chrono::seconds(10);

struct InitializeOptions {
  // Base URL of the Tovan API server; one trailing "/" is dropped.
  std::string ApiURL;
  // The local database (FileStorage or MemoryStorage); required.
  std::shared_ptr<sdk::Database> Database;
  // RSA modulus size of every key pair the instance makes: 1024, 2048 or
  // 4096; 0 becomes 4096.
  int KeySize = 0;
  // Application id: a lower-case canonical UUID.
  std::string AppId;
  // Lifetime of cached session keys: 0 disables the cache, negative never expires.
  std::chrono::nanoseconds EncryptionSessionCacheTTL{0};
  // Period of the cache clean-up: 0 becomes max(TTL, 10 s); negative means
  // no periodic clean-up.
  std::chrono::nanoseconds EncryptionSessionCacheCleanupInterval{0};
  // -1 trace, 0 debug, 1 info, 2 warn, 3 error, 4 fatal, 5 panic, 6 no level, 7 disabled.
  std::int8_t LogLevel = 0;
  bool LogNoColor = false;
  // Added to every log line as "instance" when not empty.
  std::string InstanceName;
  // Name of the calling platform, sent in the version header; required.
  std::string Platform;
  // Where log lines go; none means standard output.
  sdk::LogWriter LogWriter;
};

// The options as they may appear in a log: JSON without the database key and
// without the log writer.
std::string RenderOptionsForLog(const InitializeOptions& options);

// The first failing check, in this order: "INVALID_APP_ID", "INVALID_KEY_SIZE",
// "SDK_PLATFORM_REQUIRED", "SDK_DATABASE_REQUIRED" (no details).
Status validateOptions(const InitializeOptions& options);

struct stateLocks {
  // A waiting Close stops new holders: it waits only for those inside.
  utils::WriterFirstSharedMutex currentDeviceLock;
  std::mutex loginLock;
  utils::MutexGroup contactsLockGroup;
  utils::MutexGroup cacheLockGroup;
};

// The session a request was sent with (session id, CSRF token), for telling
// whether another thread replaced it meanwhile.
using SessionSnapshot = std::optional<std::pair<std::string, std::string>>;

class State;
class EncryptionSession;
struct RecipientWithRights;
struct encryptMessageKeyOutput;
struct TmrAccessesRetrievalFilters;  // sharing

// ---------------------------------------------------------------- contacts
// Results of the contacts refresh and of the two chain-hash queries.
struct updatedContacts {
  std::vector<contact> Contacts;  // known contacts first, then new ones, each in input order
  int RemovedCount = 0;           // users found with their team disabled
};

struct GetSigchainResponse {
  std::string Hash;           // signature.hash of the block
  std::int64_t Position = 0;  // the block's position
};

struct CheckSigchainResponse {
  bool Found = false;
  std::int64_t Position = 0;      // where it was found; 0 when not found
  std::int64_t LastPosition = 0;  // position of the chain's last block
};

// Opens an instance. Defaults are written back into `options` (KeySize,
// EncryptionSessionCacheCleanupInterval, LogWriter). No server call is made.
// On a failure after the database was initialised, the database is closed
// again (a file database releases its lock file).
Result<std::shared_ptr<State>> Initialize(InitializeOptions& options);

class State : public std::enable_shared_from_this<State> {
  struct Passkey {};

 public:
  State(Passkey, InitializeOptions options, std::shared_ptr<spdlog::logger> logger,
        std::unique_ptr<tovanApiClientInterface> apiClient, api_helper::ApiClient* transport);
  // Stops the cache clean-up (waiting for one in progress). Does not close
  // the database: Close does.
  ~State();
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Closes the instance: from its start new operations fail "SDK_CLOSED" and
  // requests in flight are aborted (they fail "SDK_CLOSED"); it waits for the
  // operations inside, stops the cache clean-up timer, then closes the
  // database. Closing a closed instance succeeds and does nothing. When the
  // database cannot be closed, its error is returned and the instance stays
  // open (with its clean-up timer stopped).
  Status Close();
  bool closed() const { return closed_.load(std::memory_order_acquire); }

  // "SDK_CLOSED"; then "REQUIRE_ACCOUNT" when an account is required and
  // none exists, "REQUIRE_NO_ACCOUNT" when one exists and none is allowed.
  Status checkSdkState(bool requireAccount) const;

  // Opens a server session for the current device (sdk/login.cpp). Does
  // nothing when a session is held. An empty challenge fetches one.
  Status login(std::string_view challenge);

  // The pieces of the instance.
  tovanApiClientInterface& apiClient() { return *apiClient_; }
  sdk::storage& store() { return storage_; }
  const sdk::storage& store() const { return storage_; }
  stateLocks& locks() { return locks_; }
  const InitializeOptions& options() const { return options_; }
  const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }

  // Each writes one store to the database.
  Status saveCurrentDevice();
  Status saveContacts();
  Status saveConnectors();
  Status saveGroups();
  Status saveEncryptionSessions();

  // Session helpers of the server-call wrappers (sdk/wrappers.hpp).
  bool hasSession() const { return apiClient_->isAuthenticated(); }
  SessionSnapshot sessionSnapshot() const;
  // Empties the session unless it was replaced since `sent` was taken
  // (checked under the login lock, so a concurrent login is never undone).
  void clearSessionIf(const SessionSnapshot& sent);
  // The current device's user id (empty without an account).
  std::string currentUserId() const { return storage_.currentDevice.get().UserId; }

  // The 1-second pause of the lock-retry wrapper.
  void lockRetryWait() const;

  // ---------------------------------------------------------------- accounts
  // (sdk/accounts/). Each public operation takes the current-device lock
  // once: exclusively for CreateAccount and ImportIdentity, shared for the
  // others. RenewKeys, CreateSubIdentity and UpdateCurrentDevice also hold
  // the own user id's lock in contactsLockGroup, and read the current device
  // only once that lock is held.

  // Creates the user and its first device on the server, writes the first
  // chain block, logs in and installs the device. "SDK_CLOSED",
  // "REQUIRE_NO_ACCOUNT", "INVALID_JWT" before anything is sent.
  Result<AccountInfo> CreateAccount(const CreateAccountOptions& options);
  // The current account; none without one. Makes no state check.
  std::optional<AccountInfo> GetCurrentAccountInfo();
  // A prepared renewal: the current identity plus a new key pair, as the
  // exported-identity document. Nothing is sent or stored.
  Result<SecureBytes> PrepareRenew(const std::optional<sdk::PreGeneratedKeys>& preGeneratedKeys);
  // Replaces the current device's key pairs by a new generation recorded in
  // the chain; the old private keys are kept.
  Status RenewKeys(RenewKeysOptions options);
  // Adds a device to the user; its identity is handed back, not kept.
  Result<CreateSubIdentityResponse> CreateSubIdentity(const CreateSubIdentityOptions& options);
  // Installs an exported identity (plain, or a prepared renewal) on an
  // instance without an account and checks it against the server's chain.
  Status ImportIdentity(ByteView identity);
  // The current device's identity as an exported-identity document.
  Result<SecureBytes> ExportIdentity();
  // Refreshes the own chain and takes the current device's expiry from it.
  Status UpdateCurrentDevice();
  Status PushJWT(std::string_view jwt);
  Status Heartbeat();
  // Installs `device` (memory, then database), locks its user id and runs
  // updateCurrentDeviceUnlocked. The caller holds the current-device lock.
  Status importAndUpdateDevice(currentDevice device);
  // The caller holds the current-device lock and the own user id's lock.
  Status updateCurrentDeviceUnlocked();
  // ---------------------------------------------------------------- end accounts

  // ---------------------------------------------------------------- contacts
  // Search, chain refresh, contacts refresh, chain hashes and group key
  // retrieval (src/sdk/contacts/, src/sdk/keys/). "Unlocked" operations run
  // under the caller's shared hold of the current-device lock and its hold of
  // the ids' locks in contactsLockGroup; the others take what they say.

  // Brings the contact `id` up to date: fetches the unknown part of its
  // chain, validates the whole chain, checks the server's device list
  // against it and stores the contact (for a group the current user belongs
  // to, only after the group's keys and members were refreshed). Returns the
  // contact, or none when the user's team is disabled (the contact is then
  // forgotten). forceUpdate false returns a stored contact without a server
  // call; retryOnMismatch runs once more when the server's last hash differs.
  Result<std::optional<contact>> searchUnlocked(const std::string& id, bool forceUpdate, bool retryOnMismatch);
  // The same after checkSdkState(account required), with id's contact lock
  // held for the call (retryOnMismatch true). Needs the current-device lock
  // held shared by the caller.
  Result<std::optional<contact>> search(const std::string& id, bool forceUpdate);

  // Refreshes the contacts of `ids`: one users-check request per ten stored
  // contacts; only users whose chain changed and users not stored yet are
  // searched. Known contacts come first (input order), then new ones; users
  // whose team is disabled are left out and counted in RemovedCount.
  Result<updatedContacts> getUpdatedContactsUnlocked(const std::vector<std::string>& ids);
  // The same after checkSdkState(account required), "INVALID_UUID_SLICE" and
  // "NOT_UNIQUE" checks, with every id's contact lock held for the call.
  // Needs the current-device lock held shared by the caller.
  Result<updatedContacts> getUpdatedContacts(const std::vector<std::string>& ids);
  // One contact refreshed; "CONTACTS_CONTACT_REMOVED" when the user's team
  // is disabled.
  Result<contact> getUpdatedContactUnlocked(const std::string& id);

  // Public: the hash of the block at `position` of the user's refreshed
  // chain (negative: the last block); "CONTACTS_SIGCHAIN_OUT_OF_RANGE" past
  // the end. Takes the current-device lock shared and the user's contact lock.
  Result<GetSigchainResponse> GetSigchainHash(const std::string& userId, std::int64_t position);
  // Public: whether `expectedHash` is the hash of the block at `position`
  // (negative: of any block, the first match wins).
  Result<CheckSigchainResponse> CheckSigchainHash(const std::string& userId, const std::string& expectedHash,
                                                  std::int64_t position);

  // The key of session `messageId`, wrapped for this device alone (no group
  // or proxy lookup).
  Result<symmetric_key::SymKey> retrieveMessageKeyDirectOnly(const std::string& messageId);
  // Adopts the group's key generations newer than its stored current one
  // (all or nothing); the newest must carry the keys the group's stored,
  // validated chain names for `groupDeviceId`. Writes the groups store when
  // something was adopted.
  Status retrieveGroupKeys(const std::string& groupId, const std::string& groupDeviceId);
  // Refreshes the stored group's member list from the server, checked
  // against the chain's last "members" block; forgets the group when the
  // current user is no longer listed. Returns the refreshed record.
  Result<group> retrieveGroupInfo(const contact& groupContact);

  // Test hooks: replace the lock-retry pause; put a double in place of the
  // API client (the session then has no snapshot and is always cleared).
  void setLockRetryWait(std::function<void()> wait) { lockRetryWait_ = std::move(wait); }
  void setApiClient(std::unique_ptr<tovanApiClientInterface> client);

  // ---- encryption sessions (sdk/sessions/) ----
  // A session from its serialised text, attached to this instance. The id
  // must be a canonical UUID ("INVALID_UUID"); no lock, no state check, no
  // request, no cache.
  Result<std::shared_ptr<EncryptionSession>> DeserializeEncryptionSession(std::string_view serialized);
  // Writes the session-cache store after a change made by the caller; the
  // writes of concurrent callers coalesce (utils::GroupCommit): the call
  // returns once a write that holds its change is durable, with its status.
  Status commitEncryptionSessions();
  // Cache-store writes made by commitEncryptionSessions so far.
  std::uint64_t encryptionSessionsWrites() const { return encryptionSessionsCommit_.Writes(); }

  // Public: a new session for users and groups (each with rights, or the
  // server's defaults): contacts refreshed in bulk, a fresh key wrapped for
  // every device, one creation request; the key cached (and the cache store
  // written) when useCache is set and the current user is a recipient.
  // "INVALID_UUID_SLICE", "NOT_UNIQUE", "UNKNOWN_USER_ID",
  // "ErrorFailedCreated", "ErrorAddKeySerializer", server and database errors.
  Result<std::shared_ptr<EncryptionSession>> CreateEncryptionSession(const std::vector<RecipientWithRights>& recipients,
                                                                     bool useCache, const std::string& metadata);
  // The key wrapped for every device of the refreshed recipients (input ids
  // checked as UUIDs and unique, their contact locks held for the refresh).
  Result<encryptMessageKeyOutput> encryptMessageKey(const symmetric_key::SymKey& key,
                                                    const std::vector<std::string>& recipientIds);

  // Public: the session `sessionId` through a group (lookupGroupKey), a proxy
  // session (lookupProxyKey) or wrapped for this device, in that order. With
  // useCache, the id is locked in the session-id lock group for the call, a
  // cached key is returned without a request (FromCache set), and a fetched
  // key is cached and the cache store written.
  Result<std::shared_ptr<EncryptionSession>> RetrieveEncryptionSession(const std::string& sessionId, bool useCache,
                                                                       bool lookupProxyKey, bool lookupGroupKey);
  // The same for the session id read from a message envelope, an encrypted
  // file on disk or in memory (the parse error, if any, comes first).
  Result<std::shared_ptr<EncryptionSession>> RetrieveEncryptionSessionFromMessage(std::string_view message,
                                                                                  bool useCache, bool lookupProxyKey,
                                                                                  bool lookupGroupKey);
  Result<std::shared_ptr<EncryptionSession>> RetrieveEncryptionSessionFromFile(const std::string& path, bool useCache,
                                                                               bool lookupProxyKey,
                                                                               bool lookupGroupKey);
  Result<std::shared_ptr<EncryptionSession>> RetrieveEncryptionSessionFromBytes(ByteView data, bool useCache,
                                                                                bool lookupProxyKey,
                                                                                bool lookupGroupKey);
  // Public: many sessions with at most one request, in the order of the ids.
  // Only the ids asked for are opened, cached and returned. A repeated id is
  // locked, looked up and fetched once, and fills every slot it names.
  Result<std::vector<std::shared_ptr<EncryptionSession>>> RetrieveMultipleEncryptionSessions(
      const std::vector<std::string>& sessionIds, bool useCache, bool lookupProxyKey, bool lookupGroupKey);
  // The key of a group token: the group refreshed (under its contact lock)
  // when unknown or when forced; one forced refresh when no stored group key
  // opens the token.
  Result<symmetric_key::SymKey> decryptMessageKeyWithGroup(const std::string& groupId, const tokenRetrieved& token,
                                                           bool forceRefresh);

 private:
  utils::GroupCommit encryptionSessionsCommit_;
  // ---- end of encryption sessions

 public:
  // ---- sharing: retrieval by two-man-rule access (sdk/sessions/tmr_access.cpp) ----
  // The session `sessionId` through a two-man-rule access: the accesses that
  // the factor token `tmrJWT` opens are listed page by page (filtered by the
  // session id and the optional filters) and the first one that
  // `overEncryptionKey` (64 bytes) opens gives the key; flow 6. Only accesses
  // listed for `sessionId` itself are considered: any other is skipped and
  // never opened. With useCache the id's lock is held for the call, a cached
  // key is returned without a request (FromCache true, its cached flow) and a
  // key retrieved is cached (and the cache store written). Holds the
  // current-device lock shared. Errors: "SDK_CLOSED", "REQUIRE_ACCOUNT",
  // "RETRIEVE_ENCRYPTION_SESSION_INVALID_MESSAGE_ID",
  // "SYMKEY_DECODE_INVALID_LENGTH", "TMR_ACCESS_NOT_FOUND",
  // "MULTIPLE_TMR_ACCESS_FOUND" (several on a page without tryIfMultiple),
  // "TMR_ACCESS_CANNOT_DECRYPT_ON_RETRIEVE", server errors.
  Result<std::shared_ptr<EncryptionSession>> RetrieveEncryptionSessionByTmr(
      const std::string& tmrJWT, const std::string& sessionId, ByteView overEncryptionKey,
      const std::optional<TmrAccessesRetrievalFilters>& filters, bool tryIfMultiple, bool useCache);
  // The key of the first access of `filters.SessionId` that `overEncryptionKey`
  // opens (no lock of its own).
  Result<symmetric_key::SymKey> retrieveKeyByTmr(const std::string& tmrJWT,
                                                 const symmetric_key::SymKey& overEncryptionKey,
                                                 const TmrAccessesConvertFilters& filters, bool tryIfMultiple);
  // ---- end of sharing

 private:
  friend Result<std::shared_ptr<State>> Initialize(InitializeOptions& options);

  std::unique_ptr<tovanApiClientInterface> apiClient_;
  api_helper::ApiClient* transport_;  // inside apiClient_, when it is the real client
  sdk::storage storage_;
  stateLocks locks_;
  InitializeOptions options_;
  std::shared_ptr<spdlog::logger> logger_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> closing_{false};  // Close has begun: new operations fail "SDK_CLOSED"
  std::function<void()> lockRetryWait_;
};

// Two RSA keys of `bits` generated in parallel: (encryption key, signing key).
// Both generations are always waited for; the first one's error wins.
Result<std::pair<asymkey::PrivateKey, asymkey::PrivateKey>> generateKeyPair(int bits);
// One generation, the body of a task of generateKeyPair.
Result<asymkey::PrivateKey> generateKey(int bits);

// The session id of an encrypted file (on disk or in memory) or message.
Result<std::string> ParseSessionIdFromFile(const std::string& path);
Result<std::string> ParseSessionIdFromBytes(ByteView data);
// The "sessionId" member of a message envelope (empty when absent).
Result<std::string> ParseSessionIdFromMessage(std::string_view message);

}  // namespace morva::sdk
