#include "c_sdk/frame.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>

#include "startup/startup.hpp"

namespace morva::c_sdk {

MORVA_DEFINE_ERROR(ErrorFileDbRequiresEncKeyC);
MORVA_DEFINE_ERROR(ErrorFileDbInvalidKeyLengthC);
MORVA_DEFINE_ERROR(ErrorInvalidPregeneratedKey);

namespace {

void registerErrors() {
  MORVA_REGISTER_ERROR(ErrorFileDbRequiresEncKeyC, "C_FILE_DB_REQUIRES_ENC_KEY",
                       "Using a file database requires encryption key : if you pass DatabasePath you must also "
                       "pass DatabaseEncryptionKey and DatabaseEncryptionKeyLen - C");
  MORVA_REGISTER_ERROR(ErrorFileDbInvalidKeyLengthC, "C_FILE_DB_INVALID_KEY_LENGTH",
                       "DatabaseEncryptionKey must be a 64-byte buffer - C");
  MORVA_REGISTER_ERROR(ErrorInvalidPregeneratedKey, "C_INVALID_PREGENERATED_KEY",
                       "invalid pregenerated keys : one passed non-nil, one nil");
}

// The load-time initialiser: the library starts as soon as it is loaded.
__attribute__((constructor)) void loadTimeStart() { EnsureStarted(); }

}  // namespace

void EnsureStarted() {
  static std::once_flag once;
  std::call_once(once, [] {
    morva::EnsureStarted();
    registerErrors();
  });
}

std::uintptr_t NewHandleToken() {
  // 64 bits drawn one at a time are never exhausted, so no token comes back.
  // Tokens start above 2^32, away from the small numbers callers use as
  // sentinels.
  static_assert(sizeof(std::uintptr_t) >= sizeof(std::uint64_t), "handles are 64-bit tokens");
  static std::atomic<std::uint64_t> next{std::uint64_t{1} << 32};
  return next.fetch_add(1, std::memory_order_relaxed);
}

Error UnknownHandleError(const char* kind) {
  return Error::Plain(std::string("invalid ") + kind + " handle: never handed out, or already released");
}

MorvaError* NewCError(const Error& err) {
  const utils::SerializableError s = utils::ToSerializableError(err);
  auto* out = static_cast<MorvaError*>(std::malloc(sizeof(MorvaError)));
  if (out == nullptr) return nullptr;
  out->Status = s.Status;
  out->Code = ToCString(s.Code);
  out->Id = ToCString(s.Id);
  out->Description = ToCString(s.Description);
  out->Details = ToCString(s.Details);
  out->Raw = ToCString(s.Raw);
  out->Stack = ToCString(s.Stack);
  return out;
}

}  // namespace morva::c_sdk

MORVA_EXPORT void MorvaError_Free(MorvaError* err) {
  if (err == nullptr) return;
  std::free(err->Code);
  std::free(err->Id);
  std::free(err->Description);
  std::free(err->Details);
  std::free(err->Raw);
  std::free(err->Stack);
  std::free(err);
}

MORVA_EXPORT char* MorvaSdk_Version(void) {
  try {
    // Inside the try: a failing start-up must not throw across the C boundary.
    morva::c_sdk::EnsureStarted();
    return morva::c_sdk::ToCString(MORVA_VERSION_TEXT);
  } catch (...) {
    return nullptr;
  }
}
