// Percent-encoding of URL values and the redaction of logged bodies.
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/ostream_sink.h>

#include <sstream>

#include "api_helper/api_client.hpp"
#include "fake_server/fake_server.hpp"

namespace morva::api_helper {
namespace {

using fake_server::Answer;
using fake_server::FakeServer;
using fake_server::ScriptedAnswer;

// Each input is percent-encoded and compared. Letters, digits and "-._~" stay as they are, and
// every other byte becomes "%" plus two upper-case hex digits, one escape per byte; the two-byte
// UTF-8 "é" gives two escapes. A value that is only "." or ".." is escaped whole, while "..." and
// "a.b" are kept.
TEST(PercentEncode, Values) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"123e4567-e89b-42d3-a456-426614174000", "123e4567-e89b-42d3-a456-426614174000"},
      {"", ""},
      {"AZaz09-._~", "AZaz09-._~"},
      {"a/b?c=d&e#f", "a%2Fb%3Fc%3Dd%26e%23f"},
      {"Ej5FZ+ibQtOkVk%mFBdAAA", "Ej5FZ%2BibQtOkVk%25mFBdAAA"},
      {"a b", "a%20b"},
      {"\xC3\xA9", "%C3%A9"},
      {std::string("\0\r\n", 3), "%00%0D%0A"},
      {".", "%2E"},
      {"..", "%2E%2E"},
      {"...", "..."},
      {"a.b", "a.b"},
  };
  // The input is streamed with a failure so the case that broke can be found.
  for (const auto& c : cases) EXPECT_EQ(PercentEncode(c.in), c.out) << c.in;
}

// Input that does not parse as JSON is replaced by its length, as in "jwt=abc.def.ghi", 15 bytes,
// giving "<15 bytes, not JSON>". A secret member's value becomes "***" even when it is an object.
// Members come out sorted by name, so "id" comes before "token". The extra list adds the caller's
// own names. Strings inside an array are not members, so they are kept.
TEST(RedactBody, MasksSecretMembersAtAnyDepth) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> extra;
    std::string out;
  } cases[] = {
      {"empty", "", {}, ""},
      {"not JSON", "jwt=abc.def.ghi", {}, "<15 bytes, not JSON>"},
      {"cut-off JSON", R"({"jwt":"abc.d)", {}, "<13 bytes, not JSON>"},
      {"top level", R"({"jwt":"a.b.c","user":"u1"})", {}, R"({"jwt":"***","user":"u1"})"},
      {"nested and in arrays", R"({"d":[{"token":"t","id":1}],"k":{"encryption_private_key":{"n":"x"}}})", {},
       R"({"d":[{"id":1,"token":"***"}],"k":{"encryption_private_key":"***"}})"},
      {"names ignore case", R"({"Signed_Challenge":"s","FACTOR_TOKEN":"f"})", {},
       R"({"FACTOR_TOKEN":"***","Signed_Challenge":"***"})"},
      {"caller's names", R"({"symkey":"k","other":"o"})", {"symkey"}, R"({"other":"o","symkey":"***"})"},
      {"non-object", R"(["jwt","token"])", {}, R"(["jwt","token"])"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactBody(c.body, c.extra), c.out) << c.name;
  // Each of these names must count as secret. "user_id" shows that an "_id" ending alone does not
  // make a name secret.
  for (std::string_view name : {"jwt", "additional_jwt", "challenge", "signed_challenge", "secret", "factor_token",
                                "new_id", "token", "private_key"}) {
    EXPECT_TRUE(IsSecretMember(name)) << name;
  }
  EXPECT_FALSE(IsSecretMember("user_id"));
}

// The jwt sits under 5000 nested objects. Its value must not reach the output, whatever the depth.
TEST(RedactBody, DeepNestingIsMaskedNotWalked) {
  std::string deep;
  for (int i = 0; i < 5000; ++i) deep += R"({"a":)";
  deep += R"({"jwt":"leak"})";
  for (int i = 0; i < 5000; ++i) deep += "}";
  const std::string out = RedactBody(deep);
  EXPECT_EQ(out.find("leak"), std::string::npos);
}

