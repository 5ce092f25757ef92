// Revocation: what the server is asked, and when this session's cached key
// is dropped (and the cache store written).
#include <gtest/gtest.h>

#include "sdk/sessions/sessions.hpp"
#include "sharing_fixture.hpp"

namespace morva::sdk::testing {
namespace {

// Matches the revoke endpoint for any session id.
constexpr const char* kRevokePath = "/api/message/[^/]+/revoke/";
// Fixed ids that are never seeded as a group or a session, so the server answers not_found for
// them.
constexpr const char* kGroup = "90000000-0000-4000-8000-000000000001";
constexpr const char* kProxy = "80000000-0000-4000-8000-000000000001";

class RevokeTest : public SharingTest {
 protected:
  // Alice owns the session and both alice and bob can read it. Each test starts from this state.
  void SetUp() override {
    alice_ = &Add("alice");
    bob_ = &Add("bob");
    session_ = Create(*alice_, {alice_, bob_});
    ASSERT_TRUE(session_);
  }

  // Puts this session's key into alice's cache as if obtained by `flow`.
  void CacheAs(EncryptionSessionRetrievalFlow flow) {
    // Only the group and proxy flows carry an id. Revocation compares that id with the ids being
    // revoked.
    EncryptionSessionRetrievalDetails d{.Flow = flow};
    if (flow == EncryptionSessionRetrievalViaGroup) d.GroupId = kGroup;
    if (flow == EncryptionSessionRetrievalViaProxy) d.ProxySessionId = kProxy;
    // Writes the key straight into alice's cache, so no server request is made.
    alice_->Sdk->store().encryptionSessionsCache.Set(session_->Id(), *session_->Key(), d);
  }
  bool Cached() {
    auto hit = alice_->Sdk->store().encryptionSessionsCache.get(session_->Id());
    // A failed lookup is a test failure; a successful lookup that is empty means not cached.
    EXPECT_TRUE(hit);
    return hit && hit->has_value();
  }
  // Counts writes to alice's session-cache store, made through CountingStorage.
  int Writes() const { return alice_->Db->sessionWrites.load(); }

