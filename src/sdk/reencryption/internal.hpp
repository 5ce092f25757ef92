// Helpers private to the re-encryption topic.
#pragma once

#include <chrono>
#include <string>

#include "sdk/storage/models.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {

class State;

namespace reencryption {

// The current user's contact, refreshed when `forceUpdate`; a user whose
// contact is gone (team disabled) gets "CONTACTS_CONTACT_REMOVED". Needs the
// current-device lock held shared by the caller.
Result<contact> ownContact(State& state, bool forceUpdate);

// a + b without overflow (durations from callers can be anything).
std::chrono::nanoseconds saturatingAdd(std::chrono::nanoseconds a, std::chrono::nanoseconds b);

}  // namespace reencryption
}  // namespace morva::sdk
