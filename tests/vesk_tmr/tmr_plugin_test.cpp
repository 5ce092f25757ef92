// The two-man-rule plugin's local checks and their order (what the C layer
// cannot reach: it always passes a factor), the session header on every
// request, text that is not UTF-8 refused before sending and answers that
// lack what the operation needs.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>

#include "fake_server/vesk_server.hpp"
#include "symmetric_key/symmetric_key.hpp"
#include "utils/encoding.hpp"
#include "vesk_tmr/vesk_tmr.hpp"

namespace morva::vesk_tmr {
namespace {

// The same id must come back in the X-MORVA-APPID header of every request.
constexpr const char* kAppId = "00000000-0000-4000-8000-000000000001";

// Each test gets a fresh fake server and plugin. The URL is given with a trailing '/' to check
// that the plugin drops it. key has 64 bytes and is accepted; shortKey has 32 and fails with
// ErrorDecodeInvalidLength.
class TmrPlugin : public ::testing::Test {
 protected:
  void SetUp() override {
    PluginTMRInitializeOptions options{.VeskURL = server.BaseURL() + "/", .AppId = kAppId, .LogLevel = 7,
                                       .Platform = "test"};
    plugin = NewPluginTMR(options);
    // NewPluginTMR fills in LogWriter on the options it was given; the test asserts it was set.
    ASSERT_TRUE(options.LogWriter);  // written back
  }

