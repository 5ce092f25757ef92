// The session-key cache: session id -> key, retrieval details and the time
// the entry was made, with a time to live (TTL) and a periodic clean-up.
//
// The TTL decides everything:
//   0        the cache is off: Set does nothing, get finds nothing, clean
//            removes every entry;
//   below 0  nothing expires: Set stores, get returns any entry, clean keeps all;
//   above 0  get returns an entry while now is before date + TTL and removes
//            it otherwise; clean removes the entries for which now is after
//            date + TTL (at exactly date + TTL get treats an entry as
//            expired while clean keeps it).
// date + TTL saturates instead of wrapping around.
//
// The periodic clean-up is a task of the process-wide timer (one thread for
// every cache in the process): every interval after the previous clean-up
// ended, clean. Stopping it (stopCleanupInterval, or the destructor) waits
// for a clean-up in progress; no clean-up runs after that.
// Neither get nor clean writes the cache to the database: the callers of Set
// and del do.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>

#include "sdk/storage/models.hpp"
#include "sdk/storage/stores_map.hpp"
#include "sdk/common/time.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/errors.hpp"
#include "utils/periodic.hpp"

namespace morva::sdk {

class encryptionSessionCache : public lockedMap<encryptionSessionCacheEntry> {
 public:
  // `now` is the clock of entry dates and expiry; empty means Time::Now.
  explicit encryptionSessionCache(TimeSource now = {});
  ~encryptionSessionCache();

  void setTTL(std::chrono::nanoseconds ttl) { ttl_.store(ttl.count()); }
  std::chrono::nanoseconds cacheTTL() const { return std::chrono::nanoseconds(ttl_.load()); }
  // The interval last given to startCleanupInterval.
  std::chrono::nanoseconds cacheCleanupInterval() const;

  // Caches a key under the session id, replacing any previous entry.
  void Set(const std::string& sessionId, const symmetric_key::SymKey& key,
           const EncryptionSessionRetrievalDetails& details);
  // The cached key with its details (FromCache set), none, or the decoding
  // error of a stored key text (the entry then stays).
  Result<std::optional<encryptionSessionFromCache>> get(const std::string& sessionId);
  // Removes the entry (delete is a keyword).
  void del(const std::string& sessionId);
  // Removes the expired entries.
  void clean();

  // Records the interval, stops a timer already running and starts the
  // periodic clean-up: every `interval`, clean. An interval of 0 or below
  // arms nothing. Fails only when the shared timer thread cannot be started.
  Status startCleanupInterval(std::chrono::nanoseconds interval);
  // Stops the periodic clean-up and waits for a clean-up in progress.
  // Returns whether a timer was armed. Must not be called from a clean-up.
  bool stopCleanupInterval();
  bool cleanupArmed() const;

 private:
  Time now() const { return now_ ? now_() : Time::Now(); }

  TimeSource now_;
  std::atomic<std::int64_t> ttl_{0};

  std::mutex controlMu_;  // serialises start and stop
  std::atomic<std::int64_t> interval_{0};
  // Last member: disarmed (waiting for a clean-up in progress) before the
  // rest goes.
  utils::PeriodicTask cleanup_;
};

}  // namespace morva::sdk
