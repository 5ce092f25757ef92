// JSON-over-HTTP(S) transport: one request, every failure as a utils::APIError.
//
// An ApiClient holds the base URL of a server, the headers sent with every
// request, the owner's logger and the server session (session id and CSRF
// token handed out by the server in answer headers). One client serves
// concurrent requests from any thread; nothing is locked while a request is
// in flight. Connections belong to the process, not to a client: every client
// draws on one bounded pool (api_helper/handle_pool.hpp), and a connection to
// a server serves the requests of any client in turn; the session headers are
// set per request, and no cookie store is kept.
//
// Safety rules built in:
// - header names and values holding CR, LF or NUL (and names that are not
//   HTTP tokens) are refused with "REQUEST_ERROR" before anything is sent;
// - redirects are never followed: a 3xx answer is a status error;
// - TLS peers are always verified against the system trust store;
// - a request other than GET, HEAD and OPTIONS is sent once: when the reused
//   connection it went out on closes before any byte of answer, libcurl's
//   re-send on a new connection is stopped, and the call fails with
//   "NETWORK_ERROR", Status 0, as for a server that never answered. The
//   server may have applied it: callers that must know settle it against the
//   server. GET, HEAD and OPTIONS may be sent again by libcurl;
// - an answer's body is bounded once decoded (MaxAnswerBytes), gzip included;
// - bodies are logged at trace level only through RedactBody(), and nothing is
//   formatted for the log unless trace is enabled on the logger.
//
// Callers put every outside value into a path segment or a query value
// through PercentEncode() (a canonical UUID passes unchanged).
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/bytes.hpp"
#include "utils/errors.hpp"

namespace spdlog {
class logger;
}

namespace morva::api_helper {

// One HTTP header. Repeated names are all sent, in order.
struct Header {
  std::string Name;
  std::string Value;
};

// The JSON error body servers send with an unexpected status.
struct serverError {
  std::string Code;    // "error_code"
  std::string Id;      // "error_id"
  std::string Detail;  // "detail"
};

// Transport codes put into utils::APIError::Code.
inline constexpr std::string_view kRequestError = "REQUEST_ERROR";
inline constexpr std::string_view kNetworkError = "NETWORK_ERROR";
inline constexpr std::string_view kResponseReaderError = "RESPONSE_READER_ERROR";
inline constexpr std::string_view kUnknownError = "UNKNOWN";
// The request was stopped by Abort() (its owner is closing).
inline constexpr std::string_view kAbortedError = "REQUEST_ABORTED";

// Default bound of an answer's decoded body. The largest real answers (a
// chain page of 100 blocks, a page of group members, a batch of sealed keys)
// stay below a few MiB.
inline constexpr std::size_t kDefaultMaxAnswerBytes = std::size_t{64} << 20;

struct ApiClientOptions {
  // Base URL; one trailing "/" is dropped ("https://h//" keeps one).
  std::string BaseURL;
  // Sent with every request after Accept and Content-Type, in order.
  std::vector<Header> ExtraHeaders;
  // The owner's logger; null means no logging.
  std::shared_ptr<spdlog::logger> Logger;
  // Bound of an answer's body once decoded (gzip included): past it the
  // transfer stops and the call fails with "RESPONSE_READER_ERROR". A plain
  // answer announcing more is refused before its body is read.
  std::size_t MaxAnswerBytes = kDefaultMaxAnswerBytes;
};

class ApiClient {
 public:
  explicit ApiClient(ApiClientOptions options);
  ~ApiClient();
  ApiClient(const ApiClient&) = delete;
  ApiClient& operator=(const ApiClient&) = delete;

