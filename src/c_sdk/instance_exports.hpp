// The conversion of the C instance options (the instance registry is in
// instance_registry.hpp).
#pragma once

#include "c_sdk/instance_registry.hpp"
#include "morva.h"
#include "sdk/instance/state.hpp"
#include "utils/errors.hpp"

namespace morva::c_sdk {

// The C options as instance options: a DatabasePath selects a file database
// with the 64-byte key ("C_FILE_DB_INVALID_KEY_LENGTH" when the length is not
// 64, then "C_FILE_DB_REQUIRES_ENC_KEY" when the key is NULL); no path
// selects a memory database (the key fields are not read). The clean-up
// interval is 0 and no log writer is given.
Result<sdk::InitializeOptions> ConvertInitializeOptions(const MorvaInitializeOptions& options);

}  // namespace morva::c_sdk
