// Login and the server-call wrappers, end to end against the fake API server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "api_helper/handle_pool.hpp"
#include "fake_server/api_server.hpp"
#include "sdk/api/api_client.hpp"
#include "instance_fixture.hpp"
#include "sdk/instance/state.hpp"
#include "sdk/instance/wrappers.hpp"
#include "utils/encoding.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk {
namespace {

using fake_server::ApiServer;
using fake_server::ScriptedAnswer;
using testing::CodeOf;

// These are the request paths as the fake server journals them. The tests compare the journal's
// sequence of paths against them.
const char* const kChallengePath = "/api/user/create_challenge/";
const char* const kLoginPath = "/api/user/login/";
const char* const kHeartbeatPath = "/api/user/heartbeat/";
// Used only to build the add_key path in NoAclIsRetriedOnceWithBothLookups.
const char* const kSessionId = "44444444-4444-4444-8444-444444444444";

// The fixture builds a fake server with the test device seeded under the test signing key, and one
// instance whose account is set to that device, so login can succeed. Tests read the server's
// journal to see which requests went out.
class Login : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SeedDevice(testing::kUserId, testing::kDeviceId, testing::TestSigningKey().Public());
    options_ = testing::TestOptions(server_.BaseURL(), log_);
    auto s = Initialize(options_);
    ASSERT_TRUE(s) << s.error().Text();
    state_ = *s;
    testing::SetTestAccount(*state_);
    // The wait between LOCKED retries is replaced by a counter, so retry tests never sleep and can
    // count their waits.
    state_->setLockRetryWait([this] { ++waits_; });
  }
  void TearDown() override {
    // `state_` stays null when an ASSERT in SetUp failed, and Close is then skipped.
    if (state_) {
      EXPECT_TRUE(state_->Close());
    }
  }

  // Returns the paths of every journaled request, in the order the server received them.
  std::vector<std::string> paths() {
    std::vector<std::string> out;
    for (const auto& r : server_.journal().All()) out.push_back(r.Path);
    return out;
  }

  // The heartbeat operation, as the account operations wrap it.
  auto heartbeat() {
    // The lambda captures `this`, so a wrapper built from it must not outlive the fixture.
    return [this](const emptyInterface& r) { return state_->apiClient().heartbeat(r); };
  }

  ApiServer server_;
  std::shared_ptr<std::ostringstream> log_ = std::make_shared<std::ostringstream>();
  InitializeOptions options_;
  std::shared_ptr<State> state_;
  // Incremented by the retry-wait hook installed in SetUp.
  std::atomic<int> waits_{0};
};

TEST_F(Login, FreshLoginTakesTwoRequestsAndSendsTheDeviceIdentity) {
  // An empty argument makes login ask the server for a challenge first, which is why two requests
  // are expected.
  ASSERT_TRUE(state_->login(""));
  EXPECT_EQ(paths(), (std::vector<std::string>{kChallengePath, kLoginPath}));
  EXPECT_TRUE(state_->hasSession());

  const auto login = server_.journal().All().at(1);
  const auto body = nlohmann::json::parse(login.Body);
  EXPECT_EQ(body.at("uid"), testing::kUserId);
  EXPECT_EQ(body.at("device_id"), testing::kDeviceId);
  // key_id is expected to carry the device id as well.
  EXPECT_EQ(body.at("key_id"), testing::kDeviceId);
  EXPECT_EQ(body.at("signing_pubkey_hash"), testing::TestSigningKey().Public().GetHash());
  EXPECT_EQ(server_.LoginsAccepted(), 1u);

  // With a session held, login sends nothing and ignores its argument.
  ASSERT_TRUE(state_->login("not a challenge"));
  // Still only the challenge and the login request.
  EXPECT_EQ(server_.journal().Size(), 2u);
  EXPECT_EQ(log_->str().find("TOVAN-AUTH-"), std::string::npos) << "login logs nothing of the challenge";
}

TEST_F(Login, FirstCallOfAFreshInstanceTakesThreeRequests) {
  // autoLogin wraps the operation, so a call made without a session logs in first: challenge,
  // login, then the heartbeat itself.
  auto call = autoLogin(*state_, heartbeat());
  auto answer = call(emptyInterface{});
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(paths(), (std::vector<std::string>{kChallengePath, kLoginPath, kHeartbeatPath}));
  ASSERT_TRUE(call(emptyInterface{}));
  // The second call reuses the session and adds one request, four in all.
  EXPECT_EQ(server_.journal().Size(), 4u) << "the session is reused";
}

