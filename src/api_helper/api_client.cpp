#include "api_helper/api_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "api_helper/handle_pool.hpp"
#include "utils/json.hpp"

namespace morva::api_helper {
namespace {

constexpr const char* kSessionIdHeader = "X-HDR-Session-Id";
constexpr const char* kCSRFAnswerHeader = "X-HDR-CSRF-Token";

// RFC 9110 token characters (method and header names).
bool IsTokenChar(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+':
    case '-': case '.': case '^': case '_': case '`': case '|': case '~':
      return true;
    default:
      return false;
  }
}

bool IsToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!IsTokenChar(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

// Field values may hold visible characters, spaces, tabs and bytes >= 0x80;
// CR, LF, NUL and the other control characters would let a value end the
// header line or the head of the request.
bool IsValidHeaderValue(std::string_view s) {
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7F) return false;
  }
  return true;
}

std::unexpected<Error> TransportError(std::string_view code, const std::string& url, std::string_view method,
                                      std::string details) {
  // Server errors of the transport carry no call trace.
  return std::unexpected(Error(utils::APIError{.Status = 0,
                                               .Url = url,
                                               .Method = std::string(method),
                                               .Code = std::string(code),
                                               .Details = std::move(details)}));
}

// Checks the URL as libcurl will read it; only http and https are allowed.
// Gives the URL's origin ("scheme://host:port") in `origin`.
std::optional<std::string> CheckURL(const std::string& url, std::string& origin) {
  CURLU* u = curl_url();
  if (u == nullptr) return "out of memory";
  std::optional<std::string> problem;
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    problem = fmt::format("invalid URL: {}", curl_url_strerror(rc));
  } else {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr) {
      problem = "invalid URL: no scheme";
    } else if (std::string_view(scheme) != "http" && std::string_view(scheme) != "https") {
      problem = fmt::format("unsupported protocol scheme \"{}\"", scheme);
    } else if (curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK && host != nullptr &&
               curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK && port != nullptr) {
      origin = fmt::format("{}://{}:{}", scheme, host, port);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  return problem;
}

struct HeaderList {
  curl_slist* list = nullptr;
  ~HeaderList() { curl_slist_free_all(list); }
  bool Add(const std::string& line) {
    curl_slist* next = curl_slist_append(list, line.c_str());
    if (next == nullptr) return false;
    list = next;
    return true;
  }
};

// "Name: Value"; an empty value is written "Name;" (libcurl reads "Name:" as
// "do not send this header").
std::string HeaderLine(std::string_view name, std::string_view value) {
  if (value.empty()) return fmt::format("{};", name);
  return fmt::format("{}: {}", name, value);
}

struct Transfer {
  CURL* handle = nullptr;
  Bytes body;
  std::size_t maxBody = 0;
  bool bodyStarted = false;
  // The decoded body passed maxBody: the transfer was stopped.
  bool tooLarge = false;
  // Whether libcurl may send the request again on a new connection when the
  // reused one closed before any answer byte.
  bool mayResend = false;
  int attempts = 0;
  // A second attempt was stopped before it was sent.
  bool resendRefused = false;
  int lastStatus = 0;
  // Set once the head of a final (non-1xx) answer has been received: an error
  // after that is a failure to read the body, not a missing answer.
  bool headComplete = false;
};

// A plain answer's body is made room for once, from its Content-Length, and
// refused at once when that is above the bound; a compressed one grows as it
// is decoded, never past the bound.
std::size_t OnBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t->bodyStarted) {
    t->bodyStarted = true;
    curl_off_t announced = -1;
    curl_header* encoding = nullptr;
    if (curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced) == CURLE_OK && announced > 0 &&
        curl_easy_header(t->handle, "Content-Encoding", 0, CURLH_HEADER, -1, &encoding) == CURLHE_MISSING) {
      if (static_cast<std::uint64_t>(announced) > t->maxBody) {
        t->tooLarge = true;
        return 0;
      }
      try {
        t->body.reserve(static_cast<std::size_t>(announced));
      } catch (const std::bad_alloc&) {
        return 0;
      }
    }
  }
  if (n > t->maxBody - t->body.size()) {
    t->tooLarge = true;
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  try {
    if (t->body.size() + n > t->body.capacity()) {
      t->body.reserve(std::min(t->maxBody, std::max(t->body.size() + n, t->body.capacity() * 2)));
    }
    t->body.insert(t->body.end(), reinterpret_cast<const std::uint8_t*>(data),
                   reinterpret_cast<const std::uint8_t*>(data) + n);
  } catch (const std::bad_alloc&) {
    return 0;  // aborts the transfer with CURLE_WRITE_ERROR
  }
  return n;
}

