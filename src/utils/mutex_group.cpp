#include "utils/mutex_group.hpp"

#include <algorithm>
#include <cstdio>

namespace morva::utils {

MutexGroup::KeyLock* MutexGroup::getLock(const std::string& key, bool create) {
  {
    std::shared_lock read(internalMapLock_);
    auto it = internalMap_.find(key);
    if (it != internalMap_.end()) return it->second.get();
  }
  if (!create) return nullptr;
  std::unique_lock write(internalMapLock_);
  if (auto it = internalMap_.find(key); it != internalMap_.end()) return it->second.get();
  // Made before it is inserted: a failed allocation leaves the map unchanged
  // (never an entry without its lock).
  auto fresh = std::make_unique<KeyLock>();
  return internalMap_.emplace(key, std::move(fresh)).first->second.get();
}

void MutexGroup::Lock(const std::string& key) {
  KeyLock* lock = getLock(key, true);
  std::unique_lock guard(lock->m);
  lock->cv.wait(guard, [lock] { return !lock->held; });
  lock->held = true;
}

void MutexGroup::Unlock(const std::string& key) {
  KeyLock* lock = getLock(key, false);
  if (lock == nullptr) {
    report("Trying to unlock a lock which does not exist");
    return;
  }
  {
    std::lock_guard guard(lock->m);
    if (!lock->held) {
      report("Trying to unlock a lock which is not held");
      return;
    }
    lock->held = false;
  }
  lock->cv.notify_one();
}

void MutexGroup::LockMultiple(const std::vector<std::string>& keys) {
  std::vector<std::string> sorted = keys;
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  std::size_t taken = 0;
  try {
    for (; taken < sorted.size(); ++taken) Lock(sorted[taken]);
  } catch (...) {
    // Taking a key failed (an allocation for a new key): the keys already
    // taken are released before the exception goes on, never held for ever.
    while (taken > 0) Unlock(sorted[--taken]);
    throw;
  }
}

void MutexGroup::UnlockMultiple(const std::vector<std::string>& keys) {
  std::vector<std::string> seen;
  for (const auto& key : keys) {
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) continue;
    seen.push_back(key);
    Unlock(key);
  }
}

void MutexGroup::SetReporter(Reporter reporter) {
  std::lock_guard guard(reporterLock_);
  reporter_ = std::move(reporter);
}

std::size_t MutexGroup::Size() const {
  std::shared_lock read(internalMapLock_);
  return internalMap_.size();
}

bool MutexGroup::Exists(const std::string& key) const {
  std::shared_lock read(internalMapLock_);
  return internalMap_.contains(key);
}

void MutexGroup::report(const std::string& message) {
  std::lock_guard guard(reporterLock_);
  if (reporter_) {
    reporter_(message);
  } else {
    std::fprintf(stderr, "%s\n", message.c_str());
  }
}

}  // namespace morva::utils
