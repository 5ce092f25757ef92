// Group changes whose answer did not say whether the server applied them:
// the answer lost, a 500 or a body of the wrong shape after the change was
// made, a re-send refused for a change that had happened, the server gone
// for the rest of the call. The outcome is read from the group's chain and
// listings: done when the server holds the change, the server's error when
// it does not, a clear error when it cannot be told.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "group_world.hpp"
#include "sdk/groups/groups.hpp"
#include "support/key_pool.hpp"
#include "support/refusal.hpp"

namespace morva::sdk::testing {
namespace {

using fake_server::Answer;
using fake_server::ApiServer;

struct Change {
  const char* name;
  const char* method;
  const char* path;  // of the change's request
  bool lockRetried;  // sent through the lock-retry wrapper, which re-sends after a 423
  std::function<::testing::AssertionResult(World&)> setup;
  std::function<Status(World&)> run;
  // The server holds the change, and so does my instance.
  std::function<bool(World&)> serverHas;
  std::function<bool(World&)> storedHas;
};

const std::vector<Change>& Changes() {
  static const std::vector<Change> rows = {
      {.name = "AddGroupMembers",
       .method = "POST",
       .path = "/api/group/[^/]+/members/",
       .lockRetried = true,
       .setup = [](World& w) { return w.MyGroup(); },
       .run = [](World& w) { return groups::AddGroupMembers(*w.me, w.groupId, {w.otherUser.UserId}, std::nullopt); },
       .serverHas = [](World& w) { return w.ServerMember(w.otherUser.UserId); },
       .storedHas = [](World& w) { return w.StoredMember(w.otherUser.UserId); }},
      {.name = "RemoveGroupMembers",
       .method = "DELETE",
       .path = "/api/group/[^/]+/members/",
       .lockRetried = true,
       .setup = [](World& w) { return w.MyGroup(); },
       .run = [](World& w) { return groups::RemoveGroupMembers(*w.me, w.groupId, {w.peerUser.UserId}); },
       .serverHas = [](World& w) { return !w.ServerMember(w.peerUser.UserId); },
       .storedHas = [](World& w) { return !w.StoredMember(w.peerUser.UserId); }},
      {.name = "RenewGroupKey",
       .method = "POST",
       .path = "/api/group/[^/]+/renew/",
       .lockRetried = true,
       .setup =
           [](World& w) {
             if (auto mine = w.MyGroup(); !mine) return mine;
             auto key = groups::CreateGroupTMRTemporaryKey(*w.me, w.groupId, {.Type = "EM", .Value = kEmail}, false,
                                                           w.tmrKey);
             if (!key) return ::testing::AssertionFailure() << "a temporary key: " << key.error().Text();
             return ::testing::AssertionSuccess();
           },
       .run = [](World& w) { return groups::RenewGroupKey(*w.me, w.groupId, std::nullopt); },
       .serverHas = [](World& w) { return w.ServerGenerations().size() == 2; },
       .storedHas =
           [](World& w) {
             const std::optional<group> g = w.me->store().groups.get(w.groupId);
             return g && g->OldKeys.size() == 1 && g->CurrentKey.MessageId == w.ServerGenerations().back();
           }},
      {.name = "SetGroupAdmins",
       .method = "PATCH",
       .path = "/api/group/[^/]+/members/",
       .lockRetried = false,
       .setup = [](World& w) { return w.MyGroup(); },
       .run = [](World& w) { return groups::SetGroupAdmins(*w.me, w.groupId, {w.peerUser.UserId}, {}); },
       .serverHas = [](World& w) { return w.ServerMember(w.peerUser.UserId, true); },
       .storedHas = [](World& w) { return w.StoredMember(w.peerUser.UserId, true); }},
      {.name = "CreateGroupTMRTemporaryKey",
       .method = "POST",
       .path = "/api/group/[^/]+/twomenrule_temporary_keys/",
       .lockRetried = false,
       .setup = [](World& w) { return w.MyGroup(); },
       .run =
           [](World& w) -> Status {
             MORVA_ASSIGN_OR_RETURN(auto key, groups::CreateGroupTMRTemporaryKey(*w.me, w.groupId, {.Type = "EM", .Value = kEmail},
                                                                         true, w.tmrKey));
             w.temporaryKeyId = key.Id;
             return Ok();
           },
       .serverHas = [](World& w) { return w.ServerTemporaryKeys().size() == 1; },
       // The key handed back is the one the server made.
       .storedHas = [](World& w) { return w.ServerTemporaryKeys() == std::vector<std::string>{w.temporaryKeyId}; }},
      {.name = "ConvertGroupTMRTemporaryKey",
       .method = "POST",
       .path = "/api/group/[^/]+/manage/[^/]+/convert/",
       .lockRetried = false,
       .setup = [](World& w) { return w.PeerGroupWithTemporaryKey(); },
       .run =
           [](World& w) {
             return groups::ConvertGroupTMRTemporaryKey(*w.me, w.groupId, w.temporaryKeyId,
                                                w.server.MintFactorJWT("EM", kEmail), w.tmrKey, false);
           },
       .serverHas = [](World& w) { return w.ServerMember(w.meUser.UserId); },
       .storedHas = [](World& w) { return w.StoredMember(w.meUser.UserId); }},
  };
  return rows;
}

// What comes back in place of the server's answer once it applied the change.
struct AppliedFault {
  const char* name;
  std::optional<Answer> answer;  // none: the answer is lost
};

const std::vector<AppliedFault>& AppliedFaults() {
  static const std::vector<AppliedFault> rows = {
      {"answer lost", std::nullopt},
      {"500", ApiServer::Error(500, "INTERNAL_ERROR", "after applying")},
      {"wrong shape", Answer{.Status = 200, .Body = "[]"}},
  };
  return rows;
}

class GroupSettle : public ::testing::TestWithParam<std::size_t> {
 protected:
  const Change& change() const { return Changes()[GetParam()]; }
  // A world set up for the change; null, the failure added, when the setup
  // failed.
  std::unique_ptr<World> Prepare() const {
    auto w = std::make_unique<World>();
    if (auto ready = change().setup(*w); !ready) {
      ADD_FAILURE() << ready.message();
      return nullptr;
    }
    return w;
  }
};

TEST_P(GroupSettle, AppliedChangeIsReportedDone) {
  for (const AppliedFault& fault : AppliedFaults()) {
    SCOPED_TRACE(fault.name);
    auto w = Prepare();
  ASSERT_TRUE(w);
    ASSERT_TRUE(w);
    w->server.FailAfterApplying(change().method, change().path, fault.answer);
    const Status outcome = change().run(*w);
    EXPECT_TRUE(outcome) << outcome.error().Text();
    EXPECT_TRUE(change().serverHas(*w));
    EXPECT_TRUE(change().storedHas(*w));
  }
}

// The lock-retry wrapper sends the change again after a 423 that came once
// the server had applied it: the server refuses the second one for a change
// that is there ("GROUPS_ADD_MEMBERS_ALREADY_IN_GROUP",
// "GROUPS_REMOVE_MEMBERS_NOT_IN_GROUP", "SIGCHAIN_CONFLICT").
TEST_P(GroupSettle, ResentChangeRefusedAsDoneIsReportedDone) {
  if (!change().lockRetried) GTEST_SKIP() << "not sent through the lock-retry wrapper";
  auto w = Prepare();
  ASSERT_TRUE(w);
  w->server.FailAfterApplying(change().method, change().path, ApiServer::Error(423, "LOCKED", "after applying"));
  const Status outcome = change().run(*w);
  EXPECT_TRUE(outcome) << outcome.error().Text();
  EXPECT_TRUE(change().serverHas(*w));
  EXPECT_TRUE(change().storedHas(*w));
}

TEST_P(GroupSettle, RefusedChangeKeepsTheServersError) {
  auto w = Prepare();
  ASSERT_TRUE(w);
  w->server.Queue(change().method, change().path, ApiServer::Error(500, "INTERNAL_ERROR", "not applied"));
  const Status outcome = change().run(*w);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(CodeOf(outcome.error()), "INTERNAL_ERROR");
  EXPECT_FALSE(change().serverHas(*w));
}

TEST_P(GroupSettle, UnknownOutcomeSaysSo) {
  auto w = Prepare();
  ASSERT_TRUE(w);
  w->server.FailAfterApplying(change().method, change().path, std::nullopt, true);
  const Status outcome = change().run(*w);
  ASSERT_FALSE(outcome);
  EXPECT_NE(outcome.error().Text().find("is not known"), std::string::npos) << outcome.error().Text();
  EXPECT_TRUE(change().serverHas(*w));
}

INSTANTIATE_TEST_SUITE_P(Changes, GroupSettle, ::testing::Range<std::size_t>(0, Changes().size()),
                         [](const ::testing::TestParamInfo<std::size_t>& row) {
                           return std::string(Changes()[row.param].name);
                         });

// A group renewal to given keys whose outcome was not known, retried with
// the same keys after the server had applied it: the retry is that renewal,
// done; it sends no second renewal, and the keys are the group's.
TEST(GroupRenewalRetry, KeysTheServerMadeCurrentMeanwhileAreNotRenewedAgain) {
  World w;
  ASSERT_TRUE(w.MyGroup());
  const PreGeneratedKeys keys{.EncryptionKey = PoolKey(4), .SigningKey = PoolKey(5)};
  const std::string renewPath = "/api/group/[^/]+/renew/";
  w.server.FailAfterApplying("POST", renewPath, std::nullopt, true);
  const Status lost = groups::RenewGroupKey(*w.me, w.groupId, keys);
  w.server.FailExchange(0, ApiServer::Fault::ServerError);
  ASSERT_FALSE(lost);
  EXPECT_NE(lost.error().Text().find("is not known"), std::string::npos) << lost.error().Text();
  ASSERT_EQ(w.ServerGenerations().size(), 2u);
  const std::size_t renewals = w.server.RequestCount("POST", renewPath);

  const Status again = groups::RenewGroupKey(*w.me, w.groupId, keys);
  EXPECT_TRUE(again) << again.error().Text();
  EXPECT_EQ(w.server.RequestCount("POST", renewPath), renewals) << "a second renewal was sent";
  EXPECT_EQ(w.ServerGenerations().size(), 2u);
  const std::optional<group> g = w.me->store().groups.get(w.groupId);
  ASSERT_TRUE(g);
  EXPECT_EQ(g->CurrentKey.SigningPrivateKey, keys.SigningKey);
  EXPECT_EQ(g->OldKeys.size(), 1u);
  EXPECT_TRUE(w.me->store().currentDevice.get().PendingGroups.empty());
  // The entry is gone, and a further call asking for the keys is told the
  // same: a renewal made them the group's current keys. Nothing is sent.
  const Status third = groups::RenewGroupKey(*w.me, w.groupId, keys);
  EXPECT_TRUE(third) << third.error().Text();
  EXPECT_EQ(w.server.RequestCount("POST", renewPath), renewals) << "a second renewal was sent";
  EXPECT_EQ(w.ServerGenerations().size(), 2u);
}

}  // namespace
}  // namespace morva::sdk::testing
