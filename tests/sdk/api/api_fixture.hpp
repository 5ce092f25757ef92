// A Tovan API client talking to an in-process fake server with scripted
// answers.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "api_helper/api_client.hpp"
#include "fake_server/fake_server.hpp"
#include "sdk/api/api_client.hpp"
#include "sdk/api/paging.hpp"

namespace morva::sdk::testing {

inline constexpr const char* kUser = "0b2e5f6a-7c1d-4e8f-9a0b-1c2d3e4f5a6b";
inline constexpr const char* kDevice = "1c3f6a7b-8d2e-4f90-8b1c-2d3e4f5a6b7c";
inline constexpr const char* kSession = "2d4a7b8c-9e3f-4a01-9c2d-3e4f5a6b7c8d";
inline constexpr const char* kGroup = "3e5b8c9d-af40-4b12-ad3e-4f5a6b7c8d9e";
inline constexpr const char* kTempKey = "4f6c9dae-b051-4c23-be4f-5a6b7c8d9eaf";
inline constexpr const char* kConnector = "5a7daebf-c162-4d34-8f5a-6b7c8d9eafb0";

class ApiClientTest : public ::testing::Test {
 protected:
  ApiClientTest()
      : client_(std::make_unique<tovanApiClient>(api_helper::NewApiClient(server_.BaseURL(), {}, nullptr))) {}

  // Every request gets this answer until the routes are reset.
  void AnswerAll(int status, std::string body, fake_server::HeaderList headers = {}) {
    server_.ResetRoutes();
    fake_server::ScriptedAnswer a;
    a.Reply.Status = status;
    a.Reply.Body = std::move(body);
    a.Reply.Headers = std::move(headers);
    a.Count = -1;
    server_.Script("*", ".*", a);
  }

  // A handler answers at most this many requests, then refuses every later
  // one with a 500: a client that would keep asking (a listing without its
  // page bound) fails at once, not at the test's time limit. Twice the most
  // pages a listing reads.
  static constexpr std::int64_t kMostAnswers = 2 * kMaxListingPages;

  // Answers by a handler (for paging: look at the "page" query member), up
  // to kMostAnswers requests.
  void HandleAll(fake_server::Handler h) {
    server_.ResetRoutes();
    auto answered = std::make_shared<std::atomic<std::int64_t>>(0);
    server_.Handle("*", ".*", [h = std::move(h), answered](const fake_server::RecordedRequest& r) {
      if (answered->fetch_add(1) < kMostAnswers) return h(r);
      return fake_server::Answer{.Status = 500, .Body = R"({"error_code":"TOO_MANY_REQUESTS"})"};
    });
  }

  fake_server::RecordedRequest Last() {
    auto r = server_.journal().Last();
    EXPECT_TRUE(r.has_value());
    return r.value_or(fake_server::RecordedRequest{});
  }

  std::size_t Sent() const { return server_.journal().Size(); }

  fake_server::FakeServer server_;
  std::unique_ptr<tovanApiClient> client_;
};

inline fake_server::Answer JsonAnswer(int status, std::string body) {
  fake_server::Answer a;
  a.Status = status;
  a.Body = std::move(body);
  return a;
}

}  // namespace morva::sdk::testing
