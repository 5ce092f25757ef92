/*
 * Keeps session keys in memory as Base64 text, with their retrieval details and creation time, and
 * expires them by the TTL both on read and in a periodic sweep. Set encodes the key, stamps it
 * with the injected clock and stores it. get checks the age, decodes the text back into a key and
 * marks the result as cached. The task built in the constructor runs clean on each tick; start and
 * stop arm and disarm it under controlMu_.
 */
#include "sdk/storage/session_cache.hpp"

#include <openssl/crypto.h>

#include <utility>

#include "sdk/storage/models_json.hpp"
#include "utils/encoding.hpp"

namespace morva::sdk {

encryptionSessionCache::encryptionSessionCache(TimeSource now)
    : now_(std::move(now)), cleanup_([this] {
        clean();
        return true;
      }) {}

encryptionSessionCache::~encryptionSessionCache() { cleanup_.Disarm(); }

std::chrono::nanoseconds encryptionSessionCache::cacheCleanupInterval() const {
  return std::chrono::nanoseconds(interval_.load());
}

void encryptionSessionCache::Set(const std::string& sessionId, const symmetric_key::SymKey& key,
                                 const EncryptionSessionRetrievalDetails& details) {
  // A zero TTL turns the cache off, so the key is never encoded or stored.
  if (cacheTTL().count() == 0) return;
  encryptionSessionCacheEntry entry;
  {
    const SecureBytes encoded = key.Encode();
    std::string b64 = utils::Base64Encode(encoded);
    entry.B64SerializedSymKey.assign(b64.data(), b64.size());
    // The Base64 copy holds key material, so it is wiped before the string frees its buffer at the
    // end of this scope.
    OPENSSL_cleanse(b64.data(), b64.size());
  }
  entry.SerializationDate = now();
  entry.RetrievalDetails = details;
  // Made once here, joined into every later write of the store. Without it
  // (a time that cannot be written) the store writer reports the error.
  if (auto text = CacheMemberText(sessionId, entry)) entry.Text = std::move(*text);
  put(sessionId, std::move(entry));
}

Result<std::optional<encryptionSessionFromCache>> encryptionSessionCache::get(const std::string& sessionId) {
  const auto ttl = cacheTTL();
  if (ttl.count() == 0) return std::nullopt;
  std::optional<encryptionSessionCacheEntry> entry = find(sessionId);
  if (!entry) return std::nullopt;
  // A negative TTL skips this check. With a TTL of 10 s and an entry made at 100 s, a read at 109
  // s returns it, but a read at exactly 110 s is not before 110 s and removes it.
  if (ttl.count() > 0 && !now().Before(entry->SerializationDate.Add(ttl))) {
    del(sessionId);
    return std::nullopt;
  }
  auto raw = utils::Base64Decode(std::string_view(entry->B64SerializedSymKey.data(), entry->B64SerializedSymKey.size()));
  if (!raw) return Forward(raw.error());
  auto key = symmetric_key::Decode(*raw);
  // The decoded bytes are wiped as soon as Decode has read them, whether or not it succeeded; on
  // an error the stored entry stays.
  OPENSSL_cleanse(raw->data(), raw->size());
  if (!key) return Forward(key.error());
  // The entry is a copy returned by find, so moving its details out leaves the stored entry
  // untouched.
  encryptionSessionFromCache hit{std::move(*key), std::move(entry->RetrievalDetails)};
  hit.RetrievalDetails.FromCache = true;
  return hit;
}

void encryptionSessionCache::del(const std::string& sessionId) { erase(sessionId); }

void encryptionSessionCache::clean() {
  const auto ttl = cacheTTL();
  // A negative TTL never expires anything, so the exclusive lock is not even taken.
  if (ttl.count() < 0) return;
  withExclusive([&](Map& items) {
    if (ttl.count() == 0) {
      items.clear();
      return;
    }
    const Time t = now();
    // This uses After where get uses Before: an entry made at 100 s with a 10 s TTL survives a
    // sweep at exactly 110 s.
    std::erase_if(items, [&](const auto& kv) { return t.After(kv.second.SerializationDate.Add(ttl)); });
  });
}

Status encryptionSessionCache::startCleanupInterval(std::chrono::nanoseconds interval) {
  std::lock_guard control(controlMu_);
  // Disarming first means a restart never leaves two timers running. The interval is recorded even
  // when it is 0 or below, so cacheCleanupInterval reports what was asked.
  cleanup_.Disarm();
  interval_.store(interval.count());
  if (interval.count() <= 0) return Ok();
  if (auto armed = cleanup_.Arm(interval); !armed) {
    return Fail(Error::Plain("cannot start the cache clean-up timer: " + armed.error().Text()));
  }
  return Ok();
}

bool encryptionSessionCache::stopCleanupInterval() {
  std::lock_guard control(controlMu_);
  return cleanup_.Disarm();
}

bool encryptionSessionCache::cleanupArmed() const { return cleanup_.Armed(); }

}  // namespace morva::sdk