// Called by libcurl before each sending of the request. A second call within
// one transfer is libcurl's own re-send after a reused connection closed
// without an answer: the server may have applied the first one.
int OnPrerequest(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  if (++t->attempts > 1 && !t->mayResend) {
    t->resendRefused = true;
    return CURL_PREREQFUNC_ABORT;
  }
  return CURL_PREREQFUNC_OK;
}

// libcurl's progress check: a non-zero answer stops the transfer.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const std::atomic<bool>*>(user)->load(std::memory_order_acquire) ? 1 : 0;
}

std::size_t OnHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  std::string_view line(data, n);
  if (line.starts_with("HTTP/")) {
    // "HTTP/1.1 200 OK" or "HTTP/2 200"
    const auto sp = line.find(' ');
    t->lastStatus = 0;
    if (sp != std::string_view::npos) {
      for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
        t->lastStatus = t->lastStatus * 10 + (line[i] - '0');
        if (t->lastStatus > 999) break;
      }
    }
  } else if (line == "\r\n" || line == "\n") {
    if (t->lastStatus >= 200) t->headComplete = true;
  }
  return n;
}

// The first non-empty value of an answer header, if any.
std::optional<std::string> AnswerHeader(CURL* h, const char* name) {
  curl_header* hdr = nullptr;
  if (curl_easy_header(h, name, 0, CURLH_HEADER, -1, &hdr) != CURLHE_OK || hdr == nullptr) return std::nullopt;
  if (hdr->value == nullptr) return std::nullopt;
  std::string_view v(hdr->value);
  // Some libcurl versions leave the line's CR on an empty value.
  while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

std::optional<serverError> DecodeServerError(std::string_view body) {
  auto parsed = utils::ParseJson(body);
  if (!parsed) return std::nullopt;
  const nlohmann::json& doc = *parsed;
  if (doc.is_null()) return serverError{};
  if (!doc.is_object()) return std::nullopt;
  serverError out;
  const std::pair<const char*, std::string*> fields[] = {
      {"error_code", &out.Code}, {"error_id", &out.Id}, {"detail", &out.Detail}};
  for (const auto& [key, dst] : fields) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string()) return std::nullopt;  // a member of the wrong type fails the decoding
    *dst = it->get<std::string>();
  }
  return out;
}

bool TraceOn(const std::shared_ptr<spdlog::logger>& logger) {
  return logger && logger->should_log(spdlog::level::trace);
}
bool DebugOn(const std::shared_ptr<spdlog::logger>& logger) {
  return logger && logger->should_log(spdlog::level::debug);
}

// Requests that change nothing on the server, which libcurl may send again.
bool IsIdempotent(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

bool SendsEmptyBodyWhenNone(std::string_view method) {
  return method == "POST" || method == "PUT" || method == "PATCH";
}

// ---- MakeRequest, step by step

// The request's header lines, in the order they are sent: the first name or
// value that could end a header line or the head of the request is refused
// (its text returned) before anything is sent.
std::optional<std::string> AddHeaders(HeaderList& list, const std::vector<Header>& clientHeaders,
                                      const std::vector<Header>& headers, const std::string& sessionId,
                                      const std::string& csrfToken) {
  std::optional<std::string> badHeader;
  auto add = [&](std::string_view name, std::string_view value) {
    if (badHeader) return;
    if (!IsToken(name)) {
      badHeader = fmt::format("invalid header field name \"{}\"", name);
    } else if (!IsValidHeaderValue(value)) {
      badHeader = fmt::format("invalid header field value for \"{}\"", name);
    } else if (!list.Add(HeaderLine(name, value))) {
      badHeader = "out of memory";
    }
  };
  add("Accept", "application/json");
  add("Content-Type", "application/json");
  for (const Header& hd : clientHeaders) add(hd.Name, hd.Value);
  for (const Header& hd : headers) add(hd.Name, hd.Value);
  if (!sessionId.empty()) add(kSessionIdHeader, sessionId);
  if (!csrfToken.empty()) add("X-CSRFToken", csrfToken);
  add("X-HDR-Method", "HDR");
  if (badHeader) return badHeader;
  // Not a header sent: it stops libcurl from adding "Expect: 100-continue"
  // and waiting for the interim answer before sending a large body.
  if (!list.Add("Expect:")) return "out of memory";
  return std::nullopt;
}

// The options every request sets on its handle (the handle was reset when
// last returned to the pool): the transport's safe defaults and the
// callbacks that fill `transfer` and stop the transfer once `aborting`.
void SetTransferOptions(CURL* h, const std::string& url, const HeaderList& list, char* errbuf, Transfer& transfer,
                        std::atomic<bool>& aborting) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // gzip only, decoded here: what common HTTP clients ask for by default.
  // Offering brotli made servers compress each small answer at a cost far
  // above the answer's (and decoding one cost more than reading it).
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 0L);
  // One connection per handle: a second one would stay open idle.
  curl_easy_setopt(h, CURLOPT_MAXCONNECTS, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, 60L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.list);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &OnPrerequest);
  curl_easy_setopt(h, CURLOPT_PREREQDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, static_cast<void*>(&aborting));
  // A proxy's answer to the tunnel request is not the server's answer: kept
  // out of OnHeader, a tunnel that then fails is a missing answer.
  curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
}