  // Sends one request to ApiURL() + path (plain concatenation; the caller
  // encodes values with PercentEncode) and returns the answer body when the
  // status equals `expectedStatus`.
  //
  // - body: sent as is; std::nullopt sends no body (POST, PUT and PATCH then
  //   send an empty body with "Content-Length: 0").
  // - headers: per-call headers, sent after the extra headers.
  // - secretMembers: JSON member names whose values are masked in the trace
  //   log of this request's and answer's bodies, on top of
  //   DefaultSecretMembers().
  //
  // Errors are utils::APIError values without a call trace: "REQUEST_ERROR"
  // (bad method, URL or header; nothing sent), "NETWORK_ERROR" (no answer;
  // a request that changes state may have been applied, see above),
  // "RESPONSE_READER_ERROR" (answer body could not be read, or larger than
  // MaxAnswerBytes once decoded), the server's "error_code" or "UNKNOWN"
  // (unexpected status).
  Result<Bytes> MakeRequest(std::string_view method, std::string_view path, std::optional<std::string_view> body,
                            int expectedStatus, const std::vector<Header>& headers = {},
                            const std::vector<std::string>& secretMembers = {});

  const std::string& ApiURL() const { return apiURL_; }
  const std::vector<Header>& ExtraHeaders() const { return extraHeaders_; }
  const std::shared_ptr<spdlog::logger>& Logger() const { return logger_; }

  // The server session. Each read and each replacement of either value is
  // atomic; the two values are independent.
  std::string SessionId() const;
  std::string CSRFToken() const;
  // Both values read under one hold of the lock.
  std::pair<std::string, std::string> Session() const;
  void SetSessionId(std::string value);
  void SetCSRFToken(std::string value);
  void SetSession(std::string sessionId, std::string csrfToken);
  // Empties both values.
  void ClearSession();
  // True when both values are non-empty.
  bool HasSession() const;

  // Stops every request in flight (within about a second: libcurl calls its
  // progress check at least that often) and refuses new ones, each with
  // "REQUEST_ABORTED", until Resume().
  void Abort() { aborting_.store(true, std::memory_order_release); }
  void Resume() { aborting_.store(false, std::memory_order_release); }

 private:
  std::string apiURL_;
  std::vector<Header> extraHeaders_;
  std::shared_ptr<spdlog::logger> logger_;
  std::size_t maxAnswerBytes_;

  mutable std::mutex sessionMu_;
  std::string sessionId_;
  std::string csrfToken_;

  std::atomic<bool> aborting_{false};
};

// api_helper.NewApiClient (base URL, extra headers, logger).
std::unique_ptr<ApiClient> NewApiClient(std::string baseURL, std::vector<Header> extraHeaders,
                                        std::shared_ptr<spdlog::logger> logger);

// Percent-encodes a value for one URL path segment or one query value: every
// byte except the unreserved characters A-Z a-z 0-9 "-" "." "_" "~" becomes
// "%XX" (upper-case hex). A canonical UUID is returned unchanged. A value that
// is exactly "." or ".." is encoded as "%2E" / "%2E%2E" so that it cannot act
// as a path step.
std::string PercentEncode(std::string_view value);

// Member names masked by RedactBody in every body: jwt, additional_jwt,
// challenge, signed_challenge, secret, factor_token, new_id, token, password,
// data_b64, session_id, csrf_token; any name containing "private" (private
// keys) is masked as well.
std::span<const std::string_view> DefaultSecretMembers();

// The body as it may appear in a log: a JSON body is re-serialised with the
// value of every secret member (at any depth; DefaultSecretMembers() plus
// `extraSecretMembers`) replaced by "***"; an empty body is ""; a body that is
// not JSON is replaced by "<N bytes, not JSON>" (it could be a cut-off secret).
// Member names are compared ASCII case-insensitively.
std::string RedactBody(std::string_view body, const std::vector<std::string>& extraSecretMembers = {});

// True when `name` is a secret member name (default list, names containing
// "private", or one of `extraSecretMembers`).
bool IsSecretMember(std::string_view name, const std::vector<std::string>& extraSecretMembers = {});

}  // namespace morva::api_helper
