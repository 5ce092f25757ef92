// Several users' instances against the stateful fake server: search, chain
// growth picked up by the cheap refresh, refused answers and group keys.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "../instance/instance_fixture.hpp"
#include "fake_server/api_server.hpp"
#include "fake_server/group_key_seed.hpp"
#include "fake_server/seed.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/instance/wrappers.hpp"
#include "sdk/instance/state.hpp"
#include "support/seed_device.hpp"

namespace morva::sdk::testing {
namespace {

using fake_server::Answer;
using fake_server::ApiServer;
using fake_server::SeededGroup;
using fake_server::SeededUser;

// Builds ten 1024-bit keys once, on first call, and shares them across every test in the process;
// `at` throws for an index of ten or more. SetUp gives user i keys 2i and 2i+1 (0 to 5), so
// renewals and groups here use 6 to 9.
const asymkey::PrivateKey& Key(std::size_t i) {
  static const std::vector<asymkey::PrivateKey> pool = [] {
    std::vector<asymkey::PrivateKey> keys;
    for (int k = 0; k < 10; ++k) keys.push_back(*asymkey::Generate(1024));
    return keys;
  }();
  return pool.at(i);
}

// Three users seeded on one fake server, each with its own instance whose current device is that
// user's; `users_[i]` and `states_[i]` describe the same user.
class MultiUser : public ::testing::Test {
 protected:
  void SetUp() override {
    // An ASSERT failing here returns from SetUp, so `states_` may hold fewer than three instances
    // and TearDown closes only those.
    for (int i = 0; i < 3; ++i) {
      fake_server::SeedOptions o{.EncryptionKey = Key(2 * i), .SigningKey = Key(2 * i + 1)};
      auto u = fake_server::SeedUser(server_, o);
      ASSERT_TRUE(u) << u.error().Text();
      users_.push_back(*u);
      InitializeOptions options = TestOptions(server_.BaseURL());
      auto s = Initialize(options);
      ASSERT_TRUE(s) << s.error().Text();
      EXPECT_TRUE(sdk::testing::SeedCurrentDevice(**s, u->CurrentDevice()));
      states_.push_back(*s);
    }
  }
  void TearDown() override {
    for (auto& s : states_) EXPECT_TRUE(s->Close());
  }

  const std::string& id(int user) const { return users_.at(static_cast<std::size_t>(user)).UserId; }
  // Holds the acting instance's current-device lock in shared mode for the whole call, as the
  // contacts calls are made under it.
  Result<updatedContacts> refresh(int as, const std::vector<std::string>& ids) {
    std::shared_lock device(states_[static_cast<std::size_t>(as)]->locks().currentDeviceLock);
    return contacts::getUpdatedContacts(*states_[static_cast<std::size_t>(as)], ids);
  }
  Result<std::optional<contact>> search(int as, const std::string& who) {
    std::shared_lock device(states_[static_cast<std::size_t>(as)]->locks().currentDeviceLock);
    return contacts::search(*states_[static_cast<std::size_t>(as)], who, true);
  }
  // Counts come from the server's totals and are never reset in this fixture, so each test reads
  // them as running totals.
  std::size_t count(const char* method, const char* path) const { return server_.RequestCount(method, path); }
  std::size_t searches() const { return count("POST", "/api/user/search/"); }
  std::size_t checks() const { return count("POST", "/api/sigchain/check_users/"); }

  // User `who` renews its device keys through the server, with a block made
  // by the library and signed with its old key.
  void renewThroughServer(int who, std::size_t k) {
    State& s = *states_[static_cast<std::size_t>(who)];
    SeededUser& u = users_[static_cast<std::size_t>(who)];
    auto chain = server_.User(u.UserId);
    sigchain::CreateTransactionOptions o{.Type = std::string(sigchain::TypeRenewal),
                                         .EncryptionKey = Key(k).Public(),
                                         .SigningKey = Key(k + 1).Public(),
                                         .DeviceId = u.DeviceId,
                                         .SignerDeviceId = u.DeviceId,
                                         .SigningPrivateKey = u.SigningKey,
                                         .Position = static_cast<std::int64_t>(chain->Chain.size()),
                                         .PreviousHash = chain->LastHash()};
    auto block = sigchain::CreateSigchainTransaction(o);
    ASSERT_TRUE(block);
    // `autoLogin` wraps the renewKeys call made through this user's own API client.
    auto send = autoLogin(s, [&s](const renewKeysRequest& r) { return s.apiClient().renewKeys(r); });
    auto answer = send(renewKeysRequest{.DeviceId = u.DeviceId,
                                        .SerializedEncryptionPublicKey = Key(k).Public().ToB64(),
                                        .SerializedSigningPublicKey = Key(k + 1).Public().ToB64(),
                                        .Transaction = *block});
    ASSERT_TRUE(answer) << answer.error().Text();
  }