// Collects log output in memory. The "%l %v" pattern puts the level name before each message, so
// tests can look for "trace ..." or "debug ..." lines. Because the members are destroyed in
// reverse order, the logger goes before the stream its sink writes to.
struct CapturedLog {
  std::ostringstream out;
  std::shared_ptr<spdlog::logger> logger;
  explicit CapturedLog(spdlog::level::level_enum level) {
    logger = std::make_shared<spdlog::logger>("t", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
    logger->set_pattern("%l %v");
    logger->set_level(level);
  }
};

// Secrets are sent in the request body, the answer headers and the answer body. The 500 answer is
// not JSON and must be logged only by its length: "oops TOKEN-IN-HTML" is 18 bytes.
TEST(ApiClientLog, TraceLogHoldsNoSecrets) {
  FakeServer server;
  server.Script("POST", "/api/login/",
                ScriptedAnswer{.Reply = Answer{
                                   .Status = 200,
                                   .Headers = {{"X-HDR-Session-Id", "SESSION-SECRET"}, {"X-HDR-CSRF-Token", "CSRF-SECRET"}},
                                   .Body = R"({"new_id":"NEWID-SECRET","factor_token":"FT-SECRET","user":"visible-u"})"}});
  server.Script("GET", "/api/page/", ScriptedAnswer{.Reply = Answer{.Status = 500, .Body = "oops TOKEN-IN-HTML"}});
  CapturedLog log(spdlog::level::trace);
  ApiClient client(ApiClientOptions{.BaseURL = server.BaseURL(), .Logger = log.logger});
  const std::string body =
      R"({"jwt":"JWT-SECRET","additional_jwt":"AJWT-SECRET","signed_challenge":"SC-SECRET",)"
      R"("keys":[{"private_key":"PK-SECRET","custom":"CUSTOM-SECRET"}],"email":"visible-e"})";
  // "custom" is passed as an extra secret name for this request only, so the member inside the
  // keys array is masked as well.
  ASSERT_TRUE(client.MakeRequest("POST", "/api/login/", body, 200, {}, {"custom"}).has_value());
  ASSERT_FALSE(client.MakeRequest("GET", "/api/page/", std::nullopt, 200).has_value());
  // The logger is flushed first so every message is in the stream before it is read.
  log.logger->flush();
  const std::string text = log.out.str();
  for (const char* secret : {"JWT-SECRET", "AJWT-SECRET", "SC-SECRET", "PK-SECRET", "CUSTOM-SECRET", "NEWID-SECRET",
                             "FT-SECRET", "SESSION-SECRET", "CSRF-SECRET", "TOKEN-IN-HTML"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in\n" << text;
  }
  // These lines must appear. The visible values prove that only the named members are masked, not
  // whole bodies.
  for (std::string line : {"debug API call: POST " + server.BaseURL() + "/api/login/", std::string("trace Request body: {"),
                           std::string("visible-e"), std::string("visible-u"), std::string("trace New CSRF token set"),
                           "debug Received response to POST " + server.BaseURL() + "/api/login/, status code: 200",
                           std::string("trace Response body: {"), std::string("<18 bytes, not JSON>")}) {
    EXPECT_NE(text.find(line), std::string::npos) << line << " not in\n" << text;
  }
}

// At debug level the request line is logged, but nothing about bodies, which are written only at
// trace level. The result of the request is not checked.
TEST(ApiClientLog, DebugLevelLogsNoBodies) {
  FakeServer server;
  CapturedLog log(spdlog::level::debug);
  ApiClient client(ApiClientOptions{.BaseURL = server.BaseURL(), .Logger = log.logger});
  (void)client.MakeRequest("POST", "/x/", R"({"a":"b"})", 404);
  log.logger->flush();
  const std::string text = log.out.str();
  EXPECT_NE(text.find("API call: POST"), std::string::npos);
  EXPECT_EQ(text.find("body"), std::string::npos) << text;
}

}  // namespace
}  // namespace morva::api_helper