TEST_F(Login, InvalidChallengesAreRefusedBeforeAnyLoginRequest) {
  // This challenge, written in uppercase, is refused without any request, and the refused text is
  // handed back in the error's Details.
  const std::string upper = "TOVAN-AUTH-123E4567-E89B-42D3-A456-426614174000";
  auto given = state_->login(upper);
  EXPECT_EQ(CodeOf(given), "INVALID_AUTH_CHALLENGE");
  EXPECT_EQ(given.error().AsMorva()->Details, upper);
  EXPECT_EQ(server_.journal().Size(), 0u);

  // The same text handed out by the server is refused too, after the challenge request and before
  // any login request.
  server_.server().Script("POST", kChallengePath,
                          ScriptedAnswer{.Reply = {.Status = 200, .Body = R"({"next_chall":")" + upper + "\"}"}});
  EXPECT_EQ(CodeOf(state_->login("")), "INVALID_AUTH_CHALLENGE");
  EXPECT_EQ(paths(), (std::vector<std::string>{kChallengePath}));
}

// A login answer without the session headers is a successful login: the
// call that needed it meets 403 "NOT_AUTHENTICATED", and autoLogin's single
// second login and call return that error.
TEST_F(Login, AnswerWithoutSessionHeadersSucceedsAndTheNextCallDecides) {
  // The scripted login answer carries only X-HDR-Session-Id. Count 3 covers the direct login and
  // both logins that autoLogin makes.
  server_.server().Script("POST", kLoginPath,
                          ScriptedAnswer{.Reply = {.Status = 200,
                                                   .Headers = {{"X-HDR-Session-Id", "abc"}},
                                                   .Body = R"({"status":"ok"})"},
                                         .Count = 3});
  ASSERT_TRUE(state_->login(""));
  // The login succeeded, yet no session is held.
  EXPECT_FALSE(state_->hasSession());

  // The journal is cleared so the expected paths cover only the autoLogin call.
  server_.journal().Clear();
  auto answer = autoLogin(*state_, heartbeat())(emptyInterface{});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(utils::APIError{.Status = 403, .Code = "NOT_AUTHENTICATED"})) << answer.error().Text();
  // The heartbeat is refused, autoLogin logs in once more and repeats the call, and the second
  // refusal is what comes back.
  EXPECT_EQ(paths(), (std::vector<std::string>{kChallengePath, kLoginPath, kHeartbeatPath, kChallengePath,
                                               kLoginPath, kHeartbeatPath}));
}

TEST_F(Login, WithoutAccountNothingIsSent) {
  // An empty currentDevice removes the account, so autoLogin returns REQUIRE_ACCOUNT before
  // sending anything.
  EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*state_, currentDevice{}));
  auto answer = autoLogin(*state_, heartbeat())(emptyInterface{});
  EXPECT_EQ(CodeOf(answer), "REQUIRE_ACCOUNT");
  EXPECT_EQ(server_.journal().Size(), 0u);
}

TEST_F(Login, ExpiredSessionLogsInAgainAndRepeatsOnce) {
  auto call = autoLogin(*state_, heartbeat());
  ASSERT_TRUE(call(emptyInterface{}));
  server_.journal().Clear();
  // The server forgets every session while the instance still holds its own.
  server_.ExpireSessions();

  auto answer = call(emptyInterface{});
  ASSERT_TRUE(answer) << answer.error().Text();
  // The heartbeat meets NOT_AUTHENTICATED, then one fresh login and one repeated heartbeat follow.
  EXPECT_EQ(paths(), (std::vector<std::string>{kHeartbeatPath, kChallengePath, kLoginPath, kHeartbeatPath}));
  EXPECT_EQ(server_.LoginsAccepted(), 2u);
}

TEST_F(Login, SecondNotAuthenticatedIsReturned) {
  // There are two scripted 403 answers: the first heartbeat and the single repeat after the second
  // login both fail.
  server_.server().Script("GET", kHeartbeatPath,
                          ScriptedAnswer{.Reply = ApiServer::Error(403, "NOT_AUTHENTICATED"), .Count = 2});
  auto answer = autoLogin(*state_, heartbeat())(emptyInterface{});
  ASSERT_FALSE(answer);
  EXPECT_TRUE(answer.error().Is(utils::APIError{.Status = 403, .Code = "NOT_AUTHENTICATED"}));
  // The returned error carries a trace along with the API error.
  EXPECT_TRUE(answer.error().HasTrace());
  EXPECT_EQ(paths(), (std::vector<std::string>{kChallengePath, kLoginPath, kHeartbeatPath, kChallengePath,
                                               kLoginPath, kHeartbeatPath}));
}

TEST_F(Login, NotAuthenticatedWithoutAccountKeepsTheSessionCleared) {
  // The instance logs in, loses its account, and then the server's sessions expire.
  ASSERT_TRUE(state_->login(""));
  EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*state_, currentDevice{}));
  server_.ExpireSessions();
  auto answer = autoLogin(*state_, heartbeat())(emptyInterface{});
  EXPECT_TRUE(answer.error().Is(utils::APIError{.Status = 403, .Code = "NOT_AUTHENTICATED"}));
  EXPECT_FALSE(state_->hasSession());
  // Challenge, login and one heartbeat only: the 403 leaves the session cleared, and no login is
  // tried without an account.
  EXPECT_EQ(server_.journal().Size(), 3u);
}