  // Mutable so the const helpers can reach the server.
  mutable ApiServer server_;
  std::vector<SeededUser> users_;
  std::vector<std::shared_ptr<State>> states_;
};

// First refresh: both users are unknown, so two searches and no check. After B's new device, one
// check covers both stored contacts and only B is searched (3 in all). Unchanged: the check count
// rises to 2 while searches stay at 3. After the renewal: 3 checks, 4 searches, and B's chain
// holds the creation, device and renewal blocks.
TEST_F(MultiUser, NewDeviceAndRenewalArePickedUpWithOneCheckAndOneSearch) {
  ASSERT_TRUE(refresh(0, {id(1), id(2)}));
  EXPECT_EQ(searches(), 2u);
  EXPECT_EQ(checks(), 0u);

  // B adds a device: its creation block goes through the server's checks.
  auto second = fake_server::AddSeededDevice(server_, users_[1]);
  ASSERT_TRUE(second) << second.error().Text();
  auto r = refresh(0, {id(1), id(2)});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Contacts[0]->Devices.size(), 2u);
  EXPECT_EQ(checks(), 1u);
  EXPECT_EQ(searches(), 3u);

  // Nothing changed: one users check, no search.
  ASSERT_TRUE(refresh(0, {id(1), id(2)}));
  EXPECT_EQ(checks(), 2u);
  EXPECT_EQ(searches(), 3u);

  // B renews its keys from its own instance.
  renewThroughServer(1, 6);
  r = refresh(0, {id(1), id(2)});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(checks(), 3u);
  EXPECT_EQ(searches(), 4u);
  EXPECT_EQ(r->Contacts[0]->Devices[0].EncryptionKey, Key(6).Public());
  EXPECT_EQ(r->Contacts[0]->Sigchain.Blocks.size(), 3u);

  // C sees the same chain, from scratch.
  auto c = refresh(2, {id(1)});
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->Contacts[0]->Sigchain, r->Contacts[0]->Sigchain);
}

TEST_F(MultiUser, AnswerForAnotherUserIsRefused) {
  auto b = server_.User(id(1));
  // The queued answer carries user 1's real last hash but names user 2, so only the user field is
  // wrong.
  server_.Queue("POST", "/api/user/search/",
                fake_server::JsonAnswer(200, {{"user", id(2)}, {"sigchain_last_hash", b->LastHash()},
                                              {"is_group", false}, {"keys", nlohmann::json::array()}}));
  auto r = search(0, id(1));
  EXPECT_EQ(CodeOf(r), "SIGCHAIN_UNEXPECTED_RETRIEVED_LAST_HASH");
  EXPECT_FALSE(states_[0]->store().contacts.get(id(1)));
  EXPECT_FALSE(states_[0]->store().contacts.get(id(2)));
}

