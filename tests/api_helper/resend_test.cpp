// A request whose reused connection closes before any byte of answer.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api_helper/api_client.hpp"
#include "fake_server/fake_server.hpp"

namespace morva::api_helper {
namespace {

using fake_server::RawServer;

const char* kOkAnswer = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nContent-Type: application/json\r\n\r\n{}";

// The server answers the first request of a connection and keeps it open;
// the next request on it is read, and the connection closed without answer.
// A change is then sent once and reported as a missing answer (the server
// may have applied it: the caller settles it); a read may be sent again.
TEST(ApiClientResend, ChangesAreSentOnceReadsMayBeSentAgain) {
  struct Case {
    const char* method;
    std::optional<std::string> body;
    bool resent;
  } cases[] = {
      {"POST", R"({"a":1})", false}, {"POST", std::nullopt, false}, {"PATCH", R"({"a":1})", false},
      {"PUT", R"({"a":1})", false},  {"DELETE", std::nullopt, false}, {"DELETE", R"({"a":1})", false},
      {"GET", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + std::string(c.body ? " with a body" : " without a body"));
    RawServer server(RawServer::KeepAlive{.Answers = {kOkAnswer}});
    ApiClient client(ApiClientOptions{.BaseURL = server.BaseURL()});
    ASSERT_TRUE(client.MakeRequest("GET", "/warm/", std::nullopt, 200).has_value());
    std::optional<std::string_view> body;
    if (c.body) body = *c.body;
    auto r = client.MakeRequest(c.method, "/change/", body, 200);

    std::size_t sent = 0;
    for (const auto& raw : server.Requests()) sent += raw.starts_with(c.method + std::string(" /change/ ")) ? 1 : 0;
    if (c.resent) {
      EXPECT_TRUE(r.has_value()) << r.error().Text();
      EXPECT_EQ(sent, 2u) << "sent again on a new connection";
      continue;
    }
    EXPECT_EQ(sent, 1u) << "a change is never sent again behind the caller's back";
    ASSERT_FALSE(r.has_value());
    const utils::APIError* api = r.error().AsAPI();
    ASSERT_NE(api, nullptr);
    EXPECT_EQ(api->Code, kNetworkError);
    EXPECT_EQ(api->Status, 0);
    EXPECT_EQ(api->Url, server.BaseURL() + "/change/");
    EXPECT_EQ(api->Method, c.method);
    EXPECT_NE(api->Details.find("not sent again"), std::string::npos) << api->Details;
    // The client goes on: the next request takes a new connection.
    EXPECT_TRUE(client.MakeRequest(c.method, "/next/", body, 200).has_value());
  }
}

}  // namespace
}  // namespace morva::api_helper
