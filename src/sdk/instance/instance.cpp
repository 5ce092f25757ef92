// Start-up, closing and the state check of an SDK instance.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <system_error>
#include <thread>

#include "sdk/common/errors.hpp"
#include "sdk/storage/file_storage.hpp"
#include "sdk/storage/pending_keys.hpp"
#include "sdk/instance/state.hpp"
#include "utils/json.hpp"
#include "utils/mutex_group.hpp"
#include "utils/validators.hpp"

namespace morva::sdk {

namespace {

constexpr int kDefaultKeySize = 4096;

std::string describeDatabase(const sdk::Database* db) {
  if (db == nullptr) return "none";
  if (const auto* file = dynamic_cast<const FileStorage*>(db)) return "FileStorage{DatabaseDir: " + file->DatabaseDir + "}";
  if (dynamic_cast<const MemoryStorage*>(db) != nullptr) return "MemoryStorage";
  return "Database";
}

// Closes a database that Initialize had initialised before failing; the
// start-up error is what the caller gets.
void closeAfterFailedStart(const std::shared_ptr<spdlog::logger>& logger, sdk::Database& db) {
  if (auto st = db.close(); !st) {
    LogFields(logger, spdlog::level::debug, "Initialize: closing the database after a failed start failed",
              {{"error", st.error().Text()}});
  }
}

// A renewal left pending by a lost answer or a failed write is made current
// when the stored own chain already holds its keys. Whether the server has
// them otherwise is learnt at the first login or the next account call.
void settleStoredRenewal(State& state) {
  const currentDevice device = state.store().currentDevice.get();
  if (!hasPendingKeys(device)) return;
  const std::shared_ptr<const contact> own = state.store().contacts.snapshot(device.UserId);
  if (!own) return;
  state.keepCurrentDevice("Initialize", "the settled renewal", [&](currentDevice& d) {
    const ChainKeysSeen seen = readChainKeys(d, *own);
    if (seen.Keys != ChainKeys::Pending) return false;
    promotePendingKeys(d, seen.ExpireAt);
    return true;
  });
}

// Groups whose creation a call left unknown, at open. One whose chain start
// the stored contacts hold (a refresh of the group brought it) is started
// now, and one started in an earlier run whose group a failed write kept
// off the disk is stored again: each is stored under its ids' contact locks
// and written, and drops its keys once both stores are written (until then it
// keeps them). An entry without its keys waits for a retry, and leaves when
// its group is no longer stored (this device left it since). One whose id
// names something else here leaves. Otherwise the next group call asks the
// server.
void settleStoredGroups(State& state) {
  const std::vector<pendingGroup> pending = state.store().currentDevice.get().PendingGroups;
  if (pending.empty()) return;
  pendingGroupSettlement settled;
  bool added = false;
  for (const pendingGroup& p : pending) {
    // Renewals wait for their group's next refresh, creations whose first
    // answer was lost for a retry.
    if (!pendingCreation(p)) continue;
    const std::string key = pendingEntryKey(p);
    if (!holdsGroupKeys(p)) {
      if (groupLeftSince(state.store(), p)) {
        LogFields(state.logger(), spdlog::level::info,
                  "Initialize: a created group is dropped: it is no longer stored here", {{"groupId", p.Group.Id}});
        settled.Leaving.insert(key);
      }
      continue;
    }
    if (!p.Started) {
      const std::shared_ptr<const contact> stored = state.store().contacts.snapshot(p.Group.Id);
      if (!stored || !chainStartsWithCreation(*stored, p)) continue;
    }
    Result<bool> kept = [&] {
      utils::MutexGroupGuard idLocks(state.locks().contactsLockGroup, {p.Group.Id, p.Group.DeviceId});
      return storeCreatedGroup(state.store(), p, state.groupStoreHook());
    }();
    if (!kept) {
      LogFields(state.logger(), spdlog::level::warn,
                "Initialize: a created group is dropped: its id names something else here",
                {{"groupId", p.Group.Id}, {"error", kept.error().Text()}});
      settled.Leaving.insert(key);
      continue;
    }
    added = added || *kept;
    settled.Started.insert(key);
    settled.Stored.insert(key);
  }
  // A record not added here was read from the disk at this open.
  if (added) {
    const Status groups = state.saveGroups();
    const Status contacts = state.saveContacts();
    state.keepAfterServerChange("Initialize", "the settled groups", groups);
    state.keepAfterServerChange("Initialize", "the settled groups' contacts", contacts);
    // Until its group is on disk, an entry keeps its keys.
    if (!groups || !contacts) settled.Stored.clear();
  }
  std::vector<std::string> bounded;
  state.keepCurrentDevice("Initialize", "the settled groups",
                          [&](currentDevice& d) {
                            return settlePendingGroupList(d, settled, bounded, state.locks().newKeyPairs);
                          });
  for (const std::string& id : bounded) {
    LogFields(state.logger(), spdlog::level::info,
              "Initialize: a created group that no retry claimed is no longer kept for one", {{"groupId", id}});
  }
}

}  // namespace

std::string RenderOptionsForLog(const InitializeOptions& options) {
  nlohmann::ordered_json j;
  j["ApiURL"] = options.ApiURL;
  j["Database"] = describeDatabase(options.Database.get());
  j["KeySize"] = options.KeySize;
  j["AppId"] = options.AppId;
  j["EncryptionSessionCacheTTL"] = options.EncryptionSessionCacheTTL.count();
  j["EncryptionSessionCacheCleanupInterval"] = options.EncryptionSessionCacheCleanupInterval.count();
  j["LogLevel"] = options.LogLevel;
  j["LogNoColor"] = options.LogNoColor;
  j["InstanceName"] = options.InstanceName;
  j["Platform"] = options.Platform;
  // Texts from the caller may hold invalid UTF-8: replace rather than throw.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Status validateOptions(const InitializeOptions& options) {
  if (!utils::IsUUID(options.AppId)) return Fail(ErrorInvalidAppId);
  if (options.KeySize != 4096 && options.KeySize != 2048 && options.KeySize != 1024) return Fail(ErrorInvalidKeySize);
  if (options.Platform.empty()) return Fail(ErrorPlatformRequired);
  if (!options.Database) return Fail(ErrorDatabaseRequired);
  return Ok();
}

Result<std::shared_ptr<State>> Initialize(InitializeOptions& options) {
  if (options.KeySize == 0) options.KeySize = kDefaultKeySize;
  MORVA_TRY(validateOptions(options));
  if (!options.LogWriter) options.LogWriter = StdoutWriter();

  SetTimeFieldFormatUnixMs();
  LoggerOptions logOptions{.Writer = options.LogWriter, .NoColor = options.LogNoColor, .Level = options.LogLevel};
  if (!options.InstanceName.empty()) logOptions.Fields.push_back({"instance", options.InstanceName});
  std::shared_ptr<spdlog::logger> logger = NewLogger(logOptions);

  LogDebug(logger, "Initialize new instance...");
  if (TraceOn(logger)) LogTrace(logger, "Init options", {{"opts", RenderOptionsForLog(options)}});

  if (options.EncryptionSessionCacheCleanupInterval.count() == 0) {
    options.EncryptionSessionCacheCleanupInterval =
        std::max<std::chrono::nanoseconds>(options.EncryptionSessionCacheTTL, kMinCacheCleanupInterval);
  }

  sdk::Database& db = *options.Database;
  MORVA_TRY(db.initialize());

  // From here on a failure closes the database again, so that its lock file
  // does not stay held by a start that returned no instance.
  auto started = [&]() -> Result<std::shared_ptr<State>> {
    std::vector<api_helper::Header> headers = {
        {"X-MORVA-APP-ID", options.AppId},
        {"X-MORVA-VERSION", fmt::format("zephkit/{}/{}", options.Platform, kSdkVersion)},
    };
    std::unique_ptr<api_helper::ApiClient> transport =
        api_helper::NewApiClient(options.ApiURL, std::move(headers), WithField(logger, "component", "tovanApiClient"));
    api_helper::ApiClient* transportPtr = transport.get();
    auto client = std::make_unique<tovanApiClient>(std::move(transport));

    auto state = std::make_shared<State>(State::Passkey{}, options, logger, std::move(client), transportPtr);
    sdk::storage& s = state->storage_;
    MORVA_TRY(db.readCurrentDevice(s.currentDevice));
    MORVA_TRY(db.readContacts(s.contacts));
    MORVA_TRY(db.readGroups(s.groups));
    MORVA_TRY(db.readConnectors(s.connectors));
    MORVA_TRY(db.readEncryptionSessions(s.encryptionSessionsCache));
    settleStoredRenewal(*state);
    settleStoredGroups(*state);

    s.encryptionSessionsCache.setTTL(options.EncryptionSessionCacheTTL);
    MORVA_TRY(s.encryptionSessionsCache.startCleanupInterval(options.EncryptionSessionCacheCleanupInterval));
    return state;
  }();
  if (!started) closeAfterFailedStart(logger, db);
  return started;
}

State::State(Passkey, InitializeOptions options, std::shared_ptr<spdlog::logger> logger,
             std::unique_ptr<tovanApiClientInterface> apiClient, api_helper::ApiClient* transport)
    : apiClient_(std::move(apiClient)),
      transport_(transport),
      options_(std::move(options)),
      logger_(std::move(logger)),
      lockRetryWait_([] { std::this_thread::sleep_for(std::chrono::seconds(1)); }) {}

State::~State() { storage_.encryptionSessionsCache.stopCleanupInterval(); }

Status State::Close() {
  if (closed()) {
    LogDebug(logger_, "Already closed");
    return Ok();
  }
  // Before the lock: operations already inside see the flag at their next
  // state check, their requests stop, their pauses end (pauseUnlessClosing),
  // and the lock is not waited for behind a request or a wait that may be long.
  {
    std::lock_guard guard(closingMu_);
    closing_.store(true, std::memory_order_release);
  }
  closingCv_.notify_all();
  if (transport_ != nullptr) transport_->Abort();
  std::unique_lock lock(locks_.currentDeviceLock);
  if (closed()) {
    LogDebug(logger_, "Already closed after lock");
    return Ok();
  }
  LogDebug(logger_, "Closing...");
  storage_.encryptionSessionsCache.stopCleanupInterval();
  if (auto st = options_.Database->close(); !st) {
    if (transport_ != nullptr) transport_->Resume();
    closing_.store(false, std::memory_order_release);
    return Forward(st.error());
  }
  closed_.store(true, std::memory_order_release);
  LogInfo(logger_, "Closed");
  return Ok();
}

Status State::checkSdkState(bool requireAccount) const {
  if (closed() || closing_.load(std::memory_order_acquire)) return Fail(ErrorSdkClosed);
  const bool hasAccount = !currentUserId().empty();
  if (!hasAccount && requireAccount) return Fail(ErrorRequireAccount);
  if (hasAccount && !requireAccount) return Fail(ErrorRequireNoAccount);
  return Ok();
}

Result<State::SharedHold> State::openOperation(bool requireAccount) {
  SharedHold hold(locks_.currentDeviceLock);
  MORVA_TRY(checkSdkState(requireAccount));
  return hold;
}

Result<State::ExclusiveHold> State::openExclusiveOperation(bool requireAccount) {
  ExclusiveHold hold(locks_.currentDeviceLock);
  MORVA_TRY(checkSdkState(requireAccount));
  return hold;
}

void State::keepAfterServerChange(std::string_view operation, std::string_view what, const Status& written,
                                  std::vector<LogField> fields) {
  if (written) return;
  fields.push_back({"error", written.error().Text()});
  LogFields(logger_, spdlog::level::warn, fmt::format("{}: {} could not be written", operation, what), fields);
}

bool State::keepCurrentDevice(std::string_view operation, std::string_view what, const CurrentDeviceChange& change) {
  std::lock_guard guard(locks_.currentDeviceChangeLock);
  currentDevice device = storage_.currentDevice.get();
  if (!change(device)) return false;
  storage_.currentDevice.set(std::move(device));
  keepAfterServerChange(operation, what, saveCurrentDevice());
  return true;
}

Status State::storeCurrentDevice(const CurrentDeviceChange& change) {
  std::lock_guard guard(locks_.currentDeviceChangeLock);
  currentDevice before = storage_.currentDevice.get();
  currentDevice device = before;
  if (!change(device)) return Ok();
  storage_.currentDevice.set(std::move(device));
  if (auto written = saveCurrentDevice(); !written) {
    storage_.currentDevice.set(std::move(before));
    return Forward(written.error());
  }
  return Ok();
}

Status State::checkExclusive(const ExclusiveHold& hold) const {
  if (!hold.owns_lock() || hold.mutex() != &locks_.currentDeviceLock) {
    return Fail(Error::Plain("the current device is replaced only under the current-device lock held exclusively"));
  }
  return Ok();
}

Status State::replaceCurrentDevice(const ExclusiveHold& hold, currentDevice device) {
  MORVA_TRY(checkExclusive(hold));
  std::lock_guard guard(locks_.currentDeviceChangeLock);
  storage_.currentDevice.set(std::move(device));
  return Ok();
}

Status State::writeCurrentDevice(const ExclusiveHold& hold) {
  MORVA_TRY(checkExclusive(hold));
  std::lock_guard guard(locks_.currentDeviceChangeLock);
  return saveCurrentDevice();
}

Status State::saveCurrentDevice() {
  MORVA_TRY(options_.Database->writeCurrentDevice(storage_.currentDevice));
  return Ok();
}
namespace {
// The batch open on this thread, if any.
thread_local StoreWriteBatch* tBatch = nullptr;
}  // namespace

StoreWriteBatch::StoreWriteBatch(State& state) : state_(state) {
  if (tBatch != nullptr && &tBatch->state_ == &state) return;  // joins it
  outer_ = tBatch;
  tBatch = this;
  open_ = true;
}

StoreWriteBatch::~StoreWriteBatch() { (void)Flush(); }

Status StoreWriteBatch::Flush() {
  if (!open_) return Ok();
  open_ = false;
  tBatch = outer_;
  Status st = Ok();
  if (contacts_) st = state_.saveContacts();
  if (groups_) {
    Status g = state_.saveGroups();
    if (st) st = std::move(g);
  }
  contacts_ = groups_ = false;
  return st;
}

Status State::saveContacts() {
  if (tBatch != nullptr && &tBatch->state_ == this) {
    tBatch->contacts_ = true;
    return Ok();
  }
  MORVA_TRY(options_.Database->writeContacts(storage_.contacts));
  return Ok();
}
Status State::saveConnectors() {
  MORVA_TRY(options_.Database->writeConnectors(storage_.connectors));
  return Ok();
}
Status State::saveGroups() {
  if (tBatch != nullptr && &tBatch->state_ == this) {
    tBatch->groups_ = true;
    return Ok();
  }
  MORVA_TRY(options_.Database->writeGroups(storage_.groups));
  return Ok();
}
Status State::saveEncryptionSessions() {
  MORVA_TRY(options_.Database->writeEncryptionSessions(storage_.encryptionSessionsCache));
  return Ok();
}

Status State::pauseUnlessClosing(std::chrono::nanoseconds d) {
  // Waited in steps of at most an hour: a caller's duration may be close to
  // the clock's limit, and now() plus it would overflow.
  constexpr std::chrono::nanoseconds kStep = std::chrono::hours(1);
  std::unique_lock guard(closingMu_);
  while (d.count() > 0 && !closing()) {
    const auto step = std::min(d, kStep);
    const auto start = std::chrono::steady_clock::now();
    closingCv_.wait_for(guard, step, [this] { return closing(); });
    d -= std::max(step, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start));
  }
  if (closing()) return Fail(ErrorSdkClosed);
  return Ok();
}

