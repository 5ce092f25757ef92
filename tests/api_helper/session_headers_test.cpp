// Session id and CSRF token: replaced from answer headers at any status,
// never seen half-replaced by concurrent requests.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_helper/api_client.hpp"
#include "api_helper/handle_pool.hpp"
#include "fake_server/fake_server.hpp"
#include "utils/periodic.hpp"

namespace morva::api_helper {
namespace {

using fake_server::Answer;
using fake_server::FakeServer;
using fake_server::ScriptedAnswer;

class SessionTest : public ::testing::Test {
 protected:
  Answer With(int status, fake_server::HeaderList headers) {
    return Answer{.Status = status, .Headers = std::move(headers), .Body = R"({"error_code":"E"})"};
  }
  void Answers(Answer a) { server.Script("*", ".*", ScriptedAnswer{.Reply = std::move(a)}); }

  FakeServer server;
  ApiClient client{ApiClientOptions{.BaseURL = server.BaseURL()}};
};

TEST_F(SessionTest, ReplacedOnSuccessAndSentBack) {
  Answers(With(200, {{"X-HDR-Session-Id", "s1"}, {"X-HDR-CSRF-Token", "c1"}}));
  ASSERT_TRUE(client.MakeRequest("POST", "/login/", "{}", 200).has_value());
  EXPECT_EQ(client.Session(), std::make_pair(std::string("s1"), std::string("c1")));
  EXPECT_TRUE(client.HasSession());
  Answers(With(200, {}));
  ASSERT_TRUE(client.MakeRequest("GET", "/x/", std::nullopt, 200).has_value());
  auto req = server.journal().Last();
  EXPECT_EQ(req->Header("X-HDR-Session-Id"), "s1");
  EXPECT_EQ(req->Header("X-CSRFToken"), "c1");
  EXPECT_EQ(client.Session(), std::make_pair(std::string("s1"), std::string("c1")));  // unchanged without headers
}

TEST_F(SessionTest, ReplacedOnErrorStatuses) {
  client.SetSession("old-s", "old-c");
  Answers(With(403, {{"X-HDR-Session-Id", "s403"}}));
  auto r = client.MakeRequest("GET", "/x/", std::nullopt, 200);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().AsAPI()->Status, 403);
  EXPECT_EQ(client.SessionId(), "s403");
  EXPECT_EQ(client.CSRFToken(), "old-c");

  Answers(With(500, {{"X-HDR-CSRF-Token", "c500"}}));
  ASSERT_FALSE(client.MakeRequest("GET", "/x/", std::nullopt, 200).has_value());
  EXPECT_EQ(client.SessionId(), "s403");
  EXPECT_EQ(client.CSRFToken(), "c500");

  // Empty values leave the held ones.
  Answers(With(401, {{"X-HDR-Session-Id", ""}, {"X-HDR-CSRF-Token", ""}}));
  ASSERT_FALSE(client.MakeRequest("GET", "/x/", std::nullopt, 200).has_value());
  EXPECT_EQ(client.Session(), std::make_pair(std::string("s403"), std::string("c500")));

