// The SDK instance: options, locks, stores, the Tovan API client, the logger,
// start-up (`Initialize`), the state check and `Close`: what every topic
// shares. A topic's operations are free functions over `State&` declared in
// src/sdk/<topic>/<topic>.hpp (accounts, contacts, keys, sessions, ...).
//
// An instance is open from the moment Initialize returns it until Close
// succeeds; then it is closed for good. It may be used from several threads:
//  - currentDeviceLock: taken exclusively by Close, account creation and
//    identity import; taken shared, once, for the whole run of every other
//    public operation that needs it. What such an operation calls runs under
//    that hold and never takes it again (std::shared_mutex is not re-entrant).
//  - loginLock: one login at a time (sdk/instance/login.cpp).
//  - contactsLockGroup / cacheLockGroup: per-id locks, several ids taken in
//    ascending order in one call.
//  - currentDeviceChangeLock: every read-modify-write of the current-device
//    record (keepCurrentDevice, storeCurrentDevice).
// Lock order: current-device lock, per-id locks, login lock, the current
// device's change lock, a store's own lock, a database file lock.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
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
#include "sdk/api/api_client.hpp"
#include "sdk/storage/database.hpp"
#include "sdk/storage/held_keys.hpp"
#include "sdk/common/logger.hpp"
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
  // Held by every read-modify-write of the current-device record
  // (State::keepCurrentDevice, State::storeCurrentDevice), after the login
  // lock and before any store's own lock.
  std::mutex currentDeviceChangeLock;
  // The caller's key pairs that running operations bring in
  // (reserveNewKeyPair): held from their check until the operation ends.
  keysInFlight newKeyPairs;
};

// The session a request was sent with (session id, CSRF token), for telling
// whether another thread replaced it meanwhile.
using SessionSnapshot = std::optional<std::pair<std::string, std::string>>;