TEST_F(Login, ASessionReplacedMeanwhileIsNotThrownAway) {
  ASSERT_TRUE(state_->login(""));
  int calls = 0;
  auto op = [&](const emptyInterface& r) -> Result<statusResponse> {
    if (++calls == 1) {
      // Another thread notices the expiry first and logs in again, while this
      // call's answer, sent with the old session, is still on its way.
      server_.ExpireSessions();
      // A snapshot taken now is the current session, so it is cleared. The login that follows puts
      // a new session in its place while the first call still holds the old one.
      state_->clearSessionIf(state_->sessionSnapshot());
      EXPECT_TRUE(state_->login(""));
      return Fail(utils::APIError{.Status = 403, .Code = "NOT_AUTHENTICATED"});
    }
    return state_->apiClient().heartbeat(r);
  };
  // autoLogin meets the scripted 403 and repeats the call with the session logged in meanwhile. It
  // accepts no third login, and the second heartbeat succeeds.
  auto answer = autoLogin(*state_, op)(emptyInterface{});
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(server_.LoginsAccepted(), 2u) << "the newer session was kept";
}

TEST_F(Login, LockedFourTimesGivesUpAfterThreeWaits) {
  // Four LOCKED answers against a limit of 3: send and wait three times, then the fourth 423 is
  // returned.
  server_.server().Script("GET", kHeartbeatPath, ScriptedAnswer{.Reply = ApiServer::Error(423, "LOCKED"), .Count = 4});
  auto answer = handleLocked(*state_, autoLogin(*state_, heartbeat()), 3)(emptyInterface{});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error().AsAPI()->Status, 423);
  EXPECT_EQ(waits_.load(), 3);
  size_t sends = 0;
  for (const auto& p : paths()) sends += p == kHeartbeatPath;
  EXPECT_EQ(sends, 4u);
  const std::string text = log_->str();
  // Each debug line states the retries left, 3 down to 1. No such line follows the last failure.
  for (const char* retries : {"retries=3\n", "retries=2\n", "retries=1\n"}) {
    EXPECT_NE(text.find(std::string("DBG Request failed because of lock, waiting 1s then retrying. ") + retries),
              std::string::npos)
        << text;
  }
  EXPECT_EQ(text.find("retries=0"), std::string::npos);
}

TEST_F(Login, LockedWithAnUnknownCodeIsRetriedToo) {
  // A 423 with a plain-text body and no error code still counts as locked. After two failures and
  // two waits, the third send succeeds.
  server_.server().Script("GET", kHeartbeatPath,
                          ScriptedAnswer{.Reply = {.Status = 423, .Body = "locked", .ContentType = "text/plain"},
                                         .Count = 2});
  auto answer = handleLocked(*state_, autoLogin(*state_, heartbeat()), 3)(emptyInterface{});
  ASSERT_TRUE(answer) << answer.error().Text();
  EXPECT_EQ(waits_.load(), 2);
}

TEST_F(Login, NoAclIsRetriedOnceWithBothLookups) {
  const std::string path = std::string("/api/message/") + kSessionId + "/add_key/";
  // One scripted NO_ACL answer, after which the authenticated handler answers 207 with an empty
  // status map.
  server_.server().Script("POST", path, ScriptedAnswer{.Reply = ApiServer::Error(403, "NO_ACL")});
  server_.HandleAuthenticated("POST", path, [](const fake_server::RecordedRequest&, const fake_server::SessionInfo&) {
    return fake_server::Answer{.Status = 207, .Body = R"({"status":{}})"};
  });
  addKeysRequest request;
  request.Id = kSessionId;
  request.MultiStatus = true;
  // On NO_ACL, handleMultipleAcl resends once with both lookups set, on a copy of the request.
  auto call = handleMultipleAcl(*state_, autoLogin(*state_, [this](const addKeysRequest& r) {
                                  return state_->apiClient().addKey(r);
                                }));
  auto answer = call(request);
  ASSERT_TRUE(answer) << answer.error().Text();

  const auto all = server_.journal().All();
  // Challenge, login, the first add_key with both lookups off, and the resend with both on.
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[2].Target, path + "?lookup_proxy_key=0&lookup_group_key=0");
  EXPECT_EQ(all[3].Target, path + "?lookup_proxy_key=1&lookup_group_key=1");
  EXPECT_NE(log_->str().find("DBG Request failed because of ACLs, retrying with forceLookups."), std::string::npos);
  EXPECT_FALSE(request.LookupProxyKey) << "the caller's request is not changed";
}

