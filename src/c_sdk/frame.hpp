// The calling frame shared by every export: start-up gate, the lookup and pin
// of the handles it works on, conversion of arguments and results, errors
// turned into MorvaError records, and a catch-all so that no exception
// crosses into C.
//
// Writing an export:
//
//   // A fallible export on an instance: a closed, unknown or NULL MorvaSdk
//   // fails "SDK_CLOSED"; the body gets the pinned sdk::State.
//   MORVA_EXPORT int MorvaSdk_Foo(MorvaSdk* sdk, const char* name, MorvaFoo** result, MorvaError** err) {
//     return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
//       MORVA_ASSIGN_OR_RETURN(sdk::Foo foo, sdk::Foo(state, c_sdk::FromCString(name)));
//       auto out = c_sdk::NewRecord(&MorvaFoo_Free);   // freed if a copy throws
//       out->Name = c_sdk::ToCString(foo.Name);
//       *result = out.release();                       // out-pointers last
//       return Ok();
//     });
//   }
//
// - Any other handle type works the same (`CallOn(err, session, ...)`, a list
//   handle, ...): the handle's type finds its registry (HandleTraits in
//   registry.hpp); an unknown or NULL handle fails with that registry's error
//   and is never dereferenced. `Pin(handle)` inside a body pins a second one.
// - A list argument: `ItemsOf(list)` (list_registry.hpp), NULL is empty.
// - Handing out an object: `Register<MorvaFoo>(shared_ptr)` gives its handle.
// - A release: `Release(handle)`; a fallible one: `CallClose(err, handle, f)`.
// - An export that cannot report errors (a getter, a list Add): QueryOn /
//   UpdateOn, which give a fallback for an unknown handle or a failure.
// - A new handle type: a specialisation of HandleTraits next to its registry.
// - A new C enum: static_asserts tying each C value to the C++ one, next to
//   the conversion.
#pragma once

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "c_sdk/conversions.hpp"
#include "c_sdk/registry.hpp"
#include "morva.h"
#include "utils/bytes.hpp"
#include "utils/errors.hpp"

// Marks a function as part of the exported C interface.
#define MORVA_EXPORT extern "C" __attribute__((visibility("default")))

namespace morva::c_sdk {

MORVA_DECLARE_ERROR(ErrorFileDbRequiresEncKeyC);
MORVA_DECLARE_ERROR(ErrorFileDbInvalidKeyLengthC);
MORVA_DECLARE_ERROR(ErrorInvalidPregeneratedKey);

// Runs the library start-up once; every export calls it first.
void EnsureStarted();

// A new MorvaError record built from an error (never returns NULL unless the
// allocator fails).
MorvaError* NewCError(const Error& err);

// The frame of a fallible export. `body` returns Status; it computes every
// result first and writes the out-pointers last, only on success. Errors are
// wrapped with their trace and written through `err`; exceptions become
// errors. `err` is never written on success.
template <class F>
int Call(MorvaError** err, F&& body) noexcept {
  try {
    EnsureStarted();
    Status status = body();
    if (status) return 0;
    if (err != nullptr) *err = NewCError(Error::Wrap(status.error()));
    return -1;
  } catch (const std::bad_alloc&) {
    if (err != nullptr) *err = NewCError(Error::Plain("out of memory"));
  } catch (const std::exception& e) {
    if (err != nullptr) *err = NewCError(Error::Plain(std::string("internal error: ") + e.what()));
  } catch (...) {
    if (err != nullptr) *err = NewCError(Error::Plain("internal error"));
  }
  return -1;
}

// The frame of an export that works on one object handed out earlier: the
// object is pinned from its registry for the whole call and `body` gets it
// (as T&). A handle the registry does not hold (never handed out, or already
// released) fails with the registry's error and is never dereferenced.
template <class T, class F>
int CallOn(MorvaError** err, const RefMap<T>& registry, const void* handle, F&& body) noexcept {
  return Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(std::shared_ptr<T> obj, registry.Pin(handle));
    return body(*obj);
  });
}
// The same, the registry found from the handle's type.
template <class Handle, class F>
int CallOn(MorvaError** err, Handle* handle, F&& body) noexcept {
  return CallOn(err, RegistryOf<Handle>(), handle, std::forward<F>(body));
}

// The frame of an export that cannot report an error (a getter): `body(T&)`
// on the pinned object gives the answer; an unknown handle, a start-up
// failure or a throw give `fallback`.
template <class Handle, class R, class F>
R QueryOn(const Handle* handle, R fallback, F&& body) noexcept {
  try {
    EnsureStarted();
    auto obj = RegistryOf<Handle>().Load(handle);
    if (!obj) return fallback;
    return body(*obj);
  } catch (...) {
    return fallback;
  }
}
// The same for a body without an answer (a list Add): an unknown handle or a
// failure changes nothing.
template <class Handle, class F>
void UpdateOn(const Handle* handle, F&& body) noexcept {
  QueryOn(handle, 0, [&](ObjectOf<Handle>& obj) {
    body(obj);
    return 0;
  });
}

// The frame of a fallible release (MorvaSdk_Close): `close` runs on the
// pinned object and its entry is removed only when it succeeds. A handle the
// registry does not hold has been released already (by an earlier call, or
// by another thread closing it at the same time): nothing to do, success.
template <class T, class F>
int CallClose(MorvaError** err, RefMap<T>& registry, const void* handle, F&& close) noexcept {
  return Call(err, [&]() -> Status {
    std::shared_ptr<T> obj = registry.Load(handle);
    if (!obj) return Ok();
    MORVA_TRY(close(*obj));
    // A handle is never handed out twice: this removes its own entry, or
    // nothing when a concurrent close removed it first.
    registry.Delete(handle);
    return Ok();
  });
}
template <class Handle, class F>
int CallClose(MorvaError** err, Handle* handle, F&& close) noexcept {
  return CallClose(err, RegistryOf<Handle>(), handle, std::forward<F>(close));
}

// The body of a release function (the "_Free" of a handle): removes the
// entry; NULL and handles the registry does not hold are a no-op. The object
// goes when its last reference does (a list may still hold it).
template <class T>
void Release(RefMap<T>& registry, const void* handle) noexcept {
  if (handle == nullptr) return;
  try {
    registry.Delete(handle);
  } catch (...) {
    // Taking the registry's lock failed: the entry stays, nothing is freed.
  }
}
template <class Handle>
void Release(Handle* handle) noexcept {
  Release(RegistryOf<Handle>(), handle);
}

}  // namespace morva::c_sdk
