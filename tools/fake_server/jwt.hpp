// JSON web tokens of the fake API server: the default check of sign-up and
// pushed JWTs (any three-part token), and the signed tokens carrying a
// two-man-rule factor (HS256 with the server's own secret).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

#include "utils/bytes.hpp"

namespace morva::fake_server {

// Three non-empty base64url segments separated by dots.
bool LooksLikeJWT(const std::string& token);

// header.payload.signature with {"alg":"HS256","typ":"JWT"} and HMAC-SHA256.
std::string MintJWT(const Bytes& secret, const nlohmann::json& payload);

// The payload of a token signed with `secret` (constant-time comparison of
// the signature) whose "exp" has not passed; nullopt otherwise.
std::optional<nlohmann::json> VerifyJWT(const Bytes& secret, const std::string& token);

// The authentication factor a two-man-rule token proves.
struct FactorClaim {
  std::string Type, Value;
};
// The factor of an "AUTHORIZATION: Bearer <factor JWT>" header value signed
// with `secret`; nullopt when absent, unsigned, expired or without a factor.
std::optional<FactorClaim> VerifyFactorBearer(const Bytes& secret, const std::optional<std::string>& header);

}  // namespace morva::fake_server
