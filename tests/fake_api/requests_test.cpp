// Malformed requests, fault hooks and several users at once on the stateful
// fake API server.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_api_fixture.hpp"

namespace morva::fake_server::testing {
namespace {

// Sends raw requests through the transport so bodies the typed client would never produce reach
// the server. Each case must get status 400 with its own code.
TEST_F(FakeApi, MalformedBodiesAreRefusedWithBadRequest) {
  const auto u = Seed();
  auto client = ClientOf(u);
  auto& transport = client->transport();
  struct Case {
    const char* method;
    std::string path;
    const char* body;
    const char* code;
  } cases[] = {
      {"POST", "/api/message/", "not json", "BAD_REQUEST"},
      {"POST", "/api/message/", "[1,2]", "BAD_REQUEST"},
      {"POST", "/api/message/", R"({"tokens":"x"})", "BAD_REQUEST"},
      {"POST", "/api/message/", R"({"rights":{"u":{"read":1}}})", "BAD_REQUEST"},
      {"POST", "/api/user/search/", R"({"type":"TQ","value":7})", "BAD_REQUEST"},
      {"POST", "/api/sigchain/check_users/", R"({"users":"x"})", "BAD_REQUEST"},
      {"POST", "/api/sigchain/add_transaction/", R"({"transaction_data":{}})", "UNKNOWN_DEVICE"},
      {"GET", "/api/sigchain/" + u.UserId + "/?page=0", nullptr, "BAD_REQUEST"},
      {"GET", "/api/sigchain/" + u.UserId + "/?page=x", nullptr, "BAD_REQUEST"},
      {"GET", "/api/device/" + u.DeviceId + "/missing_encrypted_message_keys/?page=-1", nullptr, "BAD_REQUEST"},
  };
  for (const auto& c : cases) {
    // A null body becomes nullopt, so the GET cases send no body at all.
    auto r =
        transport.MakeRequest(c.method, c.path, c.body ? std::optional<std::string_view>(c.body) : std::nullopt, 200);
    // The streamed text names the failing case, since the loop otherwise reports only the status
    // pair.
    EXPECT_EQ(StatusOf(r), std::make_pair(400, std::string(c.code)))
        << c.method << " " << c.path << " " << (c.body ? c.body : "");
  }
}

// Queues two answers on one route and sends three searches. The first answer has a number where
// text is expected, so the client fails to parse it. The second gives a raw 404 body, and only the
// third reaches the real handler.
TEST_F(FakeApi, QueuedRawAndWronglyTypedAnswersReachTheClient) {
  const auto u = Seed();
  auto client = ClientOf(u);
  server_.Queue("POST", "/api/user/search/", Answer{.Status = 200, .Body = R"({"user":42})"});
  server_.Queue("POST", "/api/user/search/", Answer{.Status = 404, .Body = R"({"model":"TovanUser"})"});
  EXPECT_FALSE(client->search({.Type = "TQ", .Value = u.UserId})) << "a number where a text is expected";
  EXPECT_EQ(RawBodyOf(client->search({.Type = "TQ", .Value = u.UserId})), R"({"model":"TovanUser"})");
  EXPECT_TRUE(client->search({.Type = "TQ", .Value = u.UserId}));
  // Queued answers are still recorded, so all three searches count.
  EXPECT_EQ(server_.RequestCount("POST", "/api/user/search/"), 3u);
}

// Four threads each log in as their own user on a fresh client. Each then makes five messages
// shared with the next user in a ring (user 3 shares with user 0), retrieving each one and
// searching for that user.
TEST_F(FakeApi, SeveralUsersWorkAtOnce) {
  constexpr int kUsers = 4;
  std::vector<SeededUser> users;
  for (int i = 0; i < kUsers; ++i) users.push_back(Seed());
  std::vector<std::thread> threads;
  // Atomic because every thread increments it. The lambda takes users and failures by reference
  // and i by value.
  std::atomic<int> failures{0};
  for (int i = 0; i < kUsers; ++i) {
    threads.emplace_back([&, i] {
      auto client = NewClient();
      const auto& me = users[static_cast<std::size_t>(i)];
      const auto& next = users[static_cast<std::size_t>((i + 1) % kUsers)];
      auto challenge = client->getChallenge();
      // If the challenge call fails, an empty text is signed, so the login fails and is counted
      // rather than crashing.
      auto signature = me.SigningKey.Sign(AsBytes(challenge ? challenge->NextChallenge : ""));
      if (!signature || !client->login({.UserId = me.UserId,
                                        .DeviceId = me.DeviceId,
                                        .KeyId = me.DeviceId,
                                        .SignedChallenge = utils::Base64Encode(*signature),
                                        .SigningPubkeyHash = me.SigningKey.Public().GetHash()})) {
        ++failures;
        return;
      }
      for (int n = 0; n < 5; ++n) {
        // Each round uses a different key, filled with the round number.
        const Bytes key(64, static_cast<std::uint8_t>(n));
        auto created = client->createMessage({.Tokens = {Wrap(me, key), Wrap(next, key)}, .Rights = {}});
        if (!created || !client->retrieveMessage({.Id = created->Message}) ||
            !client->search({.Type = "TQ", .Value = next.UserId})) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  // Each thread logs in exactly once, so accepted logins must equal the thread count.
  EXPECT_EQ(server_.LoginsAccepted(), static_cast<std::size_t>(kUsers));
}

}  // namespace
}  // namespace morva::fake_server::testing