TEST_F(MultiUser, UnknownUserIsTheServersTovanUserAnswer) {
  // This id was never seeded, so the server's own answer must be classified as an unknown user.
  auto r = refresh(0, {"f0000000-0000-4000-8000-000000000001"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(contacts::isUnknownUserError(r.error()));
  // The queued 404 body names a model that isUnknownUserError does not accept, so the same call on
  // a known user is not reported as unknown.
  server_.Queue("GET", "/api/sigchain/[^/]+/", Answer{.Status = 404, .Body = R"({"model": "TovanUser"})"});
  r = refresh(0, {id(1)});
  ASSERT_FALSE(r);
  EXPECT_FALSE(contacts::isUnknownUserError(r.error()));  // one byte differs
}

TEST_F(MultiUser, BrokenBlockIsRefused) {
  ASSERT_TRUE(fake_server::AddSeededDevice(server_, users_[1]));
  server_.WithState([&](fake_server::ServerState& st) {
    auto& sig = st.Users.at(id(1)).Chain.at(1).Block["signature"]["signature"];
    std::string text = sig.get<std::string>();
    // Swaps between 'A' and 'B', so the character changes whatever it was, and block 1 (the added
    // device's) no longer verifies.
    text[5] = text[5] == 'A' ? 'B' : 'A';
    sig = text;
  });
  auto r = search(0, id(1));
  EXPECT_EQ(CodeOf(r), "INVALID_SIGCHAIN_TRANSACTION_SIGNATURE_INVALID");
  EXPECT_FALSE(states_[0]->store().contacts.get(id(1)));
}

TEST_F(MultiUser, GroupMembersGetTheGroupKeysNonMembersDoNot) {
  // Users 0 and 1 are members, with keys 6/7 as the first generation.
  auto g = fake_server::SeedGroup(server_, {id(0), id(1)}, Key(6), Key(7));
  ASSERT_TRUE(g) << g.error().Text();
  for (int as : {0, 1}) {
    auto r = refresh(as, {g->GroupId});
    ASSERT_TRUE(r) << r.error().Text();
    auto stored = states_[static_cast<std::size_t>(as)]->store().groups.get(g->GroupId);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->CurrentKey.EncryptionPrivateKey, Key(6));
    EXPECT_EQ(stored->Members.size(), 2u);
  }
  // User 2 is not a member: the refresh still succeeds, but no group keys are stored.
  auto outsider = refresh(2, {g->GroupId});
  ASSERT_TRUE(outsider) << outsider.error().Text();
  EXPECT_FALSE(states_[2]->store().groups.get(g->GroupId));

  // A renewal in the chain: the next refresh adopts the new generation and
  // keeps the old one.
  ASSERT_TRUE(fake_server::SeedGroupGeneration(server_, *g, Key(8), Key(9)));
  // Adopting the new generation costs exactly one more users check.
  const std::size_t before = checks();
  ASSERT_TRUE(refresh(0, {g->GroupId}));
  EXPECT_EQ(checks(), before + 1);
  auto stored = states_[0]->store().groups.get(g->GroupId);
  EXPECT_EQ(stored->CurrentKey.EncryptionPrivateKey, Key(8));
  ASSERT_EQ(stored->OldKeys.size(), 1u);
  EXPECT_EQ(stored->OldKeys[0].EncryptionPrivateKey, Key(6));
}

TEST_F(MultiUser, GenerationTheChainDoesNotNameIsRefused) {
  auto g = fake_server::SeedGroup(server_, {id(0), id(1)}, Key(6), Key(7));
  ASSERT_TRUE(g) << g.error().Text();
  // The generation is listed with keys 8/9, which the group's chain does not name.
  ASSERT_TRUE(fake_server::SeedGroupGeneration(server_, *g, Key(8), Key(9), /*inChain=*/false));
  EXPECT_EQ(CodeOf(refresh(0, {g->GroupId})), "SIGCHAIN_INTEGRITY_ENCRYPTION_KEY_HASH");
  EXPECT_FALSE(states_[0]->store().groups.get(g->GroupId));
  EXPECT_FALSE(states_[0]->store().contacts.get(g->GroupId));
}

}  // namespace
}  // namespace morva::sdk::testing

namespace morva::sdk::testing {
namespace {

// Refreshes of overlapping contact sets and chain queries from several
// threads of one instance, while another user's chain grows: every call
// succeeds and the stored contact ends with the server's whole chain.
TEST_F(MultiUser, ConcurrentRefreshesOfOneInstance) {
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  // Even threads ask for users 1 then 2 and odd threads for 2 then 1, so overlapping sets are
  // locked from both orders at once.
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        auto r = t % 2 == 0 ? refresh(0, {id(1), id(2)}) : refresh(0, {id(2), id(1)});
        if (!r) ++failures;
        // The -1 argument is passed to GetSigchainHash exactly as the tests use it; each failure
        // of either call is counted.
        auto h = contacts::GetSigchainHash(*states_[0], id(1), -1);
        if (!h) ++failures;
      }
    });
  }
  // The device is added on the main thread while the workers run, so refreshes may see the chain
  // before or after it grows.
  auto added = fake_server::AddSeededDevice(server_, users_[1]);
  for (auto& th : threads) th.join();
  ASSERT_TRUE(added);
  EXPECT_EQ(failures.load(), 0);
  // A final refresh after every thread has joined must hold exactly as many blocks as the server's
  // chain for user 1.
  auto last = refresh(0, {id(1)});
  ASSERT_TRUE(last);
  EXPECT_EQ(last->Contacts[0]->Sigchain.Blocks.size(), server_.User(id(1))->Chain.size());
}

}  // namespace
}  // namespace morva::sdk::testing