  fake_server::VeskServer server;
  std::shared_ptr<PluginTMR> plugin;
  const Bytes key = Bytes(64, 7);
  const Bytes shortKey = Bytes(32, 7);
  const common_models::AuthFactor factor{.Type = "EM", .Value = "a@example.com"};
};

// Each case breaks two inputs at once, so the error shows which check runs first. Save checks
// factor, then key, then identity; retrieve checks key before factor. An empty journal shows that
// no case reached the server.
TEST_F(TmrPlugin, LocalChecksComeInTheirOrderBeforeAnyRequest) {
  const Bytes identity = {1, 2, 3};
  struct Case {
    const char* name;
    // Calls error() on the result, so every case must fail.
    std::function<Error()> run;
    const utils::MorvaError& want;
  } cases[] = {
      {"save: factor before key", [&] { return plugin->SaveIdentity("s", nullptr, "c", shortKey, identity).error(); },
       ErrorSaveIdentityNoAuthFactor},
      {"save: key before identity",
       [&] { return plugin->SaveIdentity("s", &factor, "c", shortKey, std::nullopt).error(); },
       symmetric_key::ErrorDecodeInvalidLength},
      {"save: no identity", [&] { return plugin->SaveIdentity("s", &factor, "c", key, std::nullopt).error(); },
       ErrorSaveIdentityNoIdentity},
      {"retrieve: key before factor", [&] { return plugin->RetrieveIdentity("s", nullptr, "c", shortKey).error(); },
       symmetric_key::ErrorDecodeInvalidLength},
      {"retrieve: no factor", [&] { return plugin->RetrieveIdentity("s", nullptr, "c", key).error(); },
       ErrorRetrieveIdentityNoAuthFactor},
      {"factor token: no factor", [&] { return plugin->GetFactorToken("s", nullptr, "c").error(); },
       ErrorRetrieveIdentityNoAuthFactor},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.run().Is(c.want)) << c.name;
  EXPECT_EQ(server.journal().Size(), 0u);
}

// The flow opens a session on the fake server and saves with its challenge. It then retrieves with
// the session the save returned and asks for a factor token with an empty session, giving five
// requests in all.
TEST_F(TmrPlugin, EveryRequestCarriesTheSessionHeaderEvenEmpty) {
  // An empty identity is accepted and comes back empty.
  const std::string session = server.OpenSession(kAppId, factor.Type, factor.Value);
  auto saved = plugin->SaveIdentity(session, &factor, server.LastChallenge(factor.Value), key, ByteView());
  ASSERT_TRUE(saved) << saved.error().Text();
  auto found = plugin->RetrieveIdentity(saved->AuthenticatedSessionId, &factor, "", key);
  ASSERT_TRUE(found) << found.error().Text();
  EXPECT_TRUE(found->Identity.empty());
  EXPECT_FALSE(plugin->GetFactorToken("", &factor, ""));  // the server knows no empty session

  auto requests = server.journal().All();
  ASSERT_EQ(requests.size(), 5u);
  for (const auto& r : requests) {
    // The last request, sent with an empty session, is checked for its header on the wire further
    // down instead.
    if (&r != &requests.back()) {
      EXPECT_TRUE(r.Header("X-MORVA-SESSION").has_value()) << r.Path;
    }
    EXPECT_EQ(r.Header("X-MORVA-APPID"), kAppId);
    EXPECT_EQ(r.Header("X-MORVA-VERSION"), "zephkit-vesk-tmr/test/0.10.0-beta.1");
    // Had the trailing '/' of the URL been kept, paths would start with "//".
    EXPECT_EQ(r.Path.substr(0, 2), "/t");  // one trailing "/" of the URL dropped
  }
  // find returning 0 means the body starts with the factor member, followed by the challenge.
  EXPECT_EQ(requests[0].Body.find(R"({"auth_factor":{"type":"EM","value":"a@example.com"},"challenge":")"), 0u);
  EXPECT_EQ(requests.back().Body, R"({"auth_factor_type":"EM","auth_factor_value":"a@example.com"})");

  // The empty session is sent as a header without a value (seen on the wire).
  fake_server::RawServer raw("HTTP/1.1 200 OK\r\nContent-Length: 20\r\n\r\n{\"factor_token\":\"t\"}");
  PluginTMRInitializeOptions options{.VeskURL = raw.BaseURL(), .AppId = kAppId, .LogLevel = 7, .Platform = "test"};
  auto token = NewPluginTMR(options)->GetFactorToken("", &factor, "");
  ASSERT_TRUE(token) << token.error().Text();
  EXPECT_EQ(token->Token, "t");
  // The answer carries no session, so AuthenticatedSessionId comes back empty.
  EXPECT_EQ(token->AuthenticatedSessionId, "");
  ASSERT_EQ(raw.Requests().size(), 1u);
  // The header name followed straight by CRLF shows that an empty value is sent.
  EXPECT_NE(raw.Requests()[0].find("\r\nX-MORVA-SESSION:\r\n"), std::string::npos);
}

// Wraps a JSON body in a status-200 answer for server.Queue.
fake_server::Answer Json(std::string body) { return fake_server::Answer{.Status = 200, .Body = std::move(body)}; }

// Each case puts invalid bytes in one sent member. The error names that member by its JSON path:
// nested "auth_factor.value" for retrieve, and flat names for the factor-token request.
TEST_F(TmrPlugin, TextThatIsNotUtf8IsRefusedBeforeAnyRequest) {
  const common_models::AuthFactor badValue{.Type = "EM", .Value = "a\xe9@example.com"};
  const common_models::AuthFactor badType{.Type = "E\xff", .Value = "a@example.com"};
  const Bytes identity = {1};
  struct Case {
    const char* name;
    std::function<Error()> run;
    const char* member;
  } cases[] = {
      {"factor token: factor value", [&] { return plugin->GetFactorToken("s", &badValue, "").error(); },
       "auth_factor_value"},
      {"factor token: factor type", [&] { return plugin->GetFactorToken("s", &badType, "").error(); },
       "auth_factor_type"},
      {"save: challenge", [&] { return plugin->SaveIdentity("s", &factor, "12\xfe", key, identity).error(); },
       "challenge"},
      {"retrieve: factor value", [&] { return plugin->RetrieveIdentity("s", &badValue, "", key).error(); },
       "auth_factor.value"},
  };
  for (const Case& c : cases) {
    const std::string text = c.run().Text();
    EXPECT_NE(text.find(std::string("member ") + c.member + " is not valid UTF-8"), std::string::npos)
        << c.name << ": " << text;
  }
  EXPECT_EQ(server.journal().Size(), 0u);
}

TEST_F(TmrPlugin, AnAnswerWithoutTheMemberNeededIsUnreadable) {
  const Bytes identity = {4, 5, 6};
  // Builds a well-formed encrypted identity, as a search answer would carry it, so the only thing
  // wrong in the "search" cases is the member under test.
  const std::string stored = utils::Base64Encode(*symmetric_key::Decode(key)->Encrypt(identity));
  const std::string validated = R"({"new_id":"s2"})";
  struct Case {
    const char* name;
    // Answers are queued in list order, one per request the operation sends.
    std::vector<std::pair<std::string, std::string>> answers;  // path, body
    std::function<Error()> run;
    const char* missing;
  } cases[] = {
      {"validation without new_id", {{"challenge_validate", "{}"}},
       [&] { return plugin->SaveIdentity("s", &factor, "123", key, identity).error(); }, "new_id"},
      {"push without id", {{"push", R"({"id":null})"}},
       [&] { return plugin->SaveIdentity("s", &factor, "", key, identity).error(); }, "id"},
      {"search without authenticated", {{"challenge_validate", validated}, {"search", R"({"data_b64":")" + stored + "\"}"}},
       [&] { return plugin->RetrieveIdentity("s", &factor, "", key).error(); }, "authenticated"},
      {"search without data_b64", {{"challenge_validate", validated}, {"search", R"({"authenticated":true})"}},
       [&] { return plugin->RetrieveIdentity("s", &factor, "", key).error(); }, "data_b64"},
      {"no factor token", {{"get_factor_token", R"({"token":"t"})"}},
       [&] { return plugin->GetFactorToken("s", &factor, "").error(); }, "factor_token"},
  };
  for (const Case& c : cases) {
    // The plugin posts to "/tmr/front/<name>/", so each answer is queued under that path.
    for (const auto& [path, body] : c.answers) server.Queue("POST", "/tmr/front/" + path + "/", Json(body));
    const std::string text = c.run().Text();
    EXPECT_NE(text.find(std::string("member ") + c.missing + " is missing"), std::string::npos) << c.name << ": " << text;
  }
}

}  // namespace
}  // namespace morva::vesk_tmr
