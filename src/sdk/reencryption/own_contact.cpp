/*
 * Finds the current user's own contact via the contacts search, absent meaning the removed-contact
 * error, and adds two nanosecond durations, clamping rather than wrapping.
 */
#include <limits>

#include "sdk/common/errors.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/reencryption/internal.hpp"
#include "sdk/instance/state.hpp"

namespace morva::sdk::reencryption {

Result<contact> ownContact(State& state, bool forceUpdate) {
  const std::string self = state.currentUserId();
  MORVA_ASSIGN_OR_RETURN(std::optional<contact> own, sdk::contacts::search(state, self, forceUpdate));
  if (!own) return Fail(ErrorContactsContactRemoved.AddDetails("the current user's own contact"));
  return std::move(*own);
}

std::chrono::nanoseconds saturatingAdd(std::chrono::nanoseconds a, std::chrono::nanoseconds b) {
  using Rep = std::chrono::nanoseconds::rep;
  Rep sum = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &sum)) {
    // Overflow needs both operands of one sign, so b's sign picks the bound: max plus 1 ns gives
    // max.
    sum = b.count() > 0 ? std::numeric_limits<Rep>::max() : std::numeric_limits<Rep>::min();
  }
  return std::chrono::nanoseconds(sum);
}

}  // namespace morva::sdk::reencryption
