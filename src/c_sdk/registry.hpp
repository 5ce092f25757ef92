// Process-wide registries that keep every object handed to a C caller alive
// until its release function removes it. Keyed by the object's address.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace morva::c_sdk {

template <class T>
class RefMap {
 public:
  // Registers the object; registering an address twice replaces the entry.
  void Store(const std::shared_ptr<T>& obj) {
    std::lock_guard guard(lock_);
    entries_[key(obj.get())] = obj;
  }
  // Removes the entry; returns the removed reference (empty when absent).
  std::shared_ptr<T> Delete(const T* obj) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(key(obj));
    if (it == entries_.end()) return nullptr;
    auto out = std::move(it->second);
    entries_.erase(it);
    return out;
  }
  // A pinning reference to a registered object (empty when absent).
  std::shared_ptr<T> Load(const T* obj) const {
    std::lock_guard guard(lock_);
    auto it = entries_.find(key(obj));
    return it == entries_.end() ? nullptr : it->second;
  }
  std::size_t Size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
  }

 private:
  static std::uintptr_t key(const T* obj) { return reinterpret_cast<std::uintptr_t>(obj); }
  mutable std::mutex lock_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<T>> entries_;
};

}  // namespace morva::c_sdk
