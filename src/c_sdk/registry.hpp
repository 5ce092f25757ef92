// Process-wide registries that keep every object handed to a C caller alive
// until its release function removes it. Keyed by the object's address.
//
// A handle is only ever looked up, never dereferenced: an export works on the
// pinned reference the registry gives back, so a handle that was never handed
// out, or that another thread has just released, cannot reach freed memory.
// The frame functions of frame.hpp (CallOn, CallClose, Release) build every
// export on that rule.
//
// Each C handle type names its object type and registry once, in a
// specialisation of HandleTraits (instance_registry.hpp, session_registry.hpp,
// list_registry.hpp); Pin, Register and the frame then find the registry from
// the handle's type alone.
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
  // `kind` names the handle type in errors ("MorvaSdk", ...). `missing`, when
  // given, is the error for a handle the registry does not hold (in place of
  // UnknownHandleError(kind)).
  explicit RefMap(const char* kind = "handle", Error (*missing)() = nullptr) : kind_(kind), missing_(missing) {}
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
  // A pinning reference to a registered object (empty when absent or NULL).
  std::shared_ptr<T> Load(const void* handle) const {
    if (handle == nullptr) return nullptr;
    std::lock_guard guard(lock_);
    auto it = entries_.find(key(handle));
    return it == entries_.end() ? nullptr : it->second;
  }
  // Load, with the registry's error for a handle it does not hold.
  Result<std::shared_ptr<T>> Pin(const void* handle) const {
    std::shared_ptr<T> obj = Load(handle);
    if (!obj) return Fail(missing_ != nullptr ? missing_() : UnknownHandleError(kind_));
    return obj;
  }
  std::size_t Size() const {
    std::lock_guard guard(lock_);
    return entries_.size();
  }

 private:
  static std::uintptr_t key(const void* obj) { return reinterpret_cast<std::uintptr_t>(obj); }
  const char* kind_;
  Error (*missing_)();
  mutable std::mutex lock_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<T>> entries_;
};

// Specialised once per C handle type, by MORVA_C_HANDLE(MorvaFoo, Foo,
// fooRegistry): the handle is the address of a Foo held by fooRegistry().
template <class Handle>
struct HandleTraits;

#define MORVA_C_HANDLE(Handle, Type, registry)             \
  template <>                                              \
  struct HandleTraits<Handle> {                            \
    using Object = Type;                                   \
    static RefMap<Type>& Registry() { return registry(); } \
  }

template <class Handle>
using ObjectOf = typename HandleTraits<Handle>::Object;

template <class Handle>
RefMap<ObjectOf<Handle>>& RegistryOf() {
  return HandleTraits<Handle>::Registry();
}

// The object behind a handle, pinned; the registry's error when it holds none.
template <class Handle>
Result<std::shared_ptr<ObjectOf<Handle>>> Pin(const Handle* handle) {
  return RegistryOf<Handle>().Pin(handle);
}

// Registers the object and returns its handle (its address).
template <class Handle>
Handle* Register(const std::shared_ptr<ObjectOf<Handle>>& obj) {
  RegistryOf<Handle>().Store(obj);
  return reinterpret_cast<Handle*>(obj.get());
}

}  // namespace morva::c_sdk
