// A member seals for a group while an admin changes it: the group's chain
// moves between the member's read of it and the listings checked against it
// (key generations, members). The interleaving is fixed by the server's
// request hook: the admin's change runs when the member's listing arrives.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <vector>

#include "../sessions/sharing_fixture.hpp"
#include "sdk/groups/groups.hpp"

namespace morva::sdk::testing {
namespace {

class MovingChain : public SharingTest {
 protected:
  void SetUp() override {
    auto id = groups::CreateGroup(*admin.Sdk, "team", {admin.User.UserId, member.User.UserId}, {admin.User.UserId}, std::nullopt);
    ASSERT_TRUE(id) << id.error().Text();
    groupId = *id;
    // The member knows the group; then the admin moves its chain on, so the
    // member's next seal reads it again.
    ASSERT_TRUE(SealForGroup());
    ASSERT_TRUE(groups::AddGroupMembers(*admin.Sdk, groupId, {other.User.UserId}, std::nullopt));
  }
  void TearDown() override {
    server_.SetRequestHook(nullptr);
    SharingTest::TearDown();
  }

  Result<std::shared_ptr<EncryptionSession>> SealForGroup() {
    return sdk::sessions::CreateEncryptionSession(*member.Sdk, {{groupId, std::nullopt}}, false, "");
  }
  // `change` runs when the member's request to `path` (of the group) comes,
  // `times` times at most.
  void OnMembersRequest(const std::string& path, int times, std::function<void()> change) {
    auto left = std::make_shared<std::atomic<int>>(times);
    const std::string target = "/api/group/" + groupId + "/" + path + "/";
    const std::string memberId = member.User.UserId;
    server_.SetRequestHook([=, this](const fake_server::RecordedRequest& r) {
      if (r.Method != "GET" || r.Path != target || !SentBy(r, memberId) || left->fetch_sub(1) <= 0) return;
      ++changes;
      change();
    });
  }
  // Whether the request came with a session of `userId`.
  bool SentBy(const fake_server::RecordedRequest& r, const std::string& userId) {
    const auto session = r.Header("X-HDR-Session-Id");
    return session && server_.WithState([&](fake_server::ServerState& s) {
      auto it = s.Sessions.find(*session);
      return it != s.Sessions.end() && it->second.Who.UserId == userId;
    });
  }
  void Renew() { EXPECT_TRUE(groups::RenewGroupKey(*admin.Sdk, groupId, std::nullopt)); }
  // The session sealed by the member opens for the admin through the group.
  void ExpectAdminOpens(const EncryptionSession& s) {
    auto opened = sdk::sessions::RetrieveEncryptionSession(*admin.Sdk, s.Id(), false, false, true);
    EXPECT_TRUE(opened) << opened.error().Text();
  }

  Actor& admin = Add("admin");
  Actor& member = Add("member");
  Actor& other = Add("other");
  Actor& latecomer = Add("latecomer");
  std::string groupId;
  std::atomic<int> changes{0};
};

TEST_F(MovingChain, RenewalDuringTheKeyListingIsReadAgain) {
  OnMembersRequest("groupdevices", 1, [this] { Renew(); });
  auto sealed = SealForGroup();
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(changes, 1);
  ExpectAdminOpens(**sealed);
}

TEST_F(MovingChain, AdditionDuringTheMemberListingIsReadAgain) {
  OnMembersRequest("members", 1, [this] {
    EXPECT_TRUE(groups::AddGroupMembers(*admin.Sdk, groupId, {latecomer.User.UserId}, std::nullopt));
  });
  auto sealed = SealForGroup();
  ASSERT_TRUE(sealed) << sealed.error().Text();
  EXPECT_EQ(changes, 1);
  ExpectAdminOpens(**sealed);
}

// A chain that moves at every read is read a bounded number of times, and
// the failure says the chain moved, not that it was tampered with.
TEST_F(MovingChain, ChainThatKeepsMovingFailsAsMovedAfterBoundedReads) {
  OnMembersRequest("groupdevices", 100, [this] { Renew(); });
  auto sealed = SealForGroup();
  ASSERT_FALSE(sealed);
  EXPECT_EQ(CodeOf(sealed), "SIGCHAIN_UNEXPECTED_RETRIEVED_LAST_HASH");
  EXPECT_EQ(changes, 4);
}

}  // namespace
}  // namespace morva::sdk::testing