// The method and the body. `methodText` must outlive the transfer, and so
// must the body's bytes: libcurl reads them in place while the request runs.
void SetMethodAndBody(CURL* h, std::string_view method, const std::string& methodText,
                      std::optional<std::string_view> body) {
  if (method == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (method == "GET" && !body) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    std::optional<std::string_view> sent = body;
    if (!sent && SendsEmptyBodyWhenNone(method)) sent = std::string_view();
    if (sent) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(sent->size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, sent->empty() ? "" : sent->data());
    }
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, methodText.c_str());
  }
}

// The error of a transfer libcurl ended with `rc`: what was known of the
// answer when it stopped says which.
std::unexpected<Error> TransferError(CURLcode rc, const char* errbuf, const Transfer& transfer, const std::string& url,
                                     std::string_view method, std::size_t maxAnswerBytes) {
  std::string details = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (rc == CURLE_URL_MALFORMAT) return TransportError(kRequestError, url, method, std::move(details));
  if (transfer.resendRefused) {
    return TransportError(kNetworkError, url, method,
                          "the connection closed before any answer; the request was not sent again (the server "
                          "may have applied it)");
  }
  if (rc == CURLE_ABORTED_BY_CALLBACK) return TransportError(kAbortedError, url, method, std::move(details));
  if (transfer.tooLarge) {
    return TransportError(kResponseReaderError, url, method,
                          fmt::format("the answer's body is larger than the limit of {} bytes", maxAnswerBytes));
  }
  // A body that cannot be read ends the call before the session update.
  if (transfer.headComplete) return TransportError(kResponseReaderError, url, method, std::move(details));
  return TransportError(kNetworkError, url, method, std::move(details));
}

// An answer whose status is not the one expected: the server's error as its
// body names it ("error_code", "error_id", "detail"), else an unknown one.
std::unexpected<Error> StatusError(long status, const std::string& url, const std::string& method, const Bytes& body) {
  utils::APIError err{.Status = static_cast<int>(status), .Url = url, .Method = method};
  err.Raw = ToString(body);
  auto decoded = DecodeServerError(err.Raw);
  if (decoded && !decoded->Code.empty()) {
    err.Code = std::move(decoded->Code);
    err.Id = std::move(decoded->Id);
    err.Details = std::move(decoded->Detail);
  } else {
    err.Code = std::string(kUnknownError);
  }
  return std::unexpected(Error(std::move(err)));
}

}  // namespace

ApiClient::ApiClient(ApiClientOptions options)
    : apiURL_(std::move(options.BaseURL)),
      extraHeaders_(std::move(options.ExtraHeaders)),
      logger_(std::move(options.Logger)),
      maxAnswerBytes_(options.MaxAnswerBytes) {
  if (!apiURL_.empty() && apiURL_.back() == '/') apiURL_.pop_back();
}

ApiClient::~ApiClient() = default;

std::unique_ptr<ApiClient> NewApiClient(std::string baseURL, std::vector<Header> extraHeaders,
                                        std::shared_ptr<spdlog::logger> logger) {
  return std::make_unique<ApiClient>(
      ApiClientOptions{.BaseURL = std::move(baseURL), .ExtraHeaders = std::move(extraHeaders), .Logger = std::move(logger)});
}

