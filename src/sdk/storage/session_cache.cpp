#include "sdk/storage/session_cache.hpp"

#include <openssl/crypto.h>

#include <exception>
#include <utility>

#include "sdk/storage/models_json.hpp"
#include "utils/encoding.hpp"

namespace morva::sdk {

encryptionSessionCache::encryptionSessionCache(TimeSource now) : now_(std::move(now)) {}

encryptionSessionCache::~encryptionSessionCache() {
  std::lock_guard control(controlMu_);
  stopLocked();
}

std::chrono::nanoseconds encryptionSessionCache::cacheCleanupInterval() const {
  std::lock_guard lock(timerMu_);
  return interval_;
}

void encryptionSessionCache::Set(const std::string& sessionId, const symmetric_key::SymKey& key,
                                 const EncryptionSessionRetrievalDetails& details) {
  if (cacheTTL().count() == 0) return;
  encryptionSessionCacheEntry entry;
  {
    const SecureBytes encoded = key.Encode();
    std::string b64 = utils::Base64Encode(encoded);
    entry.B64SerializedSymKey.assign(b64.data(), b64.size());
    OPENSSL_cleanse(b64.data(), b64.size());
  }
  entry.SerializationDate = now();
  entry.RetrievalDetails = details;
  // Made once here, joined into every later write of the store. Without it
  // (a time that cannot be written) the store writer reports the error.
  if (auto text = CacheEntryText(entry)) entry.Text = std::move(*text);
  put(sessionId, std::move(entry));
}

Result<std::optional<encryptionSessionFromCache>> encryptionSessionCache::get(const std::string& sessionId) {
  const auto ttl = cacheTTL();
  if (ttl.count() == 0) return std::nullopt;
  std::optional<encryptionSessionCacheEntry> entry = find(sessionId);
  if (!entry) return std::nullopt;
  if (ttl.count() > 0 && !now().Before(entry->SerializationDate.Add(ttl))) {
    del(sessionId);
    return std::nullopt;
  }
  auto raw = utils::Base64Decode(std::string_view(entry->B64SerializedSymKey.data(), entry->B64SerializedSymKey.size()));
  if (!raw) return Forward(raw.error());
  auto key = symmetric_key::Decode(*raw);
  OPENSSL_cleanse(raw->data(), raw->size());
  if (!key) return Forward(key.error());
  encryptionSessionFromCache hit{std::move(*key), std::move(entry->RetrievalDetails)};
  hit.RetrievalDetails.FromCache = true;
  return hit;
}

void encryptionSessionCache::del(const std::string& sessionId) { erase(sessionId); }

void encryptionSessionCache::clean() {
  const auto ttl = cacheTTL();
  if (ttl.count() < 0) return;
  withExclusive([&](Map& items) {
    if (ttl.count() == 0) {
      items.clear();
      return;
    }
    const Time t = now();
    std::erase_if(items, [&](const auto& kv) { return t.After(kv.second.SerializationDate.Add(ttl)); });
  });
}

Status encryptionSessionCache::startCleanupInterval(std::chrono::nanoseconds interval) {
  std::lock_guard control(controlMu_);
  stopLocked();
  {
    std::lock_guard lock(timerMu_);
    interval_ = interval;
    if (interval.count() <= 0) return Ok();
    stopped_ = false;
  }
  try {
    timer_ = std::thread([this] { timerLoop(); });
  } catch (const std::exception& e) {
    std::lock_guard lock(timerMu_);
    stopped_ = true;
    return Fail(Error::Plain(std::string("cannot start the cache clean-up timer: ") + e.what()));
  }
  return Ok();
}

bool encryptionSessionCache::stopCleanupInterval() {
  std::lock_guard control(controlMu_);
  return stopLocked();
}

bool encryptionSessionCache::cleanupArmed() const {
  std::lock_guard lock(timerMu_);
  return !stopped_;
}

bool encryptionSessionCache::stopLocked() {
  bool armed = false;
  {
    std::lock_guard lock(timerMu_);
    armed = !stopped_;
    stopped_ = true;
  }
  timerCv_.notify_all();
  if (timer_.joinable()) timer_.join();
  return armed;
}

void encryptionSessionCache::timerLoop() {
  std::unique_lock lock(timerMu_);
  for (;;) {
    // Checked before every (re-)arming, under the lock that stop takes.
    if (stopped_) return;
    const auto start = std::chrono::steady_clock::now();
    const auto room = std::chrono::steady_clock::time_point::max() - start;
    if (interval_ >= room) {
      // Beyond the clock's range: nothing but a stop ends the wait.
      timerCv_.wait(lock, [this] { return stopped_; });
      return;
    }
    const auto deadline = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(interval_);
    if (timerCv_.wait_until(lock, deadline, [this] { return stopped_; })) return;
    lock.unlock();
    clean();
    lock.lock();
  }
}

}  // namespace morva::sdk
