// What tests (and the development server) reach of the fake server's
// connectors: the challenge a user would receive, and pre-validation tokens
// the server accepts as proof that an application checked a value.
#pragma once

#include <optional>
#include <string>

#include "common_models/models.hpp"
#include "utils/pre_validation_token.hpp"
#include "fake_server/api_server.hpp"

namespace morva::fake_server {

// The challenge of a pending connector; none for an unknown or validated one.
std::optional<std::string> ConnectorChallenge(ApiServer& server, const std::string& connectorId);

// A token that lets a connector of `type` and `value` be added already
// validated (an e-mail address is compared in lower case).
utils::PreValidationToken MintPreValidationToken(ApiServer& server, const std::string& type, const std::string& value);

}  // namespace morva::fake_server
