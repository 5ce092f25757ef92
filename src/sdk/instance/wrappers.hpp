// The wrappers put around server calls.
//
// Each takes one server operation - any callable from a request record to
// Result<answer> - and returns a callable of the same shape:
//
//   auto send = handleLocked(state, autoLogin(state, [&](const addSigChainTransactionRequest& r) {
//     return state.apiClient().addSigChainTransaction(r);
//   }), 3);
//   MORVA_ASSIGN_OR_RETURN(auto answer, send(request));
//
// - autoLogin: logs in first when no session is held; after 403
//   "NOT_AUTHENTICATED" drops the session (only if it is still the one that
//   failed) and, when this device has an account, logs in again and sends the
//   request a second and last time.
// - handleLocked: after status 423 (any code) waits 1 s and resends, at most
//   `retries` times.
// - handleMultipleAcl: after 403 "UNAUTHORIZED_MESSAGE" or "NO_ACL" resends
//   once with both key-lookup flags set.
//
// The wrappers hold no lock of their own: they run under whatever locks the
// calling operation holds (the login lock is taken inside login only). The
// returned callables refer to `state`, which must outlive them.
#pragma once

#include <string>
#include <type_traits>
#include <utility>

#include "sdk/common/logger.hpp"
#include "sdk/instance/state.hpp"
#include "utils/errors.hpp"

namespace morva::sdk {

namespace detail {

inline bool isNotAuthenticated(const Error& err) {
  return err.Is(utils::APIError{.Status = 403, .Code = "NOT_AUTHENTICATED"});
}
inline bool isLocked(const Error& err) {
  const utils::APIError* api = err.AsAPI();
  return api != nullptr && api->Status == 423;
}
inline bool isMissingAcl(const Error& err) {
  return err.Is(utils::APIError{.Status = 403, .Code = "UNAUTHORIZED_MESSAGE"}) ||
         err.Is(utils::APIError{.Status = 403, .Code = "NO_ACL"});
}

// The answer of an operation called with a request, passed on with any error
// wrapped with the call trace.
template <class R>
R passOn(R result) {
  if (!result) return Forward(result.error());
  return result;
}

}  // namespace detail

// The resends of handleLocked for the requests that may meet a locked chain.
inline constexpr int kLockedRetries = 3;

template <class Op>
auto autoLogin(State& state, Op op) {
  return [&state, op = std::move(op)](const auto& request) {
    using R = std::invoke_result_t<const Op&, decltype(request)>;
    if (!state.hasSession()) {
      if (auto st = state.login(""); !st) return R(Forward(st.error()));
    }
    // The session this call is sent with, to tell later whether another
    // thread has replaced it meanwhile.
    const SessionSnapshot sent = state.sessionSnapshot();
    R first = op(request);
    if (first || !detail::isNotAuthenticated(first.error())) return detail::passOn(std::move(first));

    state.clearSessionIf(sent);
    if (state.currentUserId().empty()) return detail::passOn(std::move(first));
    if (auto st = state.login(""); !st) return R(Forward(st.error()));
    return detail::passOn(op(request));
  };
}

template <class Op>
auto handleLocked(State& state, Op op, int retries) {
  return [&state, op = std::move(op), retries](const auto& request) {
    using R = std::invoke_result_t<const Op&, decltype(request)>;
    for (int left = retries;; --left) {
      R result = op(request);
      if (result || left <= 0 || !detail::isLocked(result.error())) return detail::passOn(std::move(result));
      LogFields(state.logger(), spdlog::level::debug, "Request failed because of lock, waiting 1s then retrying.",
                {{"retries", std::to_string(left)}});
      state.lockRetryWait();
    }
  };
}

// `forceLookups` turns a request into the copy with both lookup flags set.
template <class Op, class ForceLookups>
auto handleMultipleAcl(State& state, Op op, ForceLookups forceLookups) {
  return [&state, op = std::move(op), forceLookups = std::move(forceLookups)](const auto& request) {
    using R = std::invoke_result_t<const Op&, decltype(request)>;
    R first = op(request);
    if (first || !detail::isMissingAcl(first.error())) return detail::passOn(std::move(first));
    LogDebug(state.logger(), "Request failed because of ACLs, retrying with forceLookups.");
    return detail::passOn(op(forceLookups(request)));
  };
}

// The same, for request records that offer forceLookups() themselves.
template <class Op>
auto handleMultipleAcl(State& state, Op op) {
  return handleMultipleAcl(state, std::move(op), [](const auto& request) { return request.forceLookups(); });
}

}  // namespace morva::sdk
