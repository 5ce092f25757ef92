// Conversions of the account exports that other exports share.
#pragma once

#include <optional>

#include "sdk/accounts/records.hpp"
#include "utils/errors.hpp"

namespace morva::c_sdk {

// A pre-generated key pair from its two private-key texts (encryption key,
// signing key): both NULL or both empty give none; exactly one NULL fails
// with "C_INVALID_PREGENERATED_KEY"; otherwise each text is decoded (the
// encryption key first) and its decoding error returned.
Result<std::optional<sdk::PreGeneratedKeys>> ResolvePreGeneratedKeys(const char* encryptionKey,
                                                                     const char* signingKey);

}  // namespace morva::c_sdk
