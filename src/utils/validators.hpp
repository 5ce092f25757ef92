// Validators of identifiers, tokens and authentication factors.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "utils/errors.hpp"

namespace morva::common_models {
struct AuthFactor;
}  // namespace morva::common_models

namespace morva::utils {

MORVA_DECLARE_ERROR(ErrorInvalidJWT);
MORVA_DECLARE_ERROR(ErrorInvalidAuthChallenge);
MORVA_DECLARE_ERROR(ErrorInvalidUUID);
MORVA_DECLARE_ERROR(ErrorInvalidUUIDSlice);
MORVA_DECLARE_ERROR(ErrorNotUnique);
MORVA_DECLARE_ERROR(ErrorInvalidAuthFactorType);
MORVA_DECLARE_ERROR(ErrorInvalidAuthFactorValueEM);
MORVA_DECLARE_ERROR(ErrorInvalidAuthFactorValueSMS);

// The six patterns, compiled once by Startup().
enum class Pattern { UUID, B64UUID, ValidJWT, ValidAuthChallenge, Email, Phone };
bool FullMatch(Pattern p, std::string_view text);

bool IsUUID(std::string_view text);
bool IsB64UUID(std::string_view text);
bool IsEmail(std::string_view text);

Status CheckUUID(std::string_view text);
Status CheckUUIDSlice(const std::vector<std::string>& list);
Status CheckValidJWT(std::string_view text);
Status CheckValidAuthChallenge(std::string_view text);
// Defined beside the record (common_models/auth_factor.cpp).
Status CheckAuthFactor(const common_models::AuthFactor& factor);
// Fails with the first text, in list order, that occurs again later.
Status CheckSliceUnique(const std::vector<std::string>& list);

// ASCII lower case.
std::string ToLowerASCII(std::string_view text);
// Unicode NFKC normal form (invalid UTF-8 is returned unchanged).
std::string NormalizeString(std::string_view text);

}  // namespace morva::utils