class State;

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
  // True from the moment a Close begins until it fails or the instance is
  // closed for good: long operations stop at their next pause and fail with
  // "SDK_CLOSED" instead of keeping Close waiting for the current-device lock.
  bool closing() const { return closing_.load(std::memory_order_acquire) || closed(); }
  // Sleeps `d` (nothing when not positive) unless a Close begins meanwhile;
  // returns "SDK_CLOSED" then, at once.
  Status pauseUnlessClosing(std::chrono::nanoseconds d);

  // "SDK_CLOSED"; then "REQUIRE_ACCOUNT" when an account is required and
  // none exists, "REQUIRE_NO_ACCOUNT" when one exists and none is allowed.
  Status checkSdkState(bool requireAccount) const;

  // How every public operation opens: the current-device lock, held for the
  // whole call through the returned hold, then the state check above (so a
  // Close that got in first is seen). Operations that install or replace
  // the account take it exclusively.
  using SharedHold = std::shared_lock<utils::WriterFirstSharedMutex>;
  using ExclusiveHold = std::unique_lock<utils::WriterFirstSharedMutex>;
  Result<SharedHold> openOperation(bool requireAccount = true);
  Result<ExclusiveHold> openExclusiveOperation(bool requireAccount);

  // After the server applied a change, the local write that records it
  // (`written`, the result of a save) may fail: the failure is logged, never
  // returned in place of the server's success (the caller would repeat a
  // change that is done); what changed stays in memory and goes with the
  // store's next write. `what` names the store ("the contacts store").
  void keepAfterServerChange(std::string_view operation, std::string_view what, const Status& written,
                             std::vector<LogField> fields = {});
  // The one way to change the current-device record once it holds an
  // account. Under the current-device change lock, `change` edits a copy of
  // the record as it is now and says whether it changed it; a changed copy
  // replaces the record and is written. `change` makes no request and takes
  // no lock but a store's own: an operation makes its requests first, then
  // changes only what it owns. So no change undoes another made meanwhile (a
  // login that settled a renewal, a group creation settled on another
  // thread). Both return once the write is done.
  using CurrentDeviceChange = std::function<bool(currentDevice&)>;
  // For what follows a change the server applied: a failed write is kept as
  // above ("<operation>: <what> could not be written"), and the record in
  // memory is what the next write of the device carries (and what a later
  // call settles again against the server if the process ends first).
  // Whether the record changed.
  bool keepCurrentDevice(std::string_view operation, std::string_view what, const CurrentDeviceChange& change);
  // For what must be durable before the server can learn it (a renewal's
  // keys, a new device's identity): a failed write puts the record back as
  // it was and is returned.
  Status storeCurrentDevice(const CurrentDeviceChange& change);
  // Account creation and identity import replace the whole record, in memory
  // (replaceCurrentDevice) and on disk (writeCurrentDevice). `hold` must be
  // this instance's current-device lock held exclusively: no other operation
  // runs, so no change of theirs is lost. Without it, nothing is done and a
  // plain error says so.
  Status replaceCurrentDevice(const ExclusiveHold& hold, currentDevice device);
  Status writeCurrentDevice(const ExclusiveHold& hold);

  // Opens a server session for the current device (sdk/instance/login.cpp).
  // Does nothing when a session is held. An empty challenge fetches one.
  Status login(std::string_view challenge);

  // The pieces of the instance.
  tovanApiClientInterface& apiClient() { return *apiClient_; }
  sdk::storage& store() { return storage_; }
  const sdk::storage& store() const { return storage_; }
  stateLocks& locks() { return locks_; }
  const InitializeOptions& options() const { return options_; }
  const std::shared_ptr<spdlog::logger>& logger() const { return logger_; }

  // Each writes one store to the database (contacts and groups: at the end
  // of the thread's StoreWriteBatch when one is open). The current device's
  // is written by the ways of changing it above.
  Status saveContacts();
  Status saveConnectors();
  Status saveGroups();
  Status saveEncryptionSessions();

  // Session helpers of the server-call wrappers (sdk/instance/wrappers.hpp).
  bool hasSession() const { return apiClient_->isAuthenticated(); }
  SessionSnapshot sessionSnapshot() const;
  // Empties the session unless it was replaced since `sent` was taken
  // (checked under the login lock, so a concurrent login is never undone).
  void clearSessionIf(const SessionSnapshot& sent);
  // The current device's user id (empty without an account).
  std::string currentUserId() const { return storage_.currentDevice.get().UserId; }

  // The 1-second pause of the lock-retry wrapper.
  void lockRetryWait() const;

  // Test hooks: replace the lock-retry pause; put a double in place of the
  // API client (the session then has no snapshot and is always cleared).
  void setLockRetryWait(std::function<void()> wait) { lockRetryWait_ = std::move(wait); }
  void setApiClient(std::unique_ptr<tovanApiClientInterface> client);
  // Test hook, set before the calls it watches: runs in a created group's
  // store step, between its checks and the storing of its records
  // (storeCreatedGroup), with the step's locks held.
  void setGroupStoreHook(std::function<void()> hook) { groupStoreHook_ = std::move(hook); }
  const std::function<void()>& groupStoreHook() const { return groupStoreHook_; }

  // Writes the session-cache store after a change made by the caller; the
  // writes of concurrent callers coalesce (utils::GroupCommit): the call
  // returns once a write that holds its change is durable, with its status
  // (sdk/sessions/cache.cpp).
  Status commitEncryptionSessions();
  // Cache-store writes made by commitEncryptionSessions so far.
  std::uint64_t encryptionSessionsWrites() const { return encryptionSessionsCommit_.Writes(); }

 private:
  Status saveCurrentDevice();
  Status checkExclusive(const ExclusiveHold& hold) const;

  utils::GroupCommit encryptionSessionsCommit_;

  friend Result<std::shared_ptr<State>> Initialize(InitializeOptions& options);

  std::unique_ptr<tovanApiClientInterface> apiClient_;
  api_helper::ApiClient* transport_;  // inside apiClient_, when it is the real client
  sdk::storage storage_;
  stateLocks locks_;
  InitializeOptions options_;
  std::shared_ptr<spdlog::logger> logger_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> closing_{false};  // Close has begun: new operations fail "SDK_CLOSED"
  std::mutex closingMu_;               // with closingCv_: wakes pauseUnlessClosing
  std::condition_variable closingCv_;
  std::function<void()> lockRetryWait_;
  std::function<void()> groupStoreHook_;
};

// Holds back the contacts and groups stores' writes that the calling
// thread's operation asks of `state` (State::saveContacts, saveGroups) until
// Flush, which writes each store that changed once: learning N users costs one
// write of each store instead of N. A batch made while another for the same
// instance is open on the thread joins it (its Flush writes nothing).
//
// Until the flush a crash loses what the operation learned. That is only a
// copy of the server's state (chains, devices, group keys and members), every
// piece of it checked again when stored: the next refresh finds it missing or
// stale and fetches and checks it again, as it does for users never seen.
class StoreWriteBatch {
 public:
  explicit StoreWriteBatch(State& state);
  // Flushes what is still held back (its errors are lost: call Flush).
  ~StoreWriteBatch();
  StoreWriteBatch(const StoreWriteBatch&) = delete;
  StoreWriteBatch& operator=(const StoreWriteBatch&) = delete;

  // Ends the batch and writes the stores asked for; the first error.
  Status Flush();

 private:
  friend class State;
  State& state_;
  StoreWriteBatch* outer_ = nullptr;  // the thread's batch before this one
  bool open_ = false;                 // false for a batch that joined another
  bool contacts_ = false;
  bool groups_ = false;
};

// Two RSA keys of the instance's key size generated in parallel: (encryption
// key, signing key). Both generations are always waited for; the first one's
// error wins. A Close that begins meanwhile ends both at once: "SDK_CLOSED".
Result<std::pair<asymkey::PrivateKey, asymkey::PrivateKey>> generateKeyPair(const State& state);
// One generation, the body of a task of generateKeyPair.
Result<asymkey::PrivateKey> generateKey(const State& state);


}  // namespace morva::sdk
