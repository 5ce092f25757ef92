// Close under load and against a stuck server; session operations of a
// closed instance; the revocation's cache drop under the lock that cached
// retrievals hold; server successes whose local write failed.
#include <chrono>
#include <functional>
#include <thread>
#include <vector>

#include "faults_fixture.hpp"
#include "support/forwarding_database.hpp"
#include "utils/mutex_group.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk::testing {
namespace {

using fake_server::ApiServer;
using Clock = std::chrono::steady_clock;

struct Pair {
  ApiServer server;
  fake_server::SeededUser meUser = fake_server::SeedUser(server, {.DisplayName = "me"}).value();
  fake_server::SeededUser peerUser = fake_server::SeedUser(server, {.DisplayName = "peer"}).value();
  std::shared_ptr<FaultyDatabase> db = std::make_shared<FaultyDatabase>(std::make_shared<MemoryStorage>());
  std::shared_ptr<State> me = Open(db, meUser);
  std::shared_ptr<State> peer = Open(std::make_shared<MemoryStorage>(), peerUser);

  std::shared_ptr<State> Open(std::shared_ptr<Database> d, const fake_server::SeededUser& u) {
    auto s = OpenInstance(server, std::move(d), u.UserId).value();
    EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*s, u.CurrentDevice()));
    return s;
  }
  std::shared_ptr<EncryptionSession> Session(State& owner, std::vector<std::string> ids, bool useCache = false) {
    std::vector<RecipientWithRights> r;
    for (auto& id : ids) r.push_back({id, RecipientRights{.Read = true, .Forward = true, .Revoke = true}});
    auto s = sdk::sessions::CreateEncryptionSession(owner, r, useCache, "");
    if (!s) ADD_FAILURE() << s.error().Text();
    return s ? *s : nullptr;
  }
};

TEST(Close, ReturnsPromptlyUnderEightBusyThreads) {
  Pair p;
  auto session = p.Session(*p.peer, {p.meUser.UserId});
  ASSERT_TRUE(session);
  std::atomic<bool> stop{false};
  std::atomic<int> closedSeen{0};
  std::vector<std::string> unexpected(8);
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      while (!stop.load()) {
        Status st = (t % 2 == 0) ? sdk::accounts::Heartbeat(*p.me)
                                 : Done(sdk::sessions::RetrieveEncryptionSession(*p.me, session->Id(), false, false, false)
                                              );
        if (st) continue;
        if (CodeOf(st.error()) == "SDK_CLOSED") {
          ++closedSeen;
          return;
        }
        unexpected[t] = st.error().Text();
        return;
      }
    });
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  const auto start = Clock::now();
  EXPECT_TRUE(p.me->Close());
  const auto took = Clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(2));
  for (auto& th : threads) th.join();
  stop = true;
  EXPECT_EQ(closedSeen.load(), 8);
  for (const auto& u : unexpected) EXPECT_EQ(u, "");
  EXPECT_TRUE(p.peer->Close());
}

TEST(Close, AbortsARequestToAServerThatNeverAnswers) {
  fake_server::RawServer stuck("", /*holdOpen=*/true);
  ApiServer server;
  auto user = fake_server::SeedUser(server, {}).value();
  auto me = OpenInstance(server, std::make_shared<MemoryStorage>(), "me").value();
  EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*me, user.CurrentDevice()));
  InitializeOptions o = TestOptions(stuck.BaseURL());
  o.LogLevel = 7;
  auto state = Initialize(o).value();
  EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*state, user.CurrentDevice()));

  Status inFlight = Ok();
  std::thread caller([&] { inFlight = sdk::accounts::Heartbeat(*state); });
  while (stuck.Connections() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const auto start = Clock::now();
  EXPECT_TRUE(state->Close());
  caller.join();
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
  ASSERT_FALSE(inFlight);
  EXPECT_EQ(CodeOf(inFlight.error()), "SDK_CLOSED");
  // After Close: refused at once, nothing sent.
  const std::size_t connections = stuck.Connections();
  EXPECT_EQ(CodeOf(sdk::accounts::Heartbeat(*state).error()), "SDK_CLOSED");
  EXPECT_EQ(stuck.Connections(), connections);
  EXPECT_TRUE(sdk::accounts::GetCurrentAccountInfo(*state));
  EXPECT_TRUE(me->Close());
}

// Every operation of a session of a closed instance fails "SDK_CLOSED" and
// sends nothing.
TEST(ClosedInstance, SessionOperationsSendNothing) {
  Pair p;
  auto session = p.Session(*p.me, {p.meUser.UserId, p.peerUser.UserId});
  auto proxy = p.Session(*p.me, {p.meUser.UserId});
  ASSERT_TRUE(session && proxy);
  ASSERT_TRUE(p.me->Close());
  const std::size_t before = p.server.Exchanges();
  const TmrRecipientWithRights tmr{.AuthFactor = {.Type = "EM", .Value = "a@example.com"},
                                   .Rights = std::nullopt,
                                   .OverEncryptionKey = SecureBytes(64, 1)};
  struct {
    const char* name;
    std::function<Status()> call;
  } cases[] = {
      {"RevokeAll", [&] { return Done(session->RevokeAll()); }},
      {"RevokeOthers", [&] { return Done(session->RevokeOthers()); }},
      {"RevokeRecipients",
       [&] { return Done(session->RevokeRecipients({p.peerUser.UserId}, {})); }},
      {"AddRecipients",
       [&] { return Done(session->AddRecipients({{p.peerUser.UserId, std::nullopt}})); }},
      {"AddProxySession", [&] { return session->AddProxySession(proxy->Id(), std::nullopt); }},
      {"AddTmrAccess", [&] { return Done(session->AddTmrAccess(tmr)); }},
      {"AddMultipleTmrAccesses", [&] { return Done(session->AddMultipleTmrAccesses({tmr})); }},
  };
  for (const auto& c : cases) {
    Status st = c.call();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(CodeOf(st.error()), "SDK_CLOSED") << c.name;
  }
  EXPECT_EQ(p.server.Exchanges(), before);
  EXPECT_TRUE(p.peer->Close());
}

