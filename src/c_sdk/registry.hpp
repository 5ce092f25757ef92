// Process-wide registries that keep every object handed to a C caller alive
// until its release function removes it. Keyed by the object's address.
//
// A handle is only ever looked up, never dereferenced: an export works on the
// pinned reference the registry gives back, so a handle that was never handed
// out, or that another thread has just released, cannot reach freed memory.
// The frame functions of frame.hpp (CallOn, CallClose, Release) build every
// export on that rule.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "utils/errors.hpp"

namespace morva::c_sdk {

// The error of an export given a handle that its registry does not hold.
Error UnknownHandleError(const char* kind);

template <class T>
class RefMap {
 public:
  // `kind` names the handle type in errors ("MorvaSdk", ...).
  explicit RefMap(const char* kind = "handle") : kind_(kind) {}
  RefMap(const RefMap&) = delete;
  RefMap& operator=(const RefMap&) = delete;

  // Registers the object; registering an address twice replaces the entry.
  void Store(const std::shared_ptr<T>& obj) {
    std::lock_guard guard(lock_);
    entries_[key(obj.get())] = obj;
  }
  // Removes the entry; returns the removed reference (empty when absent). The
  // caller lets it go outside the registry's lock.
  std::shared_ptr<T> Delete(const void* handle) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(key(handle));
    if (it == entries_.end()) return nullptr;
    auto out = std::move(it->second);
    entries_.erase(it);
    return out;
  }
  // A pinning reference to a registered object (empty when absent).
  std::shared_ptr<T> Load(const void* handle) const {
    std::lock_guard guard(lock_);
    auto it = entries_.find(key(handle));
    return it == entries_.end() ? nullptr : it->second;
  }
  // Load, with the registry's error for a handle it does not hold.
  Result<std::shared_ptr<T>> Pin(const void* handle) const {
    std::shared_ptr<T> obj = Load(handle);
    if (!obj) return Fail(UnknownHandleError(kind_));
    return obj;
  }
  std::size_t Size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
  }

 private:
  static std::uintptr_t key(const void* obj) { return reinterpret_cast<std::uintptr_t>(obj); }
  const char* kind_;
  mutable std::mutex lock_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<T>> entries_;
};

}  // namespace morva::c_sdk
