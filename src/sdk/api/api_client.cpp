/*
 * Implements the shared request helpers of api_call and the stateless parts of tovanApiClient.
 * Send hands the optional body to the transport as a view, together with the member list to mask
 * in its trace. It turns a transport abort into the SDK's closed error. The other helpers build
 * the lookup query and the bearer header, and remap one specific 404 answer. The constructor
 * refuses a null transport, and clear and isAuthenticated only defer to the transport's session.
 */
#include "sdk/api/api_client.hpp"

#include <cstdlib>
#include <utility>

#include "sdk/api/api_call.hpp"
#include "sdk/common/errors.hpp"

namespace morva::sdk {

namespace api_call {

// Built once on first use and returned by reference, so every request shares the same list without
// rebuilding it.
const std::vector<std::string>& SecretMembers() {
  static const std::vector<std::string> members = {
      "next_chall",       "data",
      "encrypted_message_key", "encrypted_symkey_roek",
      "encrypted_symkey_group", "encrypted_encryption_privkey",
      "encrypted_signing_privkey", "pre_validation",
  };
  return members;
}

Result<Bytes> Send(api_helper::ApiClient& api, std::string_view method, const std::string& path,
                         const std::optional<std::string>& body, int status, const std::vector<Header>& headers) {
  // The view points into *body, which the caller keeps alive for the whole MakeRequest call.
  std::optional<std::string_view> bodyView;
  if (body) bodyView = *body;
  auto answer = api.MakeRequest(method, path, bodyView, status, headers, SecretMembers());
  if (!answer) {
    // Stopped because the instance is closing: the caller's answer is the
    // closed instance's, whatever the request was.
    const utils::APIError* stopped = answer.error().AsAPI();
    if (stopped != nullptr && stopped->Code == api_helper::kAbortedError) {
      return Fail(ErrorSdkClosed.AddDetails("the request was stopped by Close"));
    }
    return Forward(answer.error());
  }
  return std::move(*answer);
}

// Example: Lookups(true, false) gives "?lookup_proxy_key=1&lookup_group_key=0". The result starts
// with '?', so it belongs after a path that has no query yet.
std::string Lookups(bool lookupProxyKey, bool lookupGroupKey) {
  std::string q = "?lookup_proxy_key=";
  q += lookupProxyKey ? "1" : "0";
  q += "&lookup_group_key=";
  q += lookupGroupKey ? "1" : "0";
  return q;
}

std::vector<Header> Bearer(const std::string& jwt) { return {Header{"AUTHORIZATION", "Bearer " + jwt}}; }

Error MapSessionNotFound(const Error& err) {
  static constexpr std::string_view kMessageNotFound = R"({"model":"Message"})";
  const utils::APIError* api = err.AsAPI();
  // The raw body must equal the literal byte for byte, so a 404 carrying any other text, even the
  // same JSON with spaces, stays the transport's error.
  if (api != nullptr && api->Status == 404 && api->Raw == kMessageNotFound) {
    return Error::Wrap(ErrorNoTokenForYou);
  }
  return Error::Wrap(err);
}

}  // namespace api_call

tovanApiClient::tovanApiClient(std::unique_ptr<api_helper::ApiClient> transport) : api_(std::move(transport)) {
  // Aborting here lets every later api_-> use assume a transport is present.
  if (!api_) std::abort();
}

void tovanApiClient::clear() { api_->ClearSession(); }

bool tovanApiClient::isAuthenticated() const { return api_->HasSession(); }

}  // namespace morva::sdk