std::string ApiClient::SessionId() const {
  std::lock_guard lock(sessionMu_);
  return sessionId_;
}

std::string ApiClient::CSRFToken() const {
  std::lock_guard lock(sessionMu_);
  return csrfToken_;
}

std::pair<std::string, std::string> ApiClient::Session() const {
  std::lock_guard lock(sessionMu_);
  return {sessionId_, csrfToken_};
}

void ApiClient::SetSessionId(std::string value) {
  std::lock_guard lock(sessionMu_);
  sessionId_ = std::move(value);
}

void ApiClient::SetCSRFToken(std::string value) {
  std::lock_guard lock(sessionMu_);
  csrfToken_ = std::move(value);
}

void ApiClient::SetSession(std::string sessionId, std::string csrfToken) {
  std::lock_guard lock(sessionMu_);
  sessionId_ = std::move(sessionId);
  csrfToken_ = std::move(csrfToken);
}

void ApiClient::ClearSession() { SetSession({}, {}); }

bool ApiClient::HasSession() const {
  std::lock_guard lock(sessionMu_);
  return !sessionId_.empty() && !csrfToken_.empty();
}

Result<Bytes> ApiClient::MakeRequest(std::string_view method, std::string_view path,
                                     std::optional<std::string_view> body, int expectedStatus,
                                     const std::vector<Header>& headers,
                                     const std::vector<std::string>& secretMembers) {
  std::string url;
  url.reserve(apiURL_.size() + path.size());
  url.append(apiURL_).append(path);

  // 1. Everything that can be refused is refused before anything is sent.
  if (!IsToken(method)) {
    return TransportError(kRequestError, url, method, fmt::format("invalid method \"{}\"", method));
  }
  std::string origin;
  if (auto problem = CheckURL(url, origin)) return TransportError(kRequestError, url, method, std::move(*problem));
  auto [sessionId, csrfToken] = Session();
  HeaderList list;
  if (auto bad = AddHeaders(list, extraHeaders_, headers, sessionId, csrfToken)) {
    return TransportError(kRequestError, url, method, std::move(*bad));
  }
  if (aborting_.load(std::memory_order_acquire)) return TransportError(kAbortedError, url, method, "the client is closing");

  detail::HandlePool::Lease lease = detail::HandlePool::Process().Acquire(origin);
  CURL* h = lease.get();
  if (h == nullptr) return TransportError(kRequestError, url, method, "cannot create an HTTP handle");

  // 2. Options of this request.
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer transfer{.handle = h, .maxBody = maxAnswerBytes_, .mayResend = IsIdempotent(method)};
  const std::string methodText(method);
  SetTransferOptions(h, url, list, errbuf, transfer, aborting_);
  SetMethodAndBody(h, method, methodText, body);
  if (DebugOn(logger_)) logger_->debug("API call: {} {}", method, url);
  if (TraceOn(logger_)) {
    logger_->trace("Request body: {}", body ? RedactBody(*body, secretMembers) : std::string());
  }

  // 3. Send and read the whole answer.
  if (const CURLcode rc = curl_easy_perform(h); rc != CURLE_OK) {
    return TransferError(rc, errbuf, transfer, url, method, maxAnswerBytes_);
  }
  if (!transfer.headComplete) {
    // libcurl accepts a connection closed inside the head of the answer.
    return TransportError(kNetworkError, url, method, "connection closed before the end of the answer's head");
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);

  // 4. Session values from the answer, whatever its status.
  if (auto v = AnswerHeader(h, kSessionIdHeader)) SetSessionId(std::move(*v));
  if (auto v = AnswerHeader(h, kCSRFAnswerHeader)) {
    if (TraceOn(logger_)) logger_->trace("New CSRF token set");
    SetCSRFToken(std::move(*v));
  }
  if (DebugOn(logger_)) logger_->debug("Received response to {} {}, status code: {}", method, url, status);
  if (TraceOn(logger_)) logger_->trace("Response body: {}", RedactBody(AsText(transfer.body), secretMembers));

  // 5. Any other status is an error.
  if (status != expectedStatus) return StatusError(status, url, methodText, transfer.body);
  return std::move(transfer.body);
}

}  // namespace morva::api_helper
