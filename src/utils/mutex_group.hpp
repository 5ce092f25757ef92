// One exclusive lock per text key, made on first use and kept for the life of
// the group. Several keys are always taken in ascending byte order, so holders
// of overlapping key sets cannot deadlock.
#pragma once

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

namespace morva::utils {

class MutexGroup {
 public:
  // Called with a message when a caller releases a key it does not hold (a
  // programming error that is reported and otherwise ignored).
  using Reporter = std::function<void(const std::string&)>;

  MutexGroup() = default;
  MutexGroup(const MutexGroup&) = delete;
  MutexGroup& operator=(const MutexGroup&) = delete;

  void Lock(const std::string& key);
  void Unlock(const std::string& key);
  // Locks every distinct key in ascending order; duplicates are taken once.
  // All or nothing: when taking a key throws (allocation), the keys already
  // taken are released before the exception goes on.
  void LockMultiple(const std::vector<std::string>& keys);
  // Releases every distinct key of the list.
  void UnlockMultiple(const std::vector<std::string>& keys);

  void SetReporter(Reporter reporter);
  std::size_t Size() const;
  bool Exists(const std::string& key) const;

 private:
  friend class MutexGroupGuard;

  // A key's lock: a flag plus a condition variable rather than a bare mutex, so
  // that releasing a key that is not held is a harmless no-op.
  struct KeyLock {
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
  };

  KeyLock* getLock(const std::string& key, bool create);
  static void take(KeyLock* lock);
  // Clears the flag; false when it was not set.
  static bool release(KeyLock* lock);
  // LockMultiple, giving the locks taken (ascending key order); a key's lock
  // lives as long as the group.
  std::vector<KeyLock*> lockAll(const std::vector<std::string>& keys);
  void report(const std::string& message);

  mutable std::shared_mutex internalMapLock_;
  std::map<std::string, std::unique_ptr<KeyLock>> internalMap_;
  std::mutex reporterLock_;
  Reporter reporter_;
};

// Holds a set of keys of a group for a scope. It keeps the locks it took, so
// releasing them needs no lookup by key.
class MutexGroupGuard {
 public:
  MutexGroupGuard(MutexGroup& group, const std::vector<std::string>& keys) : held_(group.lockAll(keys)) {}
  ~MutexGroupGuard() {
    for (MutexGroup::KeyLock* lock : held_) MutexGroup::release(lock);
  }
  MutexGroupGuard(const MutexGroupGuard&) = delete;
  MutexGroupGuard& operator=(const MutexGroupGuard&) = delete;

 private:
  std::vector<MutexGroup::KeyLock*> held_;
};

}  // namespace morva::utils