  Actor* alice_ = nullptr;
  Actor* bob_ = nullptr;
  std::shared_ptr<EncryptionSession> session_;
};

TEST_F(RevokeTest, NothingToRevokeSendsNothing) {
  CacheAs(EncryptionSessionRetrievalDirect);
  const int writes = Writes();
  // Both lists empty: the result is empty, and neither the server nor the store is touched.
  auto r = session_->RevokeRecipients({}, {});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->UserIds.empty() && r->ProxyMkIds.empty() && r->RevokeAll.UserIds.empty());
  EXPECT_EQ(Count("POST", kRevokePath), 0u);
  EXPECT_TRUE(Cached());
  EXPECT_EQ(Writes(), writes);
}

TEST_F(RevokeTest, CachedKeyDroppedOnlyWhenTheCallersWayMayBeGone) {
  struct Case {
    const char* name;
    EncryptionSessionRetrievalFlow flow;
    std::vector<std::string> users, proxies;
    bool dropped;
  };
  const std::string me = alice_->User.UserId, bob = bob_->User.UserId;
  const std::vector<Case> cases = {
      {"direct, another user", EncryptionSessionRetrievalDirect, {bob}, {}, false},
      {"created, a proxy", EncryptionSessionRetrievalCreated, {}, {kProxy}, false},
      {"group, its id revoked", EncryptionSessionRetrievalViaGroup, {kGroup}, {}, true},
      {"group, its id as a proxy", EncryptionSessionRetrievalViaGroup, {}, {kGroup}, false},
      {"proxy, its id revoked", EncryptionSessionRetrievalViaProxy, {}, {kProxy}, true},
      {"proxy, its id as a user", EncryptionSessionRetrievalViaProxy, {kProxy}, {}, false},
      {"tmr, another user", EncryptionSessionRetrievalViaTmrAccess, {bob}, {}, false},
      // The server answers "not_found" for the group and the proxy: the ids
      // asked for decide, not the statuses.
  };
  // Every case reuses the same session and re-caches it first. A dropped key must cost exactly one
  // store write, and a kept key none.
  for (const Case& c : cases) {
    CacheAs(c.flow);
    const int writes = Writes();
    auto r = session_->RevokeRecipients(c.users, c.proxies);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(Cached(), !c.dropped) << c.name;
    EXPECT_EQ(Writes(), writes + (c.dropped ? 1 : 0)) << c.name;
  }
  // The last request comes from the tmr case: bob only, with no lookups forced.
  auto last = Requests("POST", kRevokePath).back();
  EXPECT_EQ(last.Query, "lookup_proxy_key=0&lookup_group_key=0");
  EXPECT_EQ(nlohmann::json::parse(last.Body), (nlohmann::json{{"user_ids", {bob}}}));

  // Revoking oneself drops the key whatever the server answers for it.
  CacheAs(EncryptionSessionRetrievalDirect);
  // Alice revokes her own id, and her cached key goes whatever the server's answer was.
  auto self = session_->RevokeRecipients({me}, {});
  ASSERT_TRUE(self) << self.error().Text();
  EXPECT_FALSE(Cached());
}

TEST_F(RevokeTest, RevokeOthersKeepsKeysNotReachedThroughGroupsOrProxies) {
  // The flows are given as plain numbers. Only flows equal to ViaGroup or ViaProxy expect the key
  // dropped by RevokeOthers.
  for (EncryptionSessionRetrievalFlow flow : {0, 1, 6, 2, 3}) {
    CacheAs(flow);
    auto r = session_->RevokeOthers();
    ASSERT_TRUE(r) << r.error().Text();
    const bool through = flow == EncryptionSessionRetrievalViaGroup || flow == EncryptionSessionRetrievalViaProxy;
    EXPECT_EQ(Cached(), !through) << flow;
  }
  auto body = nlohmann::json::parse(Requests("POST", kRevokePath).back().Body);
  EXPECT_EQ(body, (nlohmann::json{{"revoke", "others"}}));
  // Bob was among the others; alice, who asked, keeps her key.
  EXPECT_EQ(CodeOf(sdk::sessions::RetrieveEncryptionSession(*bob_->Sdk, session_->Id(), false, false, false)), "NO_TOKEN_FOR_YOU");
  EXPECT_TRUE(sdk::sessions::RetrieveEncryptionSession(*alice_->Sdk, session_->Id(), false, false, false));
}

TEST_F(RevokeTest, RevokeAllDropsAndWritesEvenWithNothingCached) {
  // The cache entry is removed first, so the single write below comes from RevokeAll itself.
  alice_->Sdk->store().encryptionSessionsCache.del(session_->Id());
  const int writes = Writes();
  auto r = session_->RevokeAll();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(Writes(), writes + 1);
  // The result lists every revoked user, including alice, who asked.
  EXPECT_EQ(r->RevokeAll.UserIds.count(bob_->User.UserId), 1u);
  EXPECT_EQ(r->RevokeAll.UserIds.count(alice_->User.UserId), 1u);
  EXPECT_EQ(nlohmann::json::parse(Requests("POST", kRevokePath).back().Body), (nlohmann::json{{"revoke", "all"}}));
}

TEST_F(RevokeTest, RefusalLeavesTheCacheAlone) {
  // Bob has no revoke right: refused twice (the second time with the
  // lookups forced), and his cached key stays.
  auto bobs = sdk::sessions::RetrieveEncryptionSession(*bob_->Sdk, session_->Id(), true, false, false);
  ASSERT_TRUE(bobs) << bobs.error().Text();
  auto r = (*bobs)->RevokeAll();
  ASSERT_FALSE(r);
  EXPECT_EQ(CodeOf(r), "NO_ACL");
  auto sent = Requests("POST", kRevokePath);
  // The original attempt plus one retry with both lookups forced; neither changes bob's cache.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1].Query, "lookup_proxy_key=1&lookup_group_key=1");
  auto again = sdk::sessions::RetrieveEncryptionSession(*bob_->Sdk, session_->Id(), true, false, false);
  ASSERT_TRUE(again);
  // FromCache shows bob's cached key survived the refused revoke.
  EXPECT_TRUE((*again)->RetrievalDetails().FromCache);
}

}  // namespace
}  // namespace morva::sdk::testing