// After the server applied a change, a failed cache write is logged: the
// call reports the server's answer.
TEST(ServerSuccess, ACacheWriteFailureDoesNotFailTheCall) {
  Pair p;
  // Contacts known first: then the only write left is the cache's.
  ASSERT_TRUE(p.Session(*p.me, {p.meUser.UserId, p.peerUser.UserId}));
  p.db->FailAll(true);
  auto created = sdk::sessions::CreateEncryptionSession(*p.me, {{p.meUser.UserId, std::nullopt}, {p.peerUser.UserId, std::nullopt}},
                                               true, "");
  ASSERT_TRUE(created) << created.error().Text();
  auto read = sdk::sessions::RetrieveEncryptionSession(*p.peer, (*created)->Id(), false, false, false);
  EXPECT_TRUE(read) << read.error().Text();
  auto revoked = (*created)->RevokeAll();
  ASSERT_TRUE(revoked) << revoked.error().Text();
  EXPECT_FALSE(sdk::sessions::RetrieveEncryptionSession(*p.peer, (*created)->Id(), false, false, false));
  p.db->FailAll(false);
  EXPECT_TRUE(p.me->Close());
  EXPECT_TRUE(p.peer->Close());
}

// Whether `key` of `group` is held right now, asked without waiting: a held
// key is released and taken again at once (nothing else asks for it
// meanwhile); a key that is not held is reported by the group and left so.
bool HeldNow(utils::MutexGroup& group, const std::string& key) {
  bool notHeld = false;
  group.SetReporter([&](const std::string&) { notHeld = true; });
  group.Unlock(key);
  group.SetReporter(nullptr);
  if (notHeld) return false;
  group.Lock(key);
  return true;
}

// A revocation drops the session's cache entry under the session id's lock
// (cacheLockGroup), which a cached retrieval holds from its cache lookup to
// its cache write: a retrieval in flight then either wrote its entry before
// the drop (and it goes) or fetches after the server applied the revocation
// (and gets nothing), never writes the revoked key back. The revocation is
// held at its cache write by the database's hook, where a retrieval of the
// same session must find the lock taken: asked there without waiting, a
// revocation that drops the entry outside the lock fails at once, whatever
// the machine's speed.
TEST(RevokedKey, IsDroppedUnderTheSessionIdLock) {
  ApiServer server;
  const auto meUser = fake_server::SeedUser(server, {.DisplayName = "me"}).value();
  const auto peerUser = fake_server::SeedUser(server, {.DisplayName = "peer"}).value();
  auto db = std::make_shared<ForwardingDatabase>();
  auto me = OpenInstance(server, db, "me").value();
  EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*me, meUser.CurrentDevice()));
  const RecipientRights all{.Read = true, .Forward = true, .Revoke = true};

  const struct {
    const char* name;
    std::function<Status(const EncryptionSession&)> revoke;
  } revocations[] = {
      {"RevokeAll", [](const EncryptionSession& s) { return Done(s.RevokeAll()); }},
      {"RevokeRecipients of the caller",
       [&](const EncryptionSession& s) { return Done(s.RevokeRecipients({meUser.UserId}, {})); }},
  };
  for (const auto& r : revocations) {
    SCOPED_TRACE(r.name);
    // Made with the cache on: its key is cached.
    auto made = sdk::sessions::CreateEncryptionSession(*me, {{meUser.UserId, all}, {peerUser.UserId, all}}, true, "");
    ASSERT_TRUE(made) << made.error().Text();
    const std::string id = (*made)->Id();
    ASSERT_TRUE(me->store().encryptionSessionsCache.get(id).value().has_value());

    int writes = 0;
    bool lockedAtWrite = false;
    db->Before(ForwardingDatabase::Op::WriteEncryptionSessions, [&]() -> Status {
      ++writes;
      lockedAtWrite = HeldNow(me->locks().cacheLockGroup, id);
      return Ok();
    });
    Status revoked = r.revoke(**made);
    db->Before(ForwardingDatabase::Op::WriteEncryptionSessions, nullptr);
    ASSERT_TRUE(revoked) << revoked.error().Text();
    EXPECT_EQ(writes, 1);
    EXPECT_TRUE(lockedAtWrite) << "the cache entry was dropped outside the session id's lock";
    EXPECT_FALSE(me->store().encryptionSessionsCache.get(id).value().has_value());
    // The lock is free again: a cached retrieval goes to the server, which
    // refuses it now.
    EXPECT_FALSE(HeldNow(me->locks().cacheLockGroup, id));
    EXPECT_FALSE(sdk::sessions::RetrieveEncryptionSession(*me, id, true, false, false));
  }
  EXPECT_TRUE(me->Close());
}

}  // namespace
}  // namespace morva::sdk::testing
