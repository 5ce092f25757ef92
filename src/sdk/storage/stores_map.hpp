// A map from text to a record behind a read-write lock: the shape of every
// map store of an instance.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>

namespace morva::sdk {

// A map from text to V behind a read-write lock.
template <class V>
class lockedMap {
 public:
  using Map = std::map<std::string, V>;

  lockedMap() = default;
  lockedMap(const lockedMap&) = delete;
  lockedMap& operator=(const lockedMap&) = delete;

  // Runs fn(const Map&) under the shared hold and returns its result.
  template <class F>
  decltype(auto) withShared(F&& fn) const {
    std::shared_lock lock(mu_);
    return std::forward<F>(fn)(std::as_const(items_));
  }
  // Runs fn(Map&) under the exclusive hold and returns its result.
  template <class F>
  decltype(auto) withExclusive(F&& fn) {
    std::unique_lock lock(mu_);
    return std::forward<F>(fn)(items_);
  }

  // A copy of the whole map.
  Map copy() const {
    std::shared_lock lock(mu_);
    return items_;
  }
  bool contains(const std::string& key) const {
    std::shared_lock lock(mu_);
    return items_.contains(key);
  }
  std::size_t size() const {
    std::shared_lock lock(mu_);
    return items_.size();
  }
  // Replaces the whole content.
  void replace(Map items) {
    Map old;
    {
      std::unique_lock lock(mu_);
      old.swap(items_);
      items_.swap(items);
    }
  }

 protected:
  std::optional<V> find(const std::string& key) const {
    std::shared_lock lock(mu_);
    auto it = items_.find(key);
    if (it == items_.end()) return std::nullopt;
    return it->second;
  }
  void put(std::string key, V value) {
    std::unique_lock lock(mu_);
    items_.insert_or_assign(std::move(key), std::move(value));
  }
  void erase(const std::string& key) {
    std::unique_lock lock(mu_);
    items_.erase(key);
  }

  mutable std::shared_mutex mu_;
  Map items_;
};

}  // namespace morva::sdk
