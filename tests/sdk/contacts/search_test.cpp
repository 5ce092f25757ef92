// User search and chain refresh against the seeded fake API server.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "contacts_fixture.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/sigchain/sigchain.hpp"

namespace morva::sdk::testing {
namespace {

using fake_server::ScriptedAnswer;

// The search answer the server would give for `id`, changed by `edit`.
std::string searchAnswer(fake_server::ApiServer& server, const std::string& id,
                         const std::function<void(nlohmann::ordered_json&)>& edit) {
  const fake_server::UserRecord u = *server.User(id);
  nlohmann::ordered_json keys = nlohmann::ordered_json::array();
  for (const auto& deviceId : u.DeviceIds) {
    const fake_server::DeviceRecord d = *server.Device(deviceId);
    keys.push_back({{"id", d.Id}, {"encryption_pub_key", d.EncryptionKey}, {"signing_pub_key", d.SigningKey},
                    {"state", d.State}});
  }
  nlohmann::ordered_json j = {{"user", u.Id}, {"user_team_disabled", false}, {"sigchain_last_hash", u.LastHash()},
                              {"is_group", u.IsGroup}, {"keys", keys}};
  edit(j);
  return j.dump();
}

TEST_F(ContactsTest, NewUserIsFetchedWholeValidatedAndStored) {
  addDevice(kB, kBDevice2, 6);
  auto r = search(kB);
  ASSERT_TRUE(r) << r.error().Text();
  ASSERT_TRUE(r->has_value());
  const contact& c = **r;
  EXPECT_EQ(c.Id, kB);
  EXPECT_FALSE(c.IsGroup);
  EXPECT_EQ(c.Sigchain.Blocks, chain(kB));
  ASSERT_EQ(c.Devices.size(), 2u);
  EXPECT_EQ(c.Devices[1].Id, kBDevice2);
  EXPECT_EQ(c.Devices[1].EncryptionKey, PoolKey(6).Public());
  EXPECT_EQ(state_->store().contacts.get(kB), c);
  // Fetched from position 0 (no "from" member), then one search.
  const auto first = server_.journal().All();
  bool sawFrom = false;
  for (const auto& req : first) sawFrom = sawFrom || req.QueryParam("from").has_value();
  EXPECT_FALSE(sawFrom);
  EXPECT_EQ(chainPages(), 1u);
  EXPECT_EQ(searches(), 1u);
}

TEST_F(ContactsTest, StoredContactCostsNothingWithoutForceAndOneBlockWhenUnchanged) {
  addDevice(kB, kBDevice2, 6);
  ASSERT_TRUE(search(kB));
  clearJournal();
  auto stored = search(kB, /*force=*/false);
  ASSERT_TRUE(stored && stored->has_value());
  EXPECT_EQ(server_.journal().Size(), 0u);

  auto again = search(kB);
  ASSERT_TRUE(again && again->has_value());
  EXPECT_EQ(**again, **stored);
  EXPECT_EQ(chainPages(), 1u);
  EXPECT_EQ(searches(), 0u);
  EXPECT_EQ(server_.journal().Last()->QueryParam("from"), std::optional<std::string>("1"));
}

TEST_F(ContactsTest, GrownChainIsFetchedFromTheLastKnownBlockAndJoined) {
  addDevice(kB, kBDevice2, 6);
  ASSERT_TRUE(search(kB));
  renew(kBDevice, 8);
  renew(kBDevice2, 10);
  clearJournal();
  auto r = search(kB);
  ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().Text());
  EXPECT_EQ((*r)->Sigchain.Blocks, chain(kB));
  EXPECT_EQ((*r)->Devices.front().EncryptionKey, PoolKey(8).Public());
  const auto pages = server_.journal().All();
  EXPECT_EQ(pages.front().QueryParam("from"), std::optional<std::string>("1"));
}

TEST_F(ContactsTest, AnswerForAnotherUserIsRefusedAndNothingStored) {
  // The answer names C but otherwise fits B's chain exactly.
  server_.server().Script("POST", kSearchPath,
                          ScriptedAnswer{.Reply = {.Status = 200, .Body = searchAnswer(server_, kB, [](auto& j) {
                                                     j["user"] = kC;
                                                   })}});
  auto r = search(kB);
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r), "SIGCHAIN_UNEXPECTED_RETRIEVED_LAST_HASH");
  EXPECT_FALSE(state_->store().contacts.get(kB));
  EXPECT_FALSE(state_->store().contacts.get(kC));
  EXPECT_EQ(searches(), 1u);  // not retried: the answer is about someone else
}

