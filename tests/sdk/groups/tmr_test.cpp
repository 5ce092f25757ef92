// Group two-man-rule temporary keys against the stateful fake server: the
// pages asked for, what a conversion signs into the chain and stores, and
// the answers it refuses before changing anything.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <regex>
#include <string>
#include <vector>

#include "../sessions/sharing_fixture.hpp"
#include "sdk/contacts/contacts.hpp"
#include "sdk/groups/groups.hpp"
#include "utils/encoding.hpp"

namespace morva::sdk::testing {
namespace {

using json = nlohmann::json;

// Patterns matched against the fake server's recorded or queued request paths; each `[^/]+` stands
// for one path segment, such as a group id or a key id.
constexpr const char* kListPath = "/api/group/[^/]+/twomenrule_temporary_keys/";
constexpr const char* kSearchPath = "/api/group/twomenrule_temporary_keys_search/";
constexpr const char* kConvertPath = "/api/group/[^/]+/manage/[^/]+/convert/";
constexpr const char* kMembersPath = "/api/group/[^/]+/members/";
constexpr const char* kRenewPath = "/api/group/[^/]+/renew/";

// Three actors (a_, b_, c_) exist before each test, with a_ creating and administering every
// group. oek_ is passed both when a key is created and when it is converted, so the two calls
// share the same bytes.
class GroupTemporaryKeys : public SharingTest {
 protected:
  void SetUp() override {
    a_ = &Add("a");
    b_ = &Add("b");
    c_ = &Add("c");
    // Fills 64 fixed bytes, i*3+1 for i from 0 to 63 (1, 4, … 190), so every value fits in a
    // uint8_t and every run uses the same oek_.
    for (int i = 0; i < 64; ++i) oek_.push_back(static_cast<std::uint8_t>(i * 3 + 1));
  }

  // A group of `members` administered by a_.
  std::string NewGroup(const std::vector<const Actor*>& members) {
    std::vector<std::string> ids;
    for (const Actor* x : members) ids.push_back(x->User.UserId);
    auto id = groups::CreateGroup(*a_->Sdk, "team", ids, {a_->User.UserId}, std::nullopt);
    // Failing here records a nonfatal failure and returns "", so the test goes on and its later
    // steps fail on the empty id.
    if (!id) ADD_FAILURE() << id.error().Text();
    return id.value_or("");
  }

  // A temporary key of `group` for the e-mail factor of `who`.
  std::string NewKey(const std::string& group, const std::string& who, bool isAdmin = false) {
    // The factor is the e-mail "<who>@example.com"; the converting side must mint a JWT for that
    // same address and pass the same oek_.
    auto k = groups::CreateGroupTMRTemporaryKey(*a_->Sdk, group, {.Type = "EM", .Value = who + "@example.com"}, isAdmin, oek_);
    if (!k) ADD_FAILURE() << k.error().Text();
    return k ? k->Id : "";
  }

  Status Convert(Actor& who, const std::string& group, const std::string& key, const std::string& name) {
    return groups::ConvertGroupTMRTemporaryKey(*who.Sdk, group, key, server_.MintFactorJWT("EM", name + "@example.com"),
                                       oek_, false);
  }

  // Returns the query strings of the matching recorded requests in journal order, so a case can
  // compare exactly which pages were asked.
  std::vector<std::string> Queries(const char* method, const char* path) {
    std::vector<std::string> out;
    for (const auto& r : Requests(method, path)) out.push_back(r.Query);
    return out;
  }

