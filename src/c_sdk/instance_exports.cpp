// MorvaSdk_Initialize and MorvaSdk_Close: opening and closing an SDK instance
// from C, and the conversion of the C options.
#include "c_sdk/instance_exports.hpp"

#include <memory>
#include <utility>

#include "c_sdk/frame.hpp"
#include "c_sdk/instance_registry.hpp"
#include "sdk/storage/database.hpp"
#include "sdk/storage/file_storage.hpp"
#include "symmetric_key/symmetric_key.hpp"

namespace morva::c_sdk {

namespace {
// The exact byte count required of a file-database key. It is also the number of bytes copied from
// the caller's buffer.
constexpr int kDatabaseKeyLength = 64;
}  // namespace

Result<sdk::InitializeOptions> ConvertInitializeOptions(const MorvaInitializeOptions& c) {
  sdk::InitializeOptions options;
  const std::string path = FromCString(c.DatabasePath);
  // An empty or NULL `DatabasePath` picks the memory branch, and then neither key field is read.
  if (!path.empty()) {
    // The length is checked before the pointer. So a NULL key with length 0 reports an invalid
    // length, while a NULL key with length 64 reports a missing key.
    if (c.DatabaseEncryptionKeyLen != kDatabaseKeyLength) return Fail(ErrorFileDbInvalidKeyLengthC);
    if (c.DatabaseEncryptionKey == nullptr) return Fail(ErrorFileDbRequiresEncKeyC);
    // Exactly 64 bytes are copied into `SecureBytes`, and `Decode` then turns them into the
    // symmetric key or fails the conversion.
    const SecureBytes key(c.DatabaseEncryptionKey, c.DatabaseEncryptionKey + kDatabaseKeyLength);
    MORVA_ASSIGN_OR_RETURN(symmetric_key::SymKey symKey, symmetric_key::Decode(key));
    options.Database = std::make_shared<sdk::FileStorage>(std::move(symKey), path);
  } else {
    options.Database = std::make_shared<sdk::MemoryStorage>();
  }
  options.ApiURL = FromCString(c.ApiURL);
  options.AppId = FromCString(c.AppId);
  options.InstanceName = FromCString(c.InstanceName);
  options.Platform = FromCString(c.Platform);
  options.KeySize = c.KeySize;
  // The C value is read as milliseconds.
  options.EncryptionSessionCacheTTL = DurationFromMillis(c.EncryptionSessionCacheTTL);
  options.EncryptionSessionCacheCleanupInterval = std::chrono::nanoseconds(0);
  // Narrowing to int8_t means a level outside -128..127 does not keep its value.
  options.LogLevel = static_cast<std::int8_t>(c.LogLevel);
  options.LogNoColor = c.LogNoColor != 0;
  return options;
}

}  // namespace morva::c_sdk

using namespace morva;

MORVA_EXPORT int MorvaSdk_Initialize(const MorvaInitializeOptions* options, MorvaSdk** result, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    // A NULL options pointer fails the call instead of being dereferenced.
    if (options == nullptr) return Fail(Error::Plain("MorvaSdk_Initialize: options are NULL"));
    MORVA_ASSIGN_OR_RETURN(sdk::InitializeOptions converted, c_sdk::ConvertInitializeOptions(*options));
    MORVA_ASSIGN_OR_RETURN(std::shared_ptr<sdk::State> state, sdk::Initialize(converted));
    *result = c_sdk::Register<MorvaSdk>(state);
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_Close(MorvaSdk* handle, MorvaError** err) {
  // A handle already released (closed before, or by another thread at the
  // same time) is a no-op success; a failed close keeps it registered.
  return c_sdk::CallClose(err, handle, [](sdk::State& state) { return state.Close(); });
}