TEST_F(ContactsTest, LastHashMismatchIsRetriedOnceOnlyWhenAsked) {
  const std::string stale = searchAnswer(server_, kB, [](auto& j) { j["sigchain_last_hash"] = "stale"; });
  server_.server().Script("POST", kSearchPath, ScriptedAnswer{.Reply = {.Status = 200, .Body = stale}});
  {
    std::shared_lock device(state_->locks().currentDeviceLock);
    auto r = sdk::contacts::search(*state_, kB, true);
    ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().Text());
  }
  EXPECT_EQ(searches(), 2u);
  EXPECT_EQ(chainPages(), 2u);

  state_->store().contacts.del(kB);
  server_.server().Script("POST", kSearchPath, ScriptedAnswer{.Reply = {.Status = 200, .Body = stale}});
  EXPECT_EQ(CodeOf(search(kB, true, false)), "SIGCHAIN_UNEXPECTED_RETRIEVED_LAST_HASH");
  EXPECT_FALSE(state_->store().contacts.get(kB));
}

TEST_F(ContactsTest, BrokenBlockIsRefusedWithItsRuleAndNothingStored) {
  addDevice(kB, kBDevice2, 6);
  struct Case {
    const char* name;
    std::function<void(sigchain::Block&)> breakIt;
    const char* code;
  };
  const std::vector<Case> cases = {
      {"signature", [](sigchain::Block& b) { b.Signature.SignatureString[10] ^= 1; },
       "INVALID_SIGCHAIN_TRANSACTION_SIGNATURE_INVALID"},
      {"content", [](sigchain::Block& b) { b.Transaction.CreatedAt += 1; }, "INVALID_SIGCHAIN_TRANSACTION_INVALID_HASH"},
  };
  const sigchain::Block good = chain(kB).at(1);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    sigchain::Block broken = good;
    c.breakIt(broken);
    setBlock(kB, 1, broken);
    auto r = search(kB);
    ASSERT_FALSE(r);
    EXPECT_TRUE(CodeOf(r).starts_with("INVALID_SIGCHAIN_TRANSACTION_")) << CodeOf(r);
    EXPECT_FALSE(state_->store().contacts.get(kB));
  }
  setBlock(kB, 1, good);
  EXPECT_TRUE(search(kB));
}

TEST_F(ContactsTest, ForkedChainAndEmptyAnswerAreRefused) {
  ASSERT_TRUE(search(kB));
  const auto stored = state_->store().contacts.get(kB);
  // The server now holds another chain for B.
  forgetUser(kB);
  addUser(kB, kBDevice, 6);
  addDevice(kB, kBDevice2, 8);
  EXPECT_EQ(CodeOf(search(kB)), "SIGCHAIN_FORKED");
  EXPECT_EQ(state_->store().contacts.get(kB), stored);

  server_.server().Script("GET", kSigchainPath,
                          ScriptedAnswer{.Reply = {.Status = 200, .Body = R"({"status":"ok","nbPage":1,"results":[]})"}});
  EXPECT_EQ(CodeOf(search(kC)), "SIGCHAIN_RETRIEVED_EMPTY");
}

TEST_F(ContactsTest, DisabledTeamForgetsTheContact) {
  ASSERT_TRUE(search(kB));
  disableTeam(kB);
  renew(kBDevice, 6);  // so that the refresh searches
  auto r = search(kB);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_FALSE(r->has_value());
  EXPECT_FALSE(state_->store().contacts.get(kB));
}

TEST_F(ContactsTest, InactiveKeysNeverBecomeDevicesAndMustBeRevokedInTheChain) {
  addDevice(kB, kBDevice2, 6);
  setDeviceState(kBDevice2, fake_server::kDeviceRevoked);  // revoked on the server, not in the chain
  EXPECT_EQ(CodeOf(search(kB)), "SIGCHAIN_INTEGRITY_DB_MISSING_DEVICE");
  EXPECT_FALSE(state_->store().contacts.get(kB));
}

TEST_F(ContactsTest, SearchNeedsAnAccount) {
  state_->store().currentDevice.set(currentDevice{});
  std::shared_lock device(state_->locks().currentDeviceLock);
  EXPECT_EQ(CodeOf(sdk::contacts::search(*state_, kB, true)), "REQUIRE_ACCOUNT");
}

}  // namespace
}  // namespace morva::sdk::testing