  Actor* a_ = nullptr;
  Actor* b_ = nullptr;
  Actor* c_ = nullptr;
  Bytes oek_;
};

TEST_F(GroupTemporaryKeys, PagesAskedForByListingAndSearch) {
  const std::string group = NewGroup({a_, b_});
  // With a page size of 2, five keys make three pages (2, 2 and 1 keys), so NbPage is 3 in every
  // case below.
  for (int i = 0; i < 5; ++i) NewKey(group, "b");
  server_.SetTmrPageSize(2);
  const std::string jwt = server_.MintFactorJWT("EM", "b@example.com");
  struct Case {
    const char* name;
    std::int64_t page;
    bool all;
    bool search;
    std::optional<groups::SearchGroupTMRTemporaryKeysOpts> opts;
    std::vector<std::string> queries;
    std::size_t keys;
  };
  const std::string g = "&group_id=" + group;
  // Page 0 and negative pages start at page 1. "All" walks from the start page to the last one, so
  // from page 2 it gets 2+1=3 keys. A search with GroupId, Page 3 and All sends a single
  // "page=3&group_id=…" request, because page 3 is the last, and gets 1 key.
  const std::vector<Case> cases = {
      {"page 0 is page 1", 0, false, false, {}, {"page=1"}, 2},
      {"negative page, all", -4, true, false, {}, {"page=1", "page=2", "page=3"}, 5},
      {"all from page 2", 2, true, false, {}, {"page=2", "page=3"}, 3},
      {"search without options", 0, false, true, std::nullopt, {"page=1"}, 2},
      {"search of the group from page 3", 0, false, true,
       groups::SearchGroupTMRTemporaryKeysOpts{.GroupId = group, .Page = 3, .All = true}, {"page=3" + g}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The journal is cleared so that Queries sees only this case's requests.
    server_.journal().Clear();
    auto listed = c.search ? groups::SearchGroupTMRTemporaryKeys(*b_->Sdk, jwt, c.opts)
                           : groups::ListGroupTMRTemporaryKeys(*a_->Sdk, group, c.page, c.all);
    ASSERT_TRUE(listed) << listed.error().Text();
    EXPECT_EQ(listed->NbPage, 3);
    EXPECT_EQ(listed->Keys.size(), c.keys);
    std::vector<std::string> sent = Queries("GET", c.search ? kSearchPath : kListPath);
    EXPECT_EQ(sent, c.queries);
  }
  // A first answer counting no page ends the walk.
  server_.journal().Clear();
  // The queued answer counts zero pages, so a listing with "all" must stop after its first request
  // instead of walking on.
  server_.Queue("GET", kListPath, {.Status = 200, .Body = R"({"status":"ok","nb_page":0,"results":[]})"});
  auto none = groups::ListGroupTMRTemporaryKeys(*a_->Sdk, group, 1, true);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->NbPage, 0);
  EXPECT_EQ(Count("GET", kListPath), 1u);
}

// A page asked by number is always asked, above the most pages a listing
// reads too; with "all", a count announced past that bound, or a page that
// brings back the keys of the page before, is an error after one or two
// requests, never a silent part of the keys.
TEST_F(GroupTemporaryKeys, PagingPastItsBoundsIsAskedOrRefused) {
  const std::string group = NewGroup({a_, b_});
  const std::string key = NewKey(group, "b");
  const std::string jwt = server_.MintFactorJWT("EM", "b@example.com");
  // Every answer carries the same single key, and its "NB" is replaced with the announced page
  // count, so a second page repeats the first one's results.
  const std::string page = R"({"status":"ok","nb_page":NB,"results":[{"id":")" + key + R"("}]})";
  const auto answer = [&](const std::string& nb) {
    return fake_server::Answer{.Status = 200, .Body = std::regex_replace(page, std::regex("NB"), nb)};
  };

  server_.journal().Clear();
  // Page 5000 is asked by number without "all", so it is sent as is even though it lies above the
  // 1000-page bound of a walk.
  server_.Queue("GET", kListPath, answer("5000"));
  auto far = groups::ListGroupTMRTemporaryKeys(*a_->Sdk, group, 5000, false);
  ASSERT_TRUE(far) << far.error().Text();
  EXPECT_EQ(Queries("GET", kListPath), std::vector<std::string>{"page=5000"});
  EXPECT_EQ(far->NbPage, 5000);
  EXPECT_EQ(far->Keys.size(), 1u);

  struct Case {
    const char* name;
    std::string nb;
    bool search;
    std::size_t requests;
    const char* why;
  } cases[] = {
      {"listing announcing 1001 pages", "1001", false, 1, "more than the 1000 a listing reads"},
      {"search announcing the largest count", "9223372036854775807", true, 1, "more than the 1000 a listing reads"},
      {"listing repeating its page", "3", false, 2, "page 2 repeats results"},
      {"search repeating its page", "3", true, 2, "page 2 repeats results"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.journal().Clear();
    // The last argument serves the answer as many times as the case expects requests.
    server_.Queue("GET", c.search ? kSearchPath : kListPath, answer(c.nb), static_cast<int>(c.requests));
    auto listed = c.search ? groups::SearchGroupTMRTemporaryKeys(*b_->Sdk, jwt, groups::SearchGroupTMRTemporaryKeysOpts{.All = true})
                           : groups::ListGroupTMRTemporaryKeys(*a_->Sdk, group, 1, true);
    ASSERT_FALSE(listed);
    EXPECT_NE(listed.error().Text().find(c.why), std::string::npos) << listed.error().Text();
    EXPECT_EQ(Queries("GET", c.search ? kSearchPath : kListPath).size(), c.requests);
  }
}

// The "members" block of a conversion lists the members the chain already
// signed, then the converting user once; the server's listing only says who
// is admin and must agree with the chain.
TEST_F(GroupTemporaryKeys, ConversionSignsTheChainMembersAndTheUserOnce) {
  const std::string group = NewGroup({a_, b_});
  // The key is created with isAdmin true, so c should be stored as an admin after converting it.
  const std::string key = NewKey(group, "c", true);
  const std::string stranger = Add("d").User.UserId;
  // Builds a members answer that marks each listed id as admin.
  auto listing = [&](const std::vector<std::string>& ids) {
    json results = json::array();
    for (const auto& id : ids) results.push_back({{"id", id}, {"is_admin", true}, {"display_name", ""}});
    return fake_server::Answer{.Status = 200, .Body = json{{"results", results}, {"status", "ok"}, {"NbPage", 1}}.dump()};
  };
  // One forged listing adds a stranger, and the other drops b. Each must be refused against the
  // chain before any conversion POST.
  for (const auto& forged : {std::vector<std::string>{a_->User.UserId, b_->User.UserId, stranger},
                             std::vector<std::string>{a_->User.UserId}}) {
    server_.journal().Clear();
    server_.Queue("GET", kMembersPath, listing(forged));
    auto refused = Convert(*c_, group, key, "c");
    ASSERT_FALSE(refused);
    EXPECT_EQ(CodeOf(refused.error()), "GROUPS_MEMBERS_DIFFER_FROM_SIGCHAIN");
    EXPECT_EQ(Count("POST", kConvertPath), 0u);
  }
  // The refusals left no group record in c's store.
  EXPECT_FALSE(c_->Sdk->store().groups.get(group));

  server_.journal().Clear();
  ASSERT_TRUE(Convert(*c_, group, key, "c"));
  auto sent = Requests("POST", kConvertPath);
  ASSERT_EQ(sent.size(), 1u);
  const json body = json::parse(sent[0].Body);
  const std::vector<std::string> abc{a_->User.UserId, b_->User.UserId, c_->User.UserId};
  // The signed members are a and b in chain order, then c once.
  EXPECT_EQ(body["transaction_data_members"]["transaction"]["operation"]["members"], json(abc));
  // For each generation sealed for c, every encrypted message key must contain neither '/' nor
  // '='.
  for (const auto& generation : body["edited_tovanusers_device_messages"][c_->User.UserId]) {
    for (const auto& k : generation["message_keys"]) {
      const std::string token = k["encrypted_message_key"];
      EXPECT_EQ(token.find_first_of("/="), std::string::npos) << token;
    }
  }
  auto stored = c_->Sdk->store().groups.get(group);
  ASSERT_TRUE(stored);
  // Members keep the order a, b, c. c (index 2) is admin because of its key's flag, and b (index
  // 1) is not.
  ASSERT_EQ(stored->Members.size(), 3u);
  EXPECT_TRUE(stored->Members[2].IsAdmin);
  EXPECT_FALSE(stored->Members[1].IsAdmin);

  // A member converting a key of its own factor is not listed twice, and
  // every member's refresh still agrees with the chain.
  const std::string again = NewKey(group, "b");
  // b is already a member, so converting a key of its own factor must not list b a second time:
  // the last block still holds a, b and c.
  ASSERT_TRUE(Convert(*b_, group, again, "b"));
  auto chain = server_.User(group)->Chain;
  EXPECT_EQ(chain.back().Block["transaction"]["operation"]["members"], json(abc));
  for (Actor* x : {a_, b_, c_}) {
    // The device lock is held in shared mode around each refresh, which must still agree with the
    // chain after both conversions.
    std::shared_lock device(x->Sdk->locks().currentDeviceLock);
    auto refreshed = contacts::retrieveGroupInfo(*x->Sdk, *x->Sdk->store().contacts.get(group));
    EXPECT_TRUE(refreshed) << refreshed.error().Text();
  }
}

// The current generation is the one the chain names for the group device,
// whatever order and creation times the answer gives.
TEST_F(GroupTemporaryKeys, CurrentGenerationIsTheOneTheChainNames) {
  const std::string group = NewGroup({a_, b_});
  // Two renewals leave three generations on the server.
  ASSERT_TRUE(groups::RenewGroupKey(*a_->Sdk, group, std::nullopt));
  ASSERT_TRUE(groups::RenewGroupKey(*a_->Sdk, group, std::nullopt));
  const std::string key = NewKey(group, "c");
  // Captures the newest generation, then gives every generation the same creation time and
  // reverses their order, so neither the order nor the time points to the newest one.
  const auto newest = server_.WithState([&](fake_server::ServerState& s) {
    auto& gens = s.Groups.at(group).Generations;
    const auto last = gens.back();
    for (auto& g : gens) g.Created = "2020-01-01T00:00:00Z";
    std::reverse(gens.begin(), gens.end());
    return last;
  });
  ASSERT_TRUE(Convert(*c_, group, key, "c"));
  auto stored = c_->Sdk->store().groups.get(group);
  ASSERT_TRUE(stored);
  // The current key and its expiry come from the generation the chain names, and the other two
  // generations become OldKeys.
  EXPECT_EQ(stored->CurrentKey.MessageId, newest.MessageId);
  EXPECT_EQ(stored->DeviceExpires.Unix(), newest.KeyExpirationDate);
  EXPECT_EQ(stored->OldKeys.size(), 2u);
  auto contact = c_->Sdk->store().contacts.get(group);
  ASSERT_TRUE(contact);
  // The group contact's first device carries the public half of the current key.
  EXPECT_EQ(contact->Devices.at(0).EncryptionKey, stored->CurrentKey.EncryptionPrivateKey.Public());
}

// Answers a conversion cannot use fail with a clear code before the
// conversion request, and nothing is stored.
TEST_F(GroupTemporaryKeys, MalformedFetchAnswersAreRefused) {
  const std::string group = NewGroup({a_, b_});
  const std::string key = NewKey(group, "c");
  // A complete temporary-key record whose contents do not matter here; only its presence next to
  // the generations varies.
  const std::string gtmrtk = R"({"status":"x","group_id":"g","created":"2020-01-01T00:00:00Z","is_admin":false,)"
                             R"("created_by_id":"a","auth_factor_type":"EM","encrypted_symkey_roek":"","symkey_signature":""})";
  auto page = [](const std::string& record, const std::string& results) {
    return fake_server::Answer{.Status = 200,
                               .Body = R"({"status":"ok","nb_page":1,"gtmrtk":)" + record + R"(,"results":)" + results + "}"};
  };
  // A generation whose message_id is a path, "../../x", must be refused as an invalid UUID before
  // it is used.
  const std::string badId = R"([{"data":"","group_device_key":{"created":"2020-01-01T00:00:00Z","generated_by_user_id":"a",)"
                            R"("group_id":"g","message_id":"../../x","encrypted_encryption_privkey":"",)"
                            R"("encrypted_signing_privkey":"","key_expiration_date":0}}])";
  struct Case {
    const char* name;
    fake_server::Answer answer;
    const char* code;
  };
  // An answer without a temporary-key record, with a null record, with no generation, with a null
  // generation or with a generation lacking its device key gives
  // GROUPS_RETRIEVED_UNEXPECTED_NUM_ENC_MK.
  const std::vector<Case> cases = {
      {"no temporary key", {.Status = 200, .Body = R"({"status":"ok","nb_page":1,"results":[]})"},
       "GROUPS_RETRIEVED_UNEXPECTED_NUM_ENC_MK"},
      {"no temporary key, with a generation",
       {.Status = 200,
        .Body = R"({"status":"ok","nb_page":1,"results":[{"data":"","group_device_key":)"
                R"({"message_id":"00000000-0000-4000-8000-000000000003"}}]})"},
       "GROUPS_RETRIEVED_UNEXPECTED_NUM_ENC_MK"},
      {"a null temporary key", page("null", "[]"), "GROUPS_RETRIEVED_UNEXPECTED_NUM_ENC_MK"},
      {"no generation", page(gtmrtk, "[]"), "GROUPS_RETRIEVED_UNEXPECTED_NUM_ENC_MK"},
      {"an absent generation", page(gtmrtk, "[null]"), "GROUPS_RETRIEVED_UNEXPECTED_NUM_ENC_MK"},
      {"a generation without its keys", page(gtmrtk, R"([{"data":"x"}])"), "GROUPS_RETRIEVED_UNEXPECTED_NUM_ENC_MK"},
      {"a path for a generation id", page(gtmrtk, badId), "INVALID_UUID"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server_.journal().Clear();
    // The fetch before a conversion is a GET on the conversion path, so the queued answer replaces
    // only that fetch.
    server_.Queue("GET", kConvertPath, c.answer);
    auto refused = Convert(*c_, group, key, "c");
    ASSERT_FALSE(refused);
    // starts_with is used because the returned code may carry more text after the expected one.
    EXPECT_TRUE(CodeOf(refused.error()).starts_with(c.code)) << CodeOf(refused.error());
    EXPECT_EQ(Count("POST", kConvertPath), 0u);
    EXPECT_FALSE(c_->Sdk->store().groups.get(group));
  }
}

// A temporary key whose group wrap was made for other keys stops the renewal
// before its request.
TEST_F(GroupTemporaryKeys, RenewalRefusesAKeyItCannotOpen) {
  const std::string group = NewGroup({a_, b_});
  const std::string other = NewGroup({a_});
  const std::string key = NewKey(group, "c");
  const std::string foreign = NewKey(other, "c");
  server_.WithState([&](fake_server::ServerState& s) {
    // Copying the other group's wrap onto this key makes it sealed for keys this group does not
    // hold.
    s.GroupTemporaryKeys.at(key).SealedForGroup = s.GroupTemporaryKeys.at(foreign).SealedForGroup;
  });
  server_.journal().Clear();
  // The renewal must fail while opening the temporary key, before it sends any renew POST.
  auto refused = groups::RenewGroupKey(*a_->Sdk, group, std::nullopt);
  ASSERT_FALSE(refused);
  EXPECT_EQ(CodeOf(refused.error()), "GROUPS_GROUP_RENEW_KEY_CANNOT_DECRYPT_TMR_TEMP_KEY");
  EXPECT_EQ(Count("POST", kRenewPath), 0u);
  // The other group renews with its key re-sealed, which stays convertible.
  ASSERT_TRUE(groups::RenewGroupKey(*a_->Sdk, other, std::nullopt));
  ASSERT_TRUE(Convert(*c_, other, foreign, "c"));
  EXPECT_EQ(c_->Sdk->store().groups.get(other)->OldKeys.size(), 1u);
}

}  // namespace
}  // namespace morva::sdk::testing