  client.ClearSession();
  EXPECT_FALSE(client.HasSession());
  EXPECT_EQ(client.Session(), std::make_pair(std::string(), std::string()));
}

// Many threads against a server that hands out a new session id and token on
// every answer: every value the server receives must be one it issued, whole.
TEST(SessionConcurrency, RotatingSessionValuesStayWhole) {
  FakeServer server;
  std::mutex mu;
  std::set<std::string> issuedIds, issuedTokens;
  std::atomic<int> counter{0}, received{0}, bad{0};
  server.Handle("*", ".*", [&](const fake_server::RecordedRequest& req) {
    const int n = counter.fetch_add(1);
    // Long values of varying length make a torn copy visible.
    const std::string id = "sid-" + std::to_string(n) + "-" + std::string(static_cast<std::size_t>(40 + n % 50), 'a' + n % 26);
    const std::string token = "tok-" + std::to_string(n) + "-" + std::string(static_cast<std::size_t>(30 + n % 70), 'A' + n % 26);
    {
      std::lock_guard lock(mu);
      auto sid = req.Header("X-HDR-Session-Id");
      auto tok = req.Header("X-CSRFToken");
      if (sid) {
        ++received;
        if (!issuedIds.contains(*sid)) ++bad;
      }
      if (tok && !issuedTokens.contains(*tok)) ++bad;
      issuedIds.insert(id);
      issuedTokens.insert(token);
    }
    return Answer{.Status = n % 3 == 0 ? 403 : 200,
                  .Headers = {{"X-HDR-Session-Id", id}, {"X-HDR-CSRF-Token", token}},
                  .Body = "{}"};
  });
  ApiClient client(ApiClientOptions{.BaseURL = server.BaseURL()});
  constexpr int kThreads = 16, kPerThread = 50;
  std::atomic<int> readerBad{0};
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kPerThread; ++i) (void)client.MakeRequest("GET", "/x/", std::nullopt, 200);
    });
  }
  // A reader of the held values alongside the requests.
  std::thread reader([&] {
    while (!stop.load()) {
      auto [sid, tok] = client.Session();
      std::lock_guard lock(mu);
      if (!sid.empty() && !issuedIds.contains(sid)) ++readerBad;
      if (!tok.empty() && !issuedTokens.contains(tok)) ++readerBad;
      std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
  });
  for (auto& th : threads) th.join();
  stop = true;
  reader.join();
  EXPECT_EQ(counter.load(), kThreads * kPerThread);
  // Only the first request of each thread may go without a session.
  EXPECT_GE(received.load(), kThreads * kPerThread - kThreads);
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(readerBad.load(), 0);
  std::lock_guard lock(mu);
  EXPECT_TRUE(issuedIds.contains(client.SessionId()));
  EXPECT_TRUE(issuedTokens.contains(client.CSRFToken()));
}

// Requests in flight at the same time use separate handles. More run at once
// than the pool keeps idle: the handles made for the surplus are freed with
// their connections, and the handles kept bring theirs to the next burst.
TEST(ConcurrentRequests, RunInParallelAndReuseThePooledConnections) {
  FakeServer server;
  server.Script("GET", "/slow/",
                ScriptedAnswer{.Reply = Answer{.Status = 200, .Body = "{}"}, .Delay = std::chrono::milliseconds(200),
                               .Count = -1});
  ApiClient client(ApiClientOptions{.BaseURL = server.BaseURL()});
  constexpr int kThreads = static_cast<int>(detail::HandlePool::kMaxIdle) + 4;
  auto burst = [&] {
    std::vector<std::thread> threads;
    std::atomic<int> ok{0};
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        if (client.MakeRequest("GET", "/slow/", std::nullopt, 200).has_value()) ++ok;
      });
    }
    for (auto& th : threads) th.join();
    return ok.load();
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(burst(), kThreads);
  // Twenty 200 ms answers in parallel take far less than twenty times 200 ms
  // (4 s one after the other); the margin is for loaded sanitizer runs.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  std::set<int> first;
  for (const auto& r : server.journal().All()) first.insert(r.RemotePort);
  EXPECT_EQ(first.size(), static_cast<std::size_t>(kThreads));
  server.journal().Clear();
  EXPECT_EQ(burst(), kThreads);
  // Each handle the pool kept reuses its connection of the first burst.
  std::size_t reused = 0;
  for (const auto& r : server.journal().All()) reused += first.contains(r.RemotePort) ? 1 : 0;
  EXPECT_GE(reused, detail::HandlePool::kMaxIdle);
}

// A GET of "/x/" on `server` through a bare handle; gives the client port
// the server saw (the connection used).
std::function<int(CURL*)> GetOn(FakeServer& server) {
  server.Script("GET", "/x/", ScriptedAnswer{.Reply = Answer{.Status = 200, .Body = "{}"}, .Count = -1});
  return [&server, url = server.BaseURL() + "/x/"](CURL* h) {
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, +[](char*, std::size_t size, std::size_t n, void*) { return size * n; });
    EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
    return server.journal().All().back().RemotePort;
  };
}

