// User search and chain refresh against the seeded fake API server.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "contacts_fixture.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/sigchain/sigchain.hpp"
#include "support/seed_device.hpp"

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

// From now on the search answer for `id` names a new last hash at each call.
void moveEverySearch(fake_server::ApiServer& server, const std::string& id) {
  auto calls = std::make_shared<std::atomic<int>>(0);
  server.HandleAuthenticated("POST", kSearchPath,
                             [&server, id, calls](const fake_server::RecordedRequest&, const fake_server::SessionInfo&) {
                               const std::string hash = fmt::format("moved-{}", ++*calls);
                               fake_server::Answer a;
                               a.Body = searchAnswer(server, id, [&](auto& j) { j["sigchain_last_hash"] = hash; });
                               return a;
                             });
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

// A chain only grows at its end: a block that fails validation fails in
// every later read, so it is reported as the tampering it is, after one
// read, whatever the server says of the chain's last hash.
TEST_F(ContactsTest, TamperedBlockKeepsItsCodeAfterOneReadWhateverTheLastHashSays) {
  addDevice(kB, kBDevice2, 6);
  moveEveryUsersCheck();
  // Another base64 character: the signature still decodes, and no longer verifies.
  auto forge = [](sigchain::Block b) {
    char& c = b.Signature.SignatureString[10];
    c = c == 'A' ? 'B' : 'A';
    return b;
  };
  const sigchain::Block good = chain(kB).at(1);
  const sigchain::Block forged = forge(good);

  // A user read whole.
  setBlock(kB, 1, forged);
  clearJournal();
  auto r = search(kB);
  EXPECT_EQ(CodeOf(r), "INVALID_SIGCHAIN_TRANSACTION_SIGNATURE_INVALID");
  EXPECT_EQ(chainPages(), 1u);
  EXPECT_EQ(usersChecks(), 0u);
  EXPECT_FALSE(state_->store().contacts.get(kB));

  // A stored user whose new block is forged, through the contacts refresh
  // (whose users check says the chain moved).
  setBlock(kB, 1, good);
  ASSERT_TRUE(search(kB));
  const auto stored = state_->store().contacts.get(kB);
  renew(kBDevice2, 8);
  setBlock(kB, 2, forge(chain(kB).at(2)));
  clearJournal();
  EXPECT_EQ(CodeOf(refresh({kB})), "INVALID_SIGCHAIN_TRANSACTION_SIGNATURE_INVALID");
  EXPECT_EQ(chainPages(), 1u);
  EXPECT_EQ(usersChecks(), 1u);  // the refresh's own
  EXPECT_EQ(searches(), 0u);
  EXPECT_EQ(state_->store().contacts.get(kB), stored);
}

// An admin adds blocks while the chain is checked: each read goes on from
// the last block validated, and the refresh succeeds with the whole chain.
TEST_F(ContactsTest, ChainGrowingWhileCheckedIsReadOnFromItsLastValidatedBlock) {
  server_.SetChainPageSize(2);
  for (int i = 0; i < 6; ++i) renew(kBDevice, 6 + 2 * (i % 2));  // 7 blocks, 4 pages
  // The two first search requests find the chain grown by a block.
  auto growths = std::make_shared<std::atomic<int>>(0);
  server_.SetRequestHook([this, growths](const fake_server::RecordedRequest& r) {
    if (r.Method != "POST" || r.Path != kSearchPath || *growths == 2) return;
    renew(kBDevice, (*growths)++ == 0 ? 6 : 8);
  });
  auto r = search(kB);
  server_.SetRequestHook(nullptr);
  ASSERT_TRUE(r && r->has_value()) << (r ? "" : r.error().Text());
  EXPECT_EQ((*r)->Sigchain.Blocks, chain(kB));
  EXPECT_EQ((*r)->Sigchain.Blocks.size(), 9u);
  EXPECT_EQ(searches(), 3u);
  std::vector<std::optional<std::string>> from;
  for (const auto& req : server_.journal().All()) {
    if (req.Method == "GET" && req.Path.starts_with("/api/sigchain/")) from.push_back(req.QueryParam("from"));
  }
  // Four pages from position 0, then one page from each last block validated.
  const std::vector<std::optional<std::string>> expected = {std::nullopt, std::nullopt, std::nullopt, std::nullopt,
                                                            "6", "7"};
  EXPECT_EQ(from, expected);
}

// A server that moves its answers at every read makes a refresh read the
// chain once and then one page: never a second whole read.
TEST_F(ContactsTest, SearchAnswerMovingAtEveryReadCostsAtMostTwiceOneRead) {
  server_.SetChainPageSize(10);
  for (int i = 0; i < 99; ++i) renew(kBDevice, 6 + 2 * (i % 2));  // 100 blocks
  clearJournal();
  ASSERT_TRUE(search(kB));
  const std::size_t oneRead = chainPages();
  ASSERT_EQ(oneRead, 10u);

  state_->store().contacts.del(kB);
  moveEveryUsersCheck();
  moveEverySearch(server_, kB);
  clearJournal();
  EXPECT_EQ(CodeOf(search(kB)), "SIGCHAIN_UNEXPECTED_RETRIEVED_LAST_HASH");
  EXPECT_LE(chainPages(), 2 * oneRead);
  EXPECT_EQ(searches(), 2u);  // asked once more about the chain that did not move
  EXPECT_FALSE(state_->store().contacts.get(kB));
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
  EXPECT_TRUE(sdk::testing::SeedCurrentDevice(*state_, currentDevice{}));
  std::shared_lock device(state_->locks().currentDeviceLock);
  EXPECT_EQ(CodeOf(sdk::contacts::search(*state_, kB, true)), "REQUIRE_ACCOUNT");
}

// ---- reading on after the chain grew

// A block whose signature no longer verifies: another base64 character, so
// that it still decodes.
sigchain::Block withForgedSignature(sigchain::Block b) {
  char& c = b.Signature.SignatureString[10];
  c = c == 'A' ? 'B' : 'A';
  return b;
}

// One way a read on is refused: how the refresh learns that the chain grew
// (the search answer names another last hash, or the group's key listing
// names a generation the chain read does not), and what the page read on
// from the last validated block holds in place of the server's.
struct ReadOnRow {
  std::string name;
  bool group;
  // The page as the server sends it, its first block the last validated
  // one; `whole` is the chain the server holds.
  std::function<void(std::vector<sigchain::Block>& page, const std::vector<sigchain::Block>& whole)> change;
  const char* code;
};

const std::vector<ReadOnRow>& ReadOnRows() {
  using Page = std::vector<sigchain::Block>;
  struct Change {
    const char* name;
    std::function<void(Page&, const Page&)> change;
    const char* code;
  };
  static const std::vector<Change> changes = {
      {"ForgedSignature", [](Page& page, const Page&) { page.back() = withForgedSignature(page.back()); },
       "INVALID_SIGCHAIN_TRANSACTION_SIGNATURE_INVALID"},
      {"ForgedContent", [](Page& page, const Page&) { page.back().Transaction.CreatedAt += 1; },
       "INVALID_SIGCHAIN_TRANSACTION_INVALID_HASH"},
      // The block before the last validated one in its place: the blocks
      // after it still follow the last validated one.
      {"EarlierBlockFirst",
       [](Page& page, const Page& whole) { page.front() = whole.at(page.front().Transaction.Position - 1); },
       "SIGCHAIN_FORKED"},
      {"LastValidatedLeftOut", [](Page& page, const Page&) { page.erase(page.begin()); }, "SIGCHAIN_FORKED"},
  };
  static const std::vector<ReadOnRow> rows = [] {
    std::vector<ReadOnRow> out;
    for (bool group : {false, true}) {
      for (const Change& c : changes) {
        out.push_back({std::string(group ? "GroupListing" : "SearchAnswer") + c.name, group, c.change, c.code});
      }
    }
    return out;
  }();
  return rows;
}

class ReadOn : public ContactsTest, public ::testing::WithParamInterface<std::size_t> {
 protected:
  const ReadOnRow& row() const { return ReadOnRows()[GetParam()]; }
  void TearDown() override {
    server_.SetRequestHook(nullptr);
    ContactsTest::TearDown();
  }

  // The next chain page of `id` is passed through the row's change.
  void changeNextPage(const std::string& id) {
    const std::vector<sigchain::Block> whole = chain(id);
    server_.RewriteNext("GET", kSigchainPath, [this, whole](fake_server::Answer& a) {
      nlohmann::json body = nlohmann::json::parse(a.Body);
      nlohmann::json& results = body.at("results");
      std::vector<sigchain::Block> page;
      for (const auto& r : results) page.push_back(sigchain::BlockFromJSON(r.at("transaction")).value());
      row().change(page, whole);
      nlohmann::json changed = nlohmann::json::array();
      for (const sigchain::Block& b : page) {
        changed.push_back({{"created", results.front().at("created")},
                           {"hash", b.Signature.Hash},
                           {"position", b.Transaction.Position},
                           {"transaction", b}});
      }
      results = std::move(changed);
      a.Body = body.dump();
    });
  }
};

// The chain grows once it was read whole and validated, and the page read on
// from its last validated block is refused for the row's reason, at once:
// no third read, nothing stored. A forged block keeps its own code, and a
// page that does not start with the block already validated is a fork even
// when the blocks after it follow that block.
TEST_P(ReadOn, GrownChainIsRefusedForWhatItsNewPageHolds) {
  // The request that finds the chain grown, and the growth.
  std::string id;
  std::string seenAt;
  std::function<void()> grow;
  if (row().group) {
    addGroup(6, {kA, kB});
    id = kG;
    seenAt = "/api/group/" + kG + "/groupdevices/";
    grow = [this] { addGeneration(8); };
  } else {
    addDevice(kB, kBDevice2, 6);
    id = kB;
    seenAt = kSearchPath;
    grow = [this] { renew(kBDevice, 8); };
  }
  auto grown = std::make_shared<std::atomic<bool>>(false);
  server_.SetRequestHook([=, this](const fake_server::RecordedRequest& r) {
    if (r.Path != seenAt || grown->exchange(true)) return;
    grow();
    changeNextPage(id);
  });
  clearJournal();
  auto r = search(id);
  EXPECT_TRUE(*grown) << "the chain did not grow";
  EXPECT_EQ(CodeOf(r), row().code);
  EXPECT_EQ(chainPages(), 2u);
  EXPECT_FALSE(state_->store().contacts.get(id));
  EXPECT_FALSE(state_->store().groups.get(id));
}

INSTANTIATE_TEST_SUITE_P(Rows, ReadOn, ::testing::Range<std::size_t>(0, ReadOnRows().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& row) { return ReadOnRows()[row.param].name; });

}  // namespace
}  // namespace morva::sdk::testing
