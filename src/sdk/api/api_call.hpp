// The common call of every Tovan API endpoint (used by the api_*.cpp files
// only): write the body, send one request through the transport with its one
// accepted status, read the answer into its record.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api_helper/api_client.hpp"
#include "sdk/api/api_json.hpp"
#include "utils/errors.hpp"

namespace morva::sdk::api_call {

using api_helper::Header;

// Member names whose values are masked in the transport's trace log, on top
// of its default list: wrapped keys, sealed private keys, challenges.
const std::vector<std::string>& SecretMembers();

// One request; the answer body, as the transport read it (an answer may be
// large: it is not copied on its way to the decoding). Transport and status failures are
// the transport's utils::APIError, wrapped with the call trace.
Result<Bytes> Send(api_helper::ApiClient& api, std::string_view method, const std::string& path,
                         const std::optional<std::string>& body, int status,
                         const std::vector<Header>& headers = {});

// Send, then read the answer as `A`.
template <class A>
Result<A> Call(api_helper::ApiClient& api, std::string_view method, const std::string& path,
               const std::optional<std::string>& body, int status, std::string_view record,
               const std::vector<Header>& headers = {}) {
  MORVA_ASSIGN_OR_RETURN(Bytes answer, Send(api, method, path, body, status, headers));
  return DecodeAnswer<A>(AsText(answer), record);
}

// The JSON body of a request record.
template <class R>
Result<std::optional<std::string>> Body(const R& request) {
  MORVA_ASSIGN_OR_RETURN(std::string text, EncodeBodyOf([&] { return apiEncode(request); }));
  return std::optional<std::string>(std::move(text));
}

// One path segment or query value, percent-encoded.
inline std::string Esc(std::string_view value) { return api_helper::PercentEncode(value); }

// "?lookup_proxy_key=1|0&lookup_group_key=1|0".
std::string Lookups(bool lookupProxyKey, bool lookupGroupKey);

// The header "AUTHORIZATION: Bearer <jwt>".
std::vector<Header> Bearer(const std::string& jwt);

// A session lookup answered 404 with exactly {"model":"Message"} becomes
// "NO_TOKEN_FOR_YOU"; every other error is passed on.
Error MapSessionNotFound(const Error& err);

}  // namespace morva::sdk::api_call
