// The SDK instance seen from C: the registry of instances handed out, the
// handle conversions and the conversion of the C options.
#pragma once

#include "c_sdk/registry.hpp"
#include "morva.h"
#include "sdk/state.hpp"
#include "utils/errors.hpp"

namespace morva::c_sdk {

// Instances handed out by MorvaSdk_Initialize, until MorvaSdk_Close succeeds.
RefMap<sdk::State>& morvaSdkRefMap();

// A MorvaSdk handle is the address of the instance itself.
sdk::State* FromHandle(MorvaSdk* handle);
MorvaSdk* ToHandle(sdk::State* state);

// The C options as instance options: a DatabasePath selects a file database
// with the 64-byte key ("C_FILE_DB_INVALID_KEY_LENGTH" when the length is not
// 64, then "C_FILE_DB_REQUIRES_ENC_KEY" when the key is NULL); no path
// selects a memory database (the key fields are not read). The clean-up
// interval is 0 and no log writer is given.
Result<sdk::InitializeOptions> ConvertInitializeOptions(const MorvaInitializeOptions& options);

}  // namespace morva::c_sdk
