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

}  // namespace morva::c_sdk
