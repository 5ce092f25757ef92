// Process-wide registries that keep every object handed to a C caller alive
// until its release function removes it.
//
// A handle is a token, not the object's address: a number drawn from one
// process-wide counter and never drawn again, which the registry maps to its
// object. A released handle therefore names nothing for the rest of the
// process, even when a new object lands at the address of the released one
// (a second close, or an Add on a freed list, reaches no other object), and a
// handle of one registry is unknown to every other.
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

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "utils/errors.hpp"

namespace morva::c_sdk {

// The error of an export given a handle that its registry does not hold.
Error UnknownHandleError(const char* kind);

// A handle never handed out before in this process (never 0, so never NULL).
std::uintptr_t NewHandleToken();

template <class T>
class RefMap {
 public:
  // `kind` names the handle type in errors ("MorvaSdk", ...). `missing`, when
  // given, is the error for a handle the registry does not hold (in place of
  // UnknownHandleError(kind)).
  explicit RefMap(const char* kind = "handle", Error (*missing)() = nullptr) : kind_(kind), missing_(missing) {}
  RefMap(const RefMap&) = delete;
  RefMap& operator=(const RefMap&) = delete;

  // Registers the object and returns its handle: a new one, or the one it
  // holds already when the object is registered (an object has one handle
  // at a time; once released, it gets a new one if it is handed out again).
  std::uintptr_t Store(const std::shared_ptr<T>& obj) {
    std::lock_guard guard(lock_);
    auto [it, added] = tokens_.try_emplace(obj.get(), 0);
    if (added) {
      it->second = NewHandleToken();
      entries_.emplace(it->second, obj);
    }
    return it->second;
  }
  // Removes the entry; returns the removed reference (empty when absent). The
  // caller lets it go outside the registry's lock.
  std::shared_ptr<T> Delete(const void* handle) {
    std::lock_guard guard(lock_);
    auto it = entries_.find(key(handle));
    if (it == entries_.end()) return nullptr;
    auto out = std::move(it->second);
    entries_.erase(it);
    tokens_.erase(out.get());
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
  static std::uintptr_t key(const void* handle) { return reinterpret_cast<std::uintptr_t>(handle); }
  const char* kind_;
  Error (*missing_)();
  mutable std::mutex lock_;
  std::unordered_map<std::uintptr_t, std::shared_ptr<T>> entries_;  // handle -> object
  std::unordered_map<const T*, std::uintptr_t> tokens_;             // object -> its handle, while registered
};

// Specialised once per C handle type, by MORVA_C_HANDLE(MorvaFoo, Foo,
// fooRegistry): the handle names a Foo held by fooRegistry().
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

// Registers the object and returns its handle (a token, never dereferenced).
template <class Handle>
Handle* Register(const std::shared_ptr<ObjectOf<Handle>>& obj) {
  return reinterpret_cast<Handle*>(RegistryOf<Handle>().Store(obj));
}

}  // namespace morva::c_sdk
