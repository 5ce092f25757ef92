// The calling frame shared by every export: start-up gate, conversion of
// arguments and results, errors turned into MorvaError records, and a
// catch-all so that no exception crosses into C.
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

// Text argument: NULL reads as empty.
inline std::string FromCString(const char* s) { return s == nullptr ? std::string() : std::string(s); }
// Byte buffer argument: NULL or a non-positive length reads as empty.
inline Bytes FromCBytes(const void* data, int len) {
  if (data == nullptr || len <= 0) return {};
  const auto* p = static_cast<const std::uint8_t*>(data);
  return Bytes(p, p + len);
}
// Byte buffer argument holding secrets (keys, identities): wiped when freed.
inline SecureBytes FromCSecureBytes(const void* data, int len) {
  if (data == nullptr || len <= 0) return {};
  const auto* p = static_cast<const std::uint8_t*>(data);
  return SecureBytes(p, p + len);
}

// Text result: a malloc'ed NUL-terminated copy.
char* ToCString(std::string_view s);
// Byte result: a malloc'ed copy of exactly the length (at least one byte is
// allocated so the pointer is never NULL). Fails when the length does not fit
// a C int.
Result<char*> ToCBytes(ByteView data, int* len);

// Milliseconds to nanoseconds, saturating at the limits of int64.
std::int64_t MillisToNanos(long long ms);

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
// released) fails with UnknownHandleError and is never dereferenced.
template <class T, class F>
int CallOn(MorvaError** err, const RefMap<T>& registry, const void* handle, F&& body) noexcept {
  return Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(std::shared_ptr<T> obj, registry.Pin(handle));
    return body(*obj);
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
    // Pinned, the object's address cannot have been reused: this removes its
    // own entry, or nothing when a concurrent close removed it first.
    registry.Delete(handle);
    return Ok();
  });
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

}  // namespace morva::c_sdk