TEST_F(Login, OtherRefusalsAreReturnedAtOnceByEveryWrapper) {
  // Each code is scripted for 2 + aclSends heartbeats: one for the autoLogin call, one for
  // handleLocked, and whatever the ACL wrapper sends.
  struct Case {
    const char* code;
    std::size_t aclSends;  // the ACL wrapper resends for its own two codes only
  } cases[] = {{"AUTHENTICATION_FAILED", 1}, {"UNAUTHORIZED_MESSAGE", 2}};
  // Logged in beforehand, so each wrapper sends only heartbeats and the journal grows by one per
  // send.
  ASSERT_TRUE(state_->login(""));
  for (const Case& c : cases) {
    server_.journal().Clear();
    server_.server().Script("GET", kHeartbeatPath,
                            ScriptedAnswer{.Reply = ApiServer::Error(403, c.code), .Count = 2 + static_cast<int>(c.aclSends)});
    EXPECT_EQ(CodeOf(autoLogin(*state_, heartbeat())(emptyInterface{})), c.code);
    EXPECT_EQ(CodeOf(handleLocked(*state_, autoLogin(*state_, heartbeat()), 3)(emptyInterface{})), c.code);
    // autoLogin does not log in again for these codes, and handleLocked neither waits nor retries,
    // so there are two sends in all.
    EXPECT_EQ(server_.journal().Size(), 2u) << c.code;
    // The third argument returns the request as given, so a resend, when one is made, repeats the
    // same heartbeat.
    auto acl = handleMultipleAcl(*state_, autoLogin(*state_, heartbeat()), [](const emptyInterface& r) { return r; });
    EXPECT_EQ(CodeOf(acl(emptyInterface{})), c.code);
    EXPECT_EQ(server_.journal().Size(), 2u + c.aclSends) << c.code;
    EXPECT_EQ(waits_.load(), 0);
  }
}

TEST_F(Login, ConcurrentFirstCallsLogInOnce) {
  constexpr int kThreads = 8;
  std::atomic<int> ready{0};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto call = autoLogin(*state_, heartbeat());
      // The threads meet at a spin barrier, so all eight first calls start together without a
      // session.
      ++ready;
      while (ready.load() < kThreads) std::this_thread::yield();
      if (!call(emptyInterface{})) ++failures;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(server_.ChallengesIssued(), 1u);
  EXPECT_EQ(server_.LoginsAccepted(), 1u);
  // One challenge and one login serve every thread, and each thread sends its own heartbeat: 2 + 8
  // requests.
  EXPECT_EQ(server_.journal().Size(), 2u + kThreads);
}

// Open descriptors of the process.
std::size_t OpenDescriptors() {
  std::size_t n = 0;
  std::error_code ec;
  // Counts the entries of /proc/self/fd. On an error the loop stops and returns the count so far.
  // The iterator's own descriptor is among the entries, in both the before and the after counts.
  for (auto it = std::filesystem::directory_iterator("/proc/self/fd", ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    ++n;
  }
  return n;
}

// Instances of one process share the connections to their server: right
// after 200 logins, the descriptors held are those of the process's few idle
// connections, not some per instance. Each instance keeps its own session.
TEST(LoginConnections, TwoHundredInstancesHoldABoundedNumberOfDescriptors) {
  ApiServer server;
  server.SeedDevice(testing::kUserId, testing::kDeviceId, testing::TestSigningKey().Public());
  constexpr int kInstances = 200;
  std::vector<std::shared_ptr<State>> states;
  // Counted before any of the instances exists.
  const std::size_t before = OpenDescriptors();
  std::set<std::string> sessions;
  for (int i = 0; i < kInstances; ++i) {
    InitializeOptions options = testing::TestOptions(server.BaseURL());
    auto s = Initialize(options);
    ASSERT_TRUE(s) << s.error().Text();
    testing::SetTestAccount(**s);
    ASSERT_TRUE((*s)->login(""));
    // The cast reaches the transport's session id. Any other client type fails the ASSERT.
    auto* api = dynamic_cast<tovanApiClient*>(&(*s)->apiClient());
    ASSERT_NE(api, nullptr);
    sessions.insert(api->transport().SessionId());
    states.push_back(*s);
  }
  const std::size_t after = OpenDescriptors();
  // 200 distinct session ids, one per instance.
  EXPECT_EQ(sessions.size(), static_cast<std::size_t>(kInstances)) << "every instance holds its own session";
  // A pooled handle holds its connection and libcurl's wake-up pair.
  EXPECT_LE(after - std::min(after, before), 3 * api_helper::detail::HandlePool::kMaxIdle + 4)
      << before << " descriptors before the logins, " << after << " after";
  for (auto& s : states) EXPECT_TRUE(s->Close());
}

}  // namespace
}  // namespace morva::sdk
