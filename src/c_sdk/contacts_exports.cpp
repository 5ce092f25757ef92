// MorvaSdk_GetSigchainHash and MorvaSdk_CheckSigchainHash: the chain-hash
// queries from C, with their two records.
#include <cstdlib>
#include <limits>
#include <memory>
#include <new>

#include "c_sdk/frame.hpp"
#include "c_sdk/instance_exports.hpp"
#include "sdk/common/errors.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/state.hpp"

namespace morva::c_sdk {
namespace {

// The instance behind a handle, pinned for the call. A handle the registry
// does not hold (closed, or never handed out) is never dereferenced.
Result<std::shared_ptr<sdk::State>> pinInstance(MorvaSdk* handle) {
  std::shared_ptr<sdk::State> state = morvaSdkRefMap().Load(FromHandle(handle));
  if (!state) return Fail(sdk::ErrorSdkClosed);
  return state;
}

// Positions fit a C int for every chain a C caller can ask about; a larger
// one is clamped rather than wrapped.
int toCInt(std::int64_t v) {
  if (v > std::numeric_limits<int>::max()) return std::numeric_limits<int>::max();
  if (v < std::numeric_limits<int>::min()) return std::numeric_limits<int>::min();
  return static_cast<int>(v);
}


}  // namespace
}  // namespace morva::c_sdk

using namespace morva;

MORVA_EXPORT void MorvaGetSigchainResponse_Free(MorvaGetSigchainResponse* response) {
  if (response == nullptr) return;
  std::free(response->Hash);
  std::free(response);
}

MORVA_EXPORT int MorvaSdk_GetSigchainHash(MorvaSdk* sdk, const char* userId, int position,
                                          MorvaGetSigchainResponse** result, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(std::shared_ptr<sdk::State> state, c_sdk::pinInstance(sdk));
    MORVA_ASSIGN_OR_RETURN(sdk::GetSigchainResponse r, sdk::contacts::GetSigchainHash(*state, c_sdk::FromCString(userId), position));
    char* hash = c_sdk::ToCString(r.Hash);
    auto* out = static_cast<MorvaGetSigchainResponse*>(std::calloc(1, sizeof(MorvaGetSigchainResponse)));
    if (out == nullptr) {
      std::free(hash);
      throw std::bad_alloc();
    }
    out->Hash = hash;
    out->Position = c_sdk::toCInt(r.Position);
    *result = out;
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_CheckSigchainHash(MorvaSdk* sdk, const char* userId, const char* expectedHash, int position,
                                            MorvaCheckSigchainResponse** result, MorvaError** err) {
  return c_sdk::Call(err, [&]() -> Status {
    MORVA_ASSIGN_OR_RETURN(std::shared_ptr<sdk::State> state, c_sdk::pinInstance(sdk));
    MORVA_ASSIGN_OR_RETURN(sdk::CheckSigchainResponse r,
                           sdk::contacts::CheckSigchainHash(*state, c_sdk::FromCString(userId), c_sdk::FromCString(expectedHash),
                                                    position));
    auto* out = static_cast<MorvaCheckSigchainResponse*>(std::malloc(sizeof(MorvaCheckSigchainResponse)));
    if (out == nullptr) throw std::bad_alloc();
    out->Found = r.Found ? 1 : 0;
    out->Position = c_sdk::toCInt(r.Position);
    out->LastPosition = c_sdk::toCInt(r.LastPosition);
    *result = out;
    return Ok();
  });
}
