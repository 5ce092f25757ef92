// Proof that an application has already validated a connector's value, sent
// as is with the connector.
#pragma once

#include <string>

namespace morva::utils {

struct PreValidationToken {
  std::string DomainValidationKeyId;  // "domain_validation_key_id"
  std::string Nonce;                  // "nonce"
  std::string Token;                  // "token"
  bool operator==(const PreValidationToken&) const = default;
};

}  // namespace morva::utils
