// What the contacts topic offers besides its State operations (declared in
// sdk/state.hpp): telling a refresh that failed because the server does not
// know a user.
#pragma once

#include "utils/errors.hpp"

namespace morva::sdk {

// True when the error chain holds the server's answer for an unknown user:
// status 404 with the raw body exactly {"model":"TovanUser"}. Session
// creation turns such a refresh failure into "UNKNOWN_USER_ID".
bool isUnknownUserError(const Error& err);

}  // namespace morva::sdk
