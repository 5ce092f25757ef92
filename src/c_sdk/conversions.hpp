// Conversions between C arguments/results and C++ values, one of each kind:
// texts, pointer+length buffers, rights, durations, and the guarded builder of
// the records handed to C.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>

#include "morva.h"
#include "sdk/accounts/records.hpp"
#include "sdk/api/api_records.hpp"
#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace morva::c_sdk {

// ------------------------------------------------------------- arguments

// Text argument: NULL reads as empty.
inline std::string FromCString(const char* s) { return s == nullptr ? std::string() : std::string(s); }

// Buffer argument: NULL or a non-positive length reads as empty. The view is
// valid for the call; FromCBytes and FromCSecureBytes copy it.
inline ByteView FromCView(const void* data, int len) {
  if (data == nullptr || len <= 0) return {};
  return ByteView(static_cast<const std::uint8_t*>(data), static_cast<std::size_t>(len));
}
inline Bytes FromCBytes(const void* data, int len) {
  const ByteView v = FromCView(data, len);
  return Bytes(v.begin(), v.end());
}
// A buffer holding secrets (an identity, a prepared renewal).
inline SecureBytes FromCSecureBytes(const void* data, int len) {
  const ByteView v = FromCView(data, len);
  return SecureBytes(v.begin(), v.end());
}

// Rights given as three ints: a right is granted by exactly 1.
inline sdk::RecipientRights RightsFromC(int read, int forward, int revoke) {
  return sdk::RecipientRights{.Read = read == 1, .Forward = forward == 1, .Revoke = revoke == 1};
}
// One right handed back to C: 1 or 0, -1 when no rights were given (default).
inline int RightToC(const std::optional<sdk::RecipientRights>& rights, bool sdk::RecipientRights::*field) {
  if (!rights) return -1;
  return (*rights).*field ? 1 : 0;
}
// Writes the three rights to those of the out-pointers that are not NULL.
inline void RightsToC(const std::optional<sdk::RecipientRights>& rights, int* read, int* forward, int* revoke) {
  if (read != nullptr) *read = RightToC(rights, &sdk::RecipientRights::Read);
  if (forward != nullptr) *forward = RightToC(rights, &sdk::RecipientRights::Forward);
  if (revoke != nullptr) *revoke = RightToC(rights, &sdk::RecipientRights::Revoke);
}

// Milliseconds to nanoseconds, saturating at the limits of int64.
std::int64_t MillisToNanos(long long ms);
inline std::chrono::nanoseconds DurationFromMillis(long long ms) { return std::chrono::nanoseconds(MillisToNanos(ms)); }

// A pre-generated key pair from its two private-key texts (encryption key,
// signing key): both NULL or both empty give none; exactly one NULL fails
// with "C_INVALID_PREGENERATED_KEY"; otherwise each text is decoded (the
// encryption key first) and its decoding error returned; a key that
// asymkey::PrivateKey::CheckPair refuses for its role (the encryption key
// must wrap and unwrap a secret, the signing key sign and verify) fails with
// "C_INVALID_PREGENERATED_KEY", its details naming the key and the check or
// proof that failed.
Result<std::optional<sdk::PreGeneratedKeys>> ResolvePreGeneratedKeys(const char* encryptionKey,
                                                                     const char* signingKey);

// --------------------------------------------------------------- results

// Text result: a malloc'ed NUL-terminated copy (throws std::bad_alloc).
char* ToCString(std::string_view s);
// Text result that is NULL when empty.
inline char* ToCStringOrNull(std::string_view s) { return s.empty() ? nullptr : ToCString(s); }
// Byte result: a malloc'ed copy of exactly the length (at least one byte is
// allocated so the pointer is never NULL). Fails when the length does not fit
// a C int.
Result<char*> ToCBytes(ByteView data, int* len);
// ToCBytes written to a buffer out-pointer and its length, both only on success.
Status WriteCBytes(ByteView data, unsigned char** out, int* outLen);
// A 64-bit count as a C int, clamped rather than wrapped.
int ToCInt(std::int64_t v);

// The guarded builder of a record handed to C: a zeroed record owned by its
// own _Free function until Release() hands it over, so a copy that fails
// half-way (the frame turns the throw into an error) frees what was built.
//   auto out = NewRecord(&MorvaFoo_Free);
//   out->Name = ToCString(name);
//   *result = out.release();
template <class T>
using Record = std::unique_ptr<T, void (*)(T*)>;
template <class T>
Record<T> NewRecord(void (*free)(T*)) {
  auto* raw = static_cast<T*>(std::calloc(1, sizeof(T)));
  if (raw == nullptr) throw std::bad_alloc();
  return Record<T>(raw, free);
}

}  // namespace morva::c_sdk