void State::lockRetryWait() const {
  if (lockRetryWait_) lockRetryWait_();
}

void State::setApiClient(std::unique_ptr<tovanApiClientInterface> client) {
  auto* real = dynamic_cast<tovanApiClient*>(client.get());
  transport_ = real != nullptr ? &real->transport() : nullptr;
  apiClient_ = std::move(client);
}

// ------------------------------------------------------------ key pairs

Result<asymkey::PrivateKey> generateKey(const State& state) {
  // A 4096-bit key takes seconds: a Close must not wait for it.
  auto key = asymkey::Generate(state.options().KeySize, [&state] { return state.closing(); });
  if (!key && state.closing()) return Fail(ErrorSdkClosed);
  return key;
}

Result<std::pair<asymkey::PrivateKey, asymkey::PrivateKey>> generateKeyPair(const State& state) {
  std::optional<std::future<Result<asymkey::PrivateKey>>> first;
  try {
    first = std::async(std::launch::async, generateKey, std::cref(state));
  } catch (const std::system_error&) {
    // No thread could be started: generate both here, one after the other.
  }
  Result<asymkey::PrivateKey> second = generateKey(state);
  Result<asymkey::PrivateKey> firstKey = first ? first->get() : generateKey(state);
  if (!firstKey) return Forward(firstKey.error());
  if (!second) return Forward(second.error());
  return std::make_pair(std::move(*firstKey), std::move(*second));
}

}  // namespace morva::sdk
