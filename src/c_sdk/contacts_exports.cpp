// MorvaSdk_GetSigchainHash and MorvaSdk_CheckSigchainHash: the chain-hash
// queries from C, with their two records.
#include <cstdlib>
#include <memory>

#include "c_sdk/frame.hpp"
#include "c_sdk/instance_registry.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/instance/state.hpp"

using namespace morva;

// NULL is a no-op; the hash text is freed before the record.
MORVA_EXPORT void MorvaGetSigchainResponse_Free(MorvaGetSigchainResponse* response) {
  if (response == nullptr) return;
  std::free(response->Hash);
  std::free(response);
}

// Positions fit a C int for every chain a C caller can ask about; a larger
// one is clamped rather than wrapped.
MORVA_EXPORT int MorvaSdk_GetSigchainHash(MorvaSdk* sdk, const char* userId, int position,
                                          MorvaGetSigchainResponse** result, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    // The requested position is passed through as the C int it was given.
    MORVA_ASSIGN_OR_RETURN(sdk::GetSigchainResponse r, sdk::contacts::GetSigchainHash(state, c_sdk::FromCString(userId), position));
    auto out = c_sdk::NewRecord(&MorvaGetSigchainResponse_Free);
    out->Hash = c_sdk::ToCString(r.Hash);
    // The returned position is narrowed with ToCInt, so 3'000'000'000 becomes INT_MAX.
    out->Position = c_sdk::ToCInt(r.Position);
    *result = out.release();
    return Ok();
  });
}

MORVA_EXPORT int MorvaSdk_CheckSigchainHash(MorvaSdk* sdk, const char* userId, const char* expectedHash, int position,
                                            MorvaCheckSigchainResponse** result, MorvaError** err) {
  return c_sdk::CallOn(err, sdk, [&](sdk::State& state) -> Status {
    MORVA_ASSIGN_OR_RETURN(sdk::CheckSigchainResponse r,
                           sdk::contacts::CheckSigchainHash(state, c_sdk::FromCString(userId), c_sdk::FromCString(expectedHash),
                                                   position));
    // This record holds no texts, so a plain free is enough; the unary + turns the captureless
    // lambda into the function pointer NewRecord takes.
    auto out = c_sdk::NewRecord(+[](MorvaCheckSigchainResponse* p) { std::free(p); });
    // The bool is written as 1 or 0 for C.
    out->Found = r.Found ? 1 : 0;
    out->Position = c_sdk::ToCInt(r.Position);
    out->LastPosition = c_sdk::ToCInt(r.LastPosition);
    *result = out.release();
    return Ok();
  });
}
