// The fake-server framework itself: routes, scripted answers, the journal.
#include <gtest/gtest.h>

#include "api_helper/api_client.hpp"
#include "fake_server/fake_server.hpp"

namespace morva::fake_server {
namespace {

using api_helper::ApiClient;
using api_helper::ApiClientOptions;

// Gives 200 for a success and otherwise reads the status from the API error, so the error must be
// one the server sent.
int StatusOf(const Result<Bytes>& r) { return r ? 200 : r.error().AsAPI()->Status; }

// Both scripts match the path and are used before the handler, in the order they were added: the
// GET script answers 503 for its count of 2, then the "*" script answers 429 once, and only the
// fourth call reaches the handler.
TEST(FakeServer, ScriptsRunInOrderForTheirCountThenHandlers) {
  FakeServer server;
  server.Handle("GET", "/api/user/([^/]+)/", [](const RecordedRequest& req) {
    // PathParams.at(1) is the text of the route's first group, "u1" here, and the query gives "3"
    // for page.
    return Answer{.Status = 200, .Body = "user " + req.PathParams.at(1) + " page " + req.QueryParam("page").value_or("-")};
  });
  server.Script("GET", "/api/user/.*", ScriptedAnswer{.Reply = Answer{.Status = 503}, .Count = 2});
  server.Script("*", "/api/user/.*", ScriptedAnswer{.Reply = Answer{.Status = 429}});
  ApiClient client(ApiClientOptions{.BaseURL = server.BaseURL()});
  auto get = [&] { return client.MakeRequest("GET", "/api/user/u1/?page=3", std::nullopt, 200); };
  EXPECT_EQ(StatusOf(get()), 503);
  EXPECT_EQ(StatusOf(get()), 503);
  EXPECT_EQ(StatusOf(get()), 429);
  auto ok = get();
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ToString(*ok), "user u1 page 3");
  // No route: 404 with a server error body.
  auto none = client.MakeRequest("POST", "/nowhere/", "{}", 200);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().AsAPI()->Status, 404);
  EXPECT_EQ(none.error().AsAPI()->Code, "NOT_FOUND");
  // Five entries: four GETs and the unrouted POST, so a request that got 404 is still journaled,
  // with its body.
  EXPECT_EQ(server.journal().Size(), 5u);
  EXPECT_EQ(server.journal().Last()->Body, "{}");
  server.journal().Clear();
  EXPECT_EQ(server.journal().Size(), 0u);
}

// Repeated response and request headers, a body with an embedded NUL and a delay of at least 150
// ms before the answer.
TEST(FakeServer, ScriptedHeadersRawBodyAndDelay) {
  FakeServer server;
  server.Script("GET", "/d/",
                ScriptedAnswer{.Reply = Answer{.Status = 200,
                                               .Headers = {{"X-Rep", "1"}, {"X-Rep", "2"}},
                                               .Body = std::string("raw\0bytes", 9),
                                               .ContentType = "application/octet-stream"},
                               .Delay = std::chrono::milliseconds(150)});
  ApiClient client(ApiClientOptions{.BaseURL = server.BaseURL()});
  const auto start = std::chrono::steady_clock::now();
  auto r = client.MakeRequest("GET", "/d/", std::nullopt, 200, {{"X-Twice", "a"}, {"X-Twice", "b"}});
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(ToString(*r), std::string("raw\0bytes", 9));
  auto req = server.journal().Last();
  ASSERT_TRUE(req.has_value());
  // The lookup uses a lower-case name for a header sent as "X-Twice", and both values come back in
  // the order they were sent.
  EXPECT_EQ(req->HeaderValues("x-twice"), (std::vector<std::string>{"a", "b"}));
  // One request is already journaled, so the first wait succeeds at once; a second never comes, so
  // the other wait fails after 10 ms.
  EXPECT_TRUE(server.journal().WaitForSize(1, std::chrono::milliseconds(10)));
  EXPECT_FALSE(server.journal().WaitForSize(2, std::chrono::milliseconds(10)));
}

TEST(RawServer, RecordsExactRequestBytes) {
  // Every connection gets this fixed reply, and each request is kept byte for byte, body included.
  RawServer raw("HTTP/1.1 204 No Content\r\n\r\n");
  ApiClient client(ApiClientOptions{.BaseURL = raw.BaseURL()});
  ASSERT_TRUE(client.MakeRequest("PATCH", "/p/", "12345", 204).has_value());
  ASSERT_EQ(raw.Requests().size(), 1u);
  EXPECT_TRUE(raw.Requests()[0].starts_with("PATCH /p/ HTTP/1.1\r\n"));
  EXPECT_TRUE(raw.Requests()[0].ends_with("\r\n\r\n12345"));
  EXPECT_EQ(raw.Connections(), 1u);
}

}  // namespace
}  // namespace morva::fake_server
