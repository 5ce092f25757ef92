#include "utils/mutex_group.hpp"

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <unordered_set>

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

void MutexGroup::take(KeyLock* lock) {
  std::unique_lock guard(lock->m);
  lock->cv.wait(guard, [lock] { return !lock->held; });
  lock->held = true;
}

bool MutexGroup::release(KeyLock* lock) {
  {
    std::lock_guard guard(lock->m);
    if (!lock->held) return false;
    lock->held = false;
  }
  lock->cv.notify_one();
  return true;
}

void MutexGroup::Lock(const std::string& key) { take(getLock(key, true)); }

void MutexGroup::Unlock(const std::string& key) {
  KeyLock* lock = getLock(key, false);
  if (lock == nullptr) {
    report("Trying to unlock a lock which does not exist");
    return;
  }
  if (!release(lock)) report("Trying to unlock a lock which is not held");
}

std::vector<MutexGroup::KeyLock*> MutexGroup::lockAll(const std::vector<std::string>& keys) {
  // Sorted by pointer to the caller's texts: no copy of the keys.
  std::vector<const std::string*> sorted;
  sorted.reserve(keys.size());
  for (const auto& key : keys) sorted.push_back(&key);
  std::sort(sorted.begin(), sorted.end(), [](const std::string* a, const std::string* b) { return *a < *b; });
  sorted.erase(std::unique(sorted.begin(), sorted.end(),
                           [](const std::string* a, const std::string* b) { return *a == *b; }),
               sorted.end());
  std::vector<KeyLock*> held;
  held.reserve(sorted.size());
  try {
    for (const std::string* key : sorted) {
      KeyLock* lock = getLock(*key, true);
      take(lock);
      held.push_back(lock);  // reserved: cannot throw
    }
  } catch (...) {
    // Taking a key failed (an allocation for a new key): the keys already
    // taken are released before the exception goes on, never held for ever.
    while (!held.empty()) {
      release(held.back());
      held.pop_back();
    }
    throw;
  }
  return held;
}

void MutexGroup::LockMultiple(const std::vector<std::string>& keys) { (void)lockAll(keys); }

void MutexGroup::UnlockMultiple(const std::vector<std::string>& keys) {
  // Each distinct key once, in list order.
  std::unordered_set<std::string_view> seen;
  seen.reserve(keys.size());
  for (const auto& key : keys) {
    if (seen.insert(key).second) Unlock(key);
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
