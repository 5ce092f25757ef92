/*
 * Checks ApiClient::MakeRequest against two servers: a scripted FakeServer and a RawServer that
 * plays back fixed bytes. The tests cover how each status and body maps to a result or an
 * APIError, and which failures leave Status at 0 with NETWORK_ERROR, RESPONSE_READER_ERROR or
 * REQUEST_ERROR. They also cover what is refused before any connection, and how headers, methods,
 * bodies, targets, proxies and connection reuse look on the wire. Error cases check that Url is
 * the base joined with the path as given, that Method is echoed, and that no trace is attached.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "api_helper/api_client.hpp"
#include "fake_server/fake_server.hpp"

namespace morva::api_helper {
namespace {

using fake_server::Answer;
using fake_server::FakeServer;
using fake_server::RawServer;
using fake_server::ScriptedAnswer;

// Converts a returned body to text so it can be compared with the scripted string.
std::string Text(const Bytes& b) { return ToString(b); }

// The header lines of a raw HTTP/1.1 request, in the order sent.
std::vector<std::string> HeaderLines(const std::string& raw) {
  std::vector<std::string> out;
  // headEnd marks the blank line, and each header line sits between two CRLFs before it. Example:
  // "GET / HTTP/1.1\r\nA: 1\r\nB: 2\r\n\r\n" yields "A: 1", then "B: 2", and the loop stops once
  // pos reaches the CRLF at headEnd.
  const auto headEnd = raw.find("\r\n\r\n");
  std::size_t pos = raw.find("\r\n");  // skip the request line
  while (pos != std::string::npos && pos < headEnd) {
    // pos + 2 skips the CRLF just found. If the text has no blank line, headEnd is npos and the
    // loop reads to the end, where a substr with next at npos takes the rest.
    const auto next = raw.find("\r\n", pos + 2);
    out.push_back(raw.substr(pos + 2, next - pos - 2));
    pos = next;
  }
  return out;
}

// A complete minimal answer for RawServer tests whose answer content does not matter.
const char* kOkAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}";

class ApiClientTest : public ::testing::Test {
 protected:
  FakeServer server;
  // The base ends in one slash, which the client drops (see OneTrailingSlashIsDropped), so
  // "/api/..." paths join without a double slash.
  ApiClient client{ApiClientOptions{.BaseURL = server.BaseURL() + "/"}};
};

// Statuses and bodies: what comes back for each kind of answer.
TEST_F(ApiClientTest, AnswersTable) {
  // code, id and details are the expected APIError fields; the ok rows leave them empty and they
  // go unused.
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string contentType;
    int expected;
    bool ok;
    std::string code, id, details;
  } cases[] = {
      {"expected status with JSON", 200, R"({"a":1})", "application/json", 200, true, "", "", ""},
      {"expected status, empty body", 200, "", "application/json", 200, true, "", "", ""},
      {"expected 201", 201, R"({"id":"x"})", "application/json", 201, true, "", "", ""},
      {"204 when 200 is expected", 204, "", "", 200, false, "UNKNOWN", "", ""},
      {"other 2xx", 201, R"({"a":1})", "application/json", 200, false, "UNKNOWN", "", ""},
      {"server error body", 403, R"({"error_code":"NOT_AUTHENTICATED","error_id":"abc","detail":"x"})",
       "application/json", 200, false, "NOT_AUTHENTICATED", "abc", "x"},
      {"error body, code only", 409, R"({"error_code":"CONFLICT"})", "application/json", 200, false, "CONFLICT", "",
       ""},
      {"HTML error page", 500, "<html><body>Internal error</body></html>", "text/html", 200, false, "UNKNOWN", "",
       ""},
      {"detail without code", 400, R"({"detail":"bad"})", "application/json", 200, false, "UNKNOWN", "", ""},
      {"empty code", 400, R"({"error_code":"","detail":"bad"})", "application/json", 200, false, "UNKNOWN", "", ""},
      {"code of the wrong type", 400, R"({"error_code":5,"detail":"bad"})", "application/json", 200, false,
       "UNKNOWN", "", ""},
      {"id of the wrong type", 400, R"({"error_code":"E","error_id":7})", "application/json", 200, false,
       "UNKNOWN", "", ""},
      {"array body", 400, "[1,2]", "application/json", 200, false, "UNKNOWN", "", ""},
      {"JSON null", 401, "null", "application/json", 200, false, "UNKNOWN", "", ""},
      {"trailing garbage", 400, R"({"error_code":"E"} x)", "application/json", 200, false, "UNKNOWN", "", ""},
      {"empty error body", 502, "", "", 200, false, "UNKNOWN", "", ""},
  };
  // Only an answer whose status equals the expected one succeeds; for example, 201 against 200
  // fails as UNKNOWN. Code, id and detail are taken only from a JSON object with a non-empty
  // string error_code and, when present, a string error_id. Anything else becomes UNKNOWN with
  // empty id and details, while Raw still holds the whole body.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Routes are cleared for each case, so the case's own script is the only answer for the path.
    server.ResetRoutes();
    server.Script("GET", "/api/thing/",
                  ScriptedAnswer{.Reply = Answer{.Status = c.status, .Body = c.body, .ContentType = c.contentType}});
    // The route is scripted for the bare path while the request adds ?page=1, so matching ignores
    // the query. The error's Url below still keeps the query.
    auto r = client.MakeRequest("GET", "/api/thing/?page=1", std::nullopt, c.expected);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(Text(*r), c.body);
      continue;
    }
    ASSERT_FALSE(r.has_value());
    const utils::APIError* e = r.error().AsAPI();
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(r.error().HasTrace());
    EXPECT_EQ(e->Status, c.status);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Id, c.id);
    EXPECT_EQ(e->Details, c.details);
    // Raw holds the body exactly as received in every failing case, including HTML and malformed
    // JSON.
    EXPECT_EQ(e->Raw, c.body);
    EXPECT_EQ(e->Method, "GET");
    EXPECT_EQ(e->Url, server.BaseURL() + "/api/thing/?page=1");
  }
}

// Failures below the status: no answer, a broken answer, a cut-off body.
TEST(ApiClientTransport, FailuresTable) {
  // The answer declares gzip but carries plain text, so decoding fails, not reading.
  std::string gzipGarbage = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 8\r\n\r\nnotgzip!";
  struct Case {
    const char* name;
    std::string raw;
    std::string code;
  } cases[] = {
      {"body shorter than Content-Length", "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"a\":", "RESPONSE_READER_ERROR"},
      {"chunked body cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n10\r\n{\"a\":", "RESPONSE_READER_ERROR"},
      {"undecodable gzip body", gzipGarbage, "RESPONSE_READER_ERROR"},
      {"closed in the middle of the head", "HTTP/1.1 200 OK\r\nContent-Le", "NETWORK_ERROR"},
      {"closed before any answer", "", "NETWORK_ERROR"},
      {"not HTTP", "hello there\r\n\r\n", "NETWORK_ERROR"},
  };
  // RESPONSE_READER_ERROR is expected when a head was read but the body fails. NETWORK_ERROR is
  // expected when no complete HTTP head arrived. In both cases Status is 0 and Raw is empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer raw(c.raw);
    ApiClient client(ApiClientOptions{.BaseURL = raw.BaseURL()});
    auto r = client.MakeRequest("POST", "/api/x/", R"({"k":"v"})", 200);
    ASSERT_FALSE(r.has_value());
    const utils::APIError* e = r.error().AsAPI();
    ASSERT_NE(e, nullptr);
    EXPECT_FALSE(r.error().HasTrace());
    EXPECT_EQ(e->Status, 0);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Url, raw.BaseURL() + "/api/x/");
    EXPECT_EQ(e->Method, "POST");
    EXPECT_FALSE(e->Details.empty());
    EXPECT_TRUE(e->Raw.empty());
  }
}

// ClosedPortURL gives a URL where nothing listens, so the connection itself fails.
TEST(ApiClientTransport, ClosedPortIsANetworkError) {
  const std::string base = fake_server::ClosedPortURL();
  ApiClient client(ApiClientOptions{.BaseURL = base});
  auto r = client.MakeRequest("DELETE", "/api/x/", std::nullopt, 200);
  ASSERT_FALSE(r.has_value());
  const utils::APIError* e = r.error().AsAPI();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Status, 0);
  EXPECT_EQ(e->Code, "NETWORK_ERROR");
  EXPECT_EQ(e->Url, base + "/api/x/");
  EXPECT_EQ(e->Method, "DELETE");
  // An APIError holding only Status 0 and Code NETWORK_ERROR is enough for Is to match this error,
  // even though its Url and Method are also set.
  EXPECT_TRUE(r.error().Is(utils::APIError{.Status = 0, .Code = "NETWORK_ERROR"}));
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Saves the current value before changing it; a null value unsets the variable.
  void Set(const char* name, const char* value) {
    const char* old = std::getenv(name);
    saved_.push_back({name, old ? std::optional<std::string>(old) : std::nullopt});
    if (value != nullptr) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    // Restores in reverse order, so a name set twice ends with the value it had before the first
    // Set. Example: on an unset X, Set("X","a") then Set("X","b") restores "a" first, then unsets
    // X.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->second) {
        ::setenv(it->first.c_str(), it->second->c_str(), 1);
      } else {
        ::unsetenv(it->first.c_str());
      }
    }
  }

 private:
  // Each entry pairs a name with its earlier value, or nullopt when the variable was unset.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

// A proxy taken from the environment answers the tunnel request, then the
// tunnel gives nothing: the server never answered, whatever the proxy said.
TEST(ApiClientTransport, ProxyTunnelWithoutAnswerIsANetworkError) {
  // The refused answer carries 403, yet Status must stay 0: the proxy's status is never reported
  // as the server's.
  const std::string accepted = "HTTP/1.1 200 Connection established\r\n\r\n";
  const std::string refused = "HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n";
  for (const std::string& proxyAnswer : {accepted, refused}) {
    SCOPED_TRACE(proxyAnswer);
    RawServer proxy(proxyAnswer);
    ScopedEnv env;
    const std::string proxyURL = proxy.BaseURL();
    // Every other proxy variable, and both spellings of NO_PROXY, are cleared so that https_proxy
    // alone decides where the request goes.
    for (const char* name : {"HTTPS_PROXY", "ALL_PROXY", "all_proxy", "NO_PROXY", "no_proxy"}) env.Set(name, nullptr);
    env.Set("https_proxy", proxyURL.c_str());
    // The proxy is asked for the host by name: nothing is resolved here.
    ApiClient client(ApiClientOptions{.BaseURL = "https://api.morva.invalid"});
    auto r = client.MakeRequest("GET", "/api/x/", std::nullopt, 200);
    ASSERT_FALSE(r.has_value());
    const utils::APIError* e = r.error().AsAPI();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, 0);
    EXPECT_EQ(e->Code, "NETWORK_ERROR") << e->Details;
    EXPECT_EQ(e->Url, "https://api.morva.invalid/api/x/");
    // Exactly one request reaches the proxy: the tunnel request, which names the host with the
    // default HTTPS port 443.
    ASSERT_EQ(proxy.Requests().size(), 1u);
    EXPECT_TRUE(proxy.Requests()[0].starts_with("CONNECT api.morva.invalid:443 ")) << proxy.Requests()[0];
  }
}

// The client must decode the gzip body to the plain JSON text and must announce gzip in its
// request's Accept-Encoding.
TEST(ApiClientTransport, GzipAnswerIsDecoded) {
  // gzip of {"a":1} (made with `printf '{"a":1}' | gzip -n`).
  const unsigned char gz[] = {0x1f, 0x8b, 0x08, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x03, 0xab, 0x56, 0x4a, 0x54,
                              0xb2, 0x32, 0xac, 0x05, 0x00, 0xaf, 0xac, 0x1b, 0x56, 0x07, 0x00, 0x00, 0x00};
  std::string raw = "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " + std::to_string(sizeof gz) +
                    "\r\n\r\n" + std::string(reinterpret_cast<const char*>(gz), sizeof gz);
  RawServer server(raw);
  ApiClient client(ApiClientOptions{.BaseURL = server.BaseURL()});
  auto r = client.MakeRequest("GET", "/", std::nullopt, 200);
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  EXPECT_EQ(Text(*r), R"({"a":1})");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_NE(server.Requests()[0].find("Accept-Encoding: gzip\r\n"), std::string::npos);
}

// Refused before anything is sent: bad methods, URLs and header texts.
TEST(ApiClientSafeForms, RefusedRequestsSendNothing) {
  // One server backs every case, and the final Connections check shows that none of the cases
  // opened a connection.
  RawServer raw(kOkAnswer);
  struct Case {
    const char* name;
    std::string method;
    std::string base;
    std::vector<Header> extra;
    std::vector<Header> perCall;
  } cases[] = {
      {"method with a space", "GE T", raw.BaseURL(), {}, {}},
      {"empty method", "", raw.BaseURL(), {}, {}},
      {"CR LF in a per-call value", "GET", raw.BaseURL(), {}, {{"AUTHORIZATION", "Bearer x\r\nX-Evil: 1"}}},
      {"LF in a per-call value", "GET", raw.BaseURL(), {}, {{"AUTHORIZATION", "Bearer x\nX-Evil: 1"}}},
      {"CR in an extra value", "GET", raw.BaseURL(), {{"X-MORVA-APP-ID", "a\rb"}}, {}},
      {"NUL in a value", "GET", raw.BaseURL(), {}, {{"X-A", std::string("a\0b", 3)}}},
      {"colon in a name", "GET", raw.BaseURL(), {}, {{"X-A: b", "c"}}},
      {"empty name", "GET", raw.BaseURL(), {}, {{"", "c"}}},
      {"not a URL", "GET", "not a url", {}, {}},
      {"unsupported scheme", "GET", "ftp://127.0.0.1:1", {}, {}},
      {"space in the host", "GET", "http://127.0.0 .1", {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApiClient client(ApiClientOptions{.BaseURL = c.base, .ExtraHeaders = c.extra});
    auto r = client.MakeRequest(c.method, "/api/x/", std::nullopt, 200, c.perCall);
    ASSERT_FALSE(r.has_value());
    const utils::APIError* e = r.error().AsAPI();
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Status, 0);
    EXPECT_EQ(e->Code, "REQUEST_ERROR");
    // Even a refused request reports Url as the base joined with the path, e.g. "not a
    // url/api/x/", and echoes the method as given, even when it is empty.
    EXPECT_EQ(e->Url, c.base + "/api/x/");
    EXPECT_EQ(e->Method, c.method);
    EXPECT_FALSE(e->Details.empty());
    EXPECT_FALSE(r.error().HasTrace());
  }
  EXPECT_EQ(raw.Connections(), 0u);
}

// A client remembers the URL it last found valid: that must never let
// another URL through, nor change the error of one refused before.
TEST(ApiClientSafeForms, AValidURLLetsNoOtherThrough) {
  RawServer raw(kOkAnswer);
  ApiClient client(ApiClientOptions{.BaseURL = raw.BaseURL()});
  // Returns the refusal's details so that a later refusal of the same path can be compared with
  // the first one.
  auto refused = [&](const std::string& path) {
    auto r = client.MakeRequest("GET", path, std::nullopt, 200);
    EXPECT_FALSE(r.has_value()) << path;
    const utils::APIError* e = r ? nullptr : r.error().AsAPI();
    EXPECT_NE(e, nullptr) << path;
    if (e == nullptr) return std::string();
    EXPECT_EQ(e->Code, "REQUEST_ERROR") << path;
    EXPECT_EQ(e->Url, raw.BaseURL() + path) << path;
    return e->Details;
  };
  const std::string first = refused("/api/a b/");
  EXPECT_FALSE(first.empty());
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    // A valid request between refusals must not let the next invalid path pass, and "/api/a b/"
    // must keep its first details in both rounds.
    EXPECT_TRUE(client.MakeRequest("GET", "/api/x/", std::nullopt, 200).has_value());
    EXPECT_EQ(refused("/api/a b/"), first);
    EXPECT_FALSE(refused("/api/x/\n").empty());
    EXPECT_FALSE(refused("/api/x/ ").empty());
  }
  // The count equals the two valid requests, so no refused path opened a connection.
  EXPECT_EQ(raw.Connections(), 2u);
}

// A 302 comes back as an error with its own status and the UNKNOWN code, and the journal shows
// that /new/ was never requested.
TEST(ApiClientSafeForms, RedirectIsNotFollowed) {
  FakeServer server;
  server.Script("GET", "/old/",
                ScriptedAnswer{.Reply = Answer{.Status = 302, .Headers = {{"Location", "/new/"}}, .Body = "",
                                               .ContentType = ""}});
  server.Script("GET", "/new/", ScriptedAnswer{.Reply = Answer{.Status = 200, .Body = "{}"}});
  ApiClient client(ApiClientOptions{.BaseURL = server.BaseURL()});
  auto r = client.MakeRequest("GET", "/old/", std::nullopt, 200);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().AsAPI()->Status, 302);
  EXPECT_EQ(r.error().AsAPI()->Code, "UNKNOWN");
  EXPECT_EQ(server.journal().Size(), 1u);
}

// Header order as sent on the wire, with repeated names kept.
TEST(ApiClientHeaders, OrderOnTheWire) {
  // Host, Accept-Encoding and Content-Length are left out of the comparison below; every other
  // header must appear in exactly the listed order.
  RawServer raw(kOkAnswer);
  ApiClient client(ApiClientOptions{
      .BaseURL = raw.BaseURL(),
      .ExtraHeaders = {{"X-MORVA-APP-ID", "00000000-0000-4000-8000-000000000000"}, {"X-MORVA-VERSION", "zephkit/t/1"}}});
  client.SetSession("sess-1", "csrf-1");
  auto r = client.MakeRequest("POST", "/api/x/", R"({"a":1})", 200,
                              {{"AUTHORIZATION", "Bearer j.w.t"}, {"Accept", "text/plain"}, {"X-Empty", ""}});
  ASSERT_TRUE(r.has_value()) << r.error().Text();
  ASSERT_EQ(raw.Requests().size(), 1u);
  const std::string sent = raw.Requests()[0];
  EXPECT_TRUE(sent.starts_with("POST /api/x/ HTTP/1.1\r\n")) << sent;
  std::vector<std::string> ours;
  for (const auto& line : HeaderLines(sent)) {
    if (line.starts_with("Host:") || line.starts_with("Accept-Encoding:") || line.starts_with("Content-Length:")) {
      continue;
    }
    ours.push_back(line);
  }
  // Expected order: the client's defaults (Accept, Content-Type), then ExtraHeaders, then the
  // per-call headers, then the session pair from SetSession, and X-HDR-Method last. A second
  // Accept is added, not merged, and an empty value is sent as a bare "X-Empty:".
  const std::vector<std::string> want = {
      "Accept: application/json",
      "Content-Type: application/json",
      "X-MORVA-APP-ID: 00000000-0000-4000-8000-000000000000",
      "X-MORVA-VERSION: zephkit/t/1",
      "AUTHORIZATION: Bearer j.w.t",
      "Accept: text/plain",
      "X-Empty:",
      "X-HDR-Session-Id: sess-1",
      "X-CSRFToken: csrf-1",
      "X-HDR-Method: HDR",
  };
  EXPECT_EQ(ours, want) << sent;
  // No Expect header is sent, and the body follows the blank line directly.
  EXPECT_EQ(sent.find("Expect:"), std::string::npos);
  EXPECT_TRUE(sent.ends_with("\r\n\r\n{\"a\":1}"));
}

// The route is unscripted and 404 is the expected status, so the call succeeds. Without SetSession
// neither session header is sent, while X-HDR-Method and Content-Type still go out once each, even
// with no body.
TEST_F(ApiClientTest, NoSessionHeadersWithoutSession) {
  ASSERT_TRUE(client.MakeRequest("GET", "/x/", std::nullopt, 404).has_value());
  auto req = server.journal().Last();
  ASSERT_TRUE(req.has_value());
  EXPECT_FALSE(req->Header("X-HDR-Session-Id").has_value());
  EXPECT_FALSE(req->Header("X-CSRFToken").has_value());
  EXPECT_EQ(req->HeaderValues("X-HDR-Method"), std::vector<std::string>{"HDR"});
  EXPECT_EQ(req->HeaderValues("Content-Type"), std::vector<std::string>{"application/json"});
}

// Only one trailing slash is removed: "//" keeps one, and a base with a path keeps the path
// without its last slash.
TEST(ApiClientURL, OneTrailingSlashIsDropped) {
  EXPECT_EQ(ApiClient(ApiClientOptions{.BaseURL = "https://h.example/"}).ApiURL(), "https://h.example");
  EXPECT_EQ(ApiClient(ApiClientOptions{.BaseURL = "https://h.example//"}).ApiURL(), "https://h.example/");
  EXPECT_EQ(ApiClient(ApiClientOptions{.BaseURL = "https://h.example"}).ApiURL(), "https://h.example");
  EXPECT_EQ(NewApiClient("https://h.example/api/", {}, nullptr)->ApiURL(), "https://h.example/api");
}

// Methods, bodies and targets as the server receives them; a reused handle
// keeps nothing of the previous request.
TEST_F(ApiClientTest, MethodsBodiesAndTargets) {
  // One handler answers every method on any /api/ path, so the journal records all six requests in
  // order.
  server.Handle("*", "/api/.*", [](const fake_server::RecordedRequest&) { return Answer{.Status = 200, .Body = "{}"}; });
  // The per-call header goes out once and is not kept for the next request on the reused handle.
  ASSERT_TRUE(client.MakeRequest("DELETE", "/api/group/g/members/", R"({"members":["a"]})", 200,
                                 {{"X-Only-Once", "1"}}).has_value());
  ASSERT_TRUE(client.MakeRequest("GET", "/api/a/?page=2&x=%2F", std::nullopt, 200).has_value());
  ASSERT_TRUE(client.MakeRequest("POST", "/api/b/", std::nullopt, 200).has_value());
  ASSERT_TRUE(client.MakeRequest("PATCH", "/api/c/", R"({"p":1})", 200).has_value());
  ASSERT_TRUE(client.MakeRequest("DELETE", "/api/d/", std::nullopt, 200).has_value());
  ASSERT_TRUE(client.MakeRequest("GET", "/api/../e/./f", std::nullopt, 200).has_value());
  auto all = server.journal().All();
  ASSERT_EQ(all.size(), 6u);
  EXPECT_EQ(all[0].Method, "DELETE");
  EXPECT_EQ(all[0].Body, R"({"members":["a"]})");
  EXPECT_EQ(all[0].HeaderValues("X-Only-Once").size(), 1u);
  EXPECT_EQ(all[1].Method, "GET");
  EXPECT_EQ(all[1].Target, "/api/a/?page=2&x=%2F");
  // The target is sent still percent-encoded, and the server's QueryParam decodes %2F to "/".
  EXPECT_EQ(all[1].QueryParam("x"), "/");
  EXPECT_EQ(all[1].Body, "");
  EXPECT_FALSE(all[1].Header("X-Only-Once").has_value());
  // A GET without a body sends no Content-Length, while a POST without a body sends "0" (checked
  // below).
  EXPECT_FALSE(all[1].Header("Content-Length").has_value());
  EXPECT_EQ(all[2].Method, "POST");
  EXPECT_EQ(all[2].Header("Content-Length"), "0");
  EXPECT_EQ(all[3].Method, "PATCH");
  EXPECT_EQ(all[3].Body, R"({"p":1})");
  EXPECT_EQ(all[4].Method, "DELETE");
  EXPECT_EQ(all[4].Body, "");
  EXPECT_EQ(all[5].Target, "/api/../e/./f");  // the path is sent as given
}

// Ten sequential requests arrive from a single client port, so one connection carried them all.
TEST_F(ApiClientTest, ConnectionIsReused) {
  for (int i = 0; i < 10; ++i) ASSERT_TRUE(client.MakeRequest("GET", "/x/", std::nullopt, 404).has_value());
  std::set<int> ports;
  for (const auto& r : server.journal().All()) ports.insert(r.RemotePort);
  EXPECT_EQ(ports.size(), 1u);
}

}  // namespace
}  // namespace morva::api_helper