// libcurl does not support sharing its connection cache between handles that
// run on several threads at once: a connection belongs to the handle that
// opened it. An idle handle's connection is not taken by another handle, and
// comes back with its own handle.
TEST(ConcurrentRequests, AConnectionStaysWithTheHandleThatOpenedIt) {
  FakeServer server;
  auto get = GetOn(server);
  detail::HandlePool pool;
  int first = 0;
  {
    detail::HandlePool::Lease a = pool.Acquire();
    first = get(a.get());
  }
  detail::HandlePool::Lease a = pool.Acquire();  // the same handle, idle meanwhile
  detail::HandlePool::Lease b = pool.Acquire();  // a new one
  ASSERT_NE(a.get(), b.get());
  EXPECT_NE(get(b.get()), first) << "a new handle opens its own connection";
  EXPECT_EQ(get(a.get()), first) << "a pooled handle keeps its connection";
  EXPECT_EQ(pool.Created(), 2u);
}

// Idle handles are closed with their connections after the idle time, by the
// process-wide timer, which then stops: a client at rest holds no descriptor
// and no thread. The next request opens a new connection.
TEST(ConcurrentRequests, IdleHandlesAreClosedAfterTheIdleTime) {
  FakeServer server;
  auto get = GetOn(server);
  detail::HandlePool pool(std::chrono::milliseconds(50));
  int first = 0;
  {
    detail::HandlePool::Lease a = pool.Acquire();
    detail::HandlePool::Lease b = pool.Acquire();
    first = get(a.get());
    get(b.get());
  }
  EXPECT_EQ(pool.Idle(), 2u);
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while ((pool.Idle() != 0 || (detail::HandlePool::Process().Idle() == 0 && utils::PeriodicTask::ThreadsRunning() != 0)) &&
         std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_EQ(pool.Idle(), 0u);
  // The process's own pool may hold handles of earlier tests of this program.
  if (detail::HandlePool::Process().Idle() == 0) {
    EXPECT_EQ(utils::PeriodicTask::ThreadsRunning(), 0);
  }
  detail::HandlePool::Lease c = pool.Acquire();
  EXPECT_NE(get(c.get()), first);
  EXPECT_EQ(pool.Created(), 3u);
}

// Clients of one process share the connections to a server, never their
// sessions: each request carries its own client's session headers, and a
// cookie set by the server for one client reaches no request.
TEST(SharedConnections, ClientsShareConnectionsNotSessions) {
  FakeServer server;
  server.Script("GET", "/x/",
                ScriptedAnswer{.Reply = Answer{.Status = 200, .Headers = {{"Set-Cookie", "sessionid=secret; Path=/"}},
                                               .Body = "{}"},
                               .Count = -1});
  ApiClient a(ApiClientOptions{.BaseURL = server.BaseURL()});
  ApiClient b(ApiClientOptions{.BaseURL = server.BaseURL()});
  ApiClient none(ApiClientOptions{.BaseURL = server.BaseURL()});
  a.SetSession("sid-a", "token-a");
  b.SetSession("sid-b", "token-b");
  const std::vector<std::pair<ApiClient*, std::vector<std::string>>> clients = {
      {&a, {"sid-a", "token-a"}}, {&b, {"sid-b", "token-b"}}, {&none, {}}};
  for (int round = 0; round < 4; ++round) {
    for (const auto& [client, session] : clients) {
      ASSERT_TRUE(client->MakeRequest("GET", "/x/", std::nullopt, 200).has_value());
    }
  }
  const auto all = server.journal().All();
  ASSERT_EQ(all.size(), 12u);
  std::set<int> ports;
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& session = clients[i % 3].second;
    std::vector<std::string> sid, token;
    if (!session.empty()) {
      sid = {session[0]};
      token = {session[1]};
    }
    EXPECT_EQ(all[i].HeaderValues("X-HDR-Session-Id"), sid);
    EXPECT_EQ(all[i].HeaderValues("X-CSRFToken"), token);
    EXPECT_FALSE(all[i].Header("Cookie").has_value());
    ports.insert(all[i].RemotePort);
  }
  EXPECT_EQ(ports.size(), 1u) << "one connection serves the three clients in turn";
}

}  // namespace
}  // namespace morva::api_helper
