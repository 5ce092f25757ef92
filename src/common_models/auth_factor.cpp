// The check of an authentication factor, beside the record it checks (the
// validators of utils know no record of this folder).
#include <string>

#include "common_models/models.hpp"
#include "utils/validators.hpp"

namespace morva::utils {

Status CheckAuthFactor(const common_models::AuthFactor& factor) {
  if (factor.Type == "EM") {
    if (!IsEmail(factor.Value)) return Fail(ErrorInvalidAuthFactorValueEM.AddDetails(factor.Value));
    return Ok();
  }
  if (factor.Type == "SMS") {
    if (!FullMatch(Pattern::Phone, factor.Value)) {
      return Fail(ErrorInvalidAuthFactorValueSMS.AddDetails(factor.Value));
    }
    return Ok();
  }
  return Fail(ErrorInvalidAuthFactorType.AddDetails(factor.Type));
}

}  // namespace morva::utils
